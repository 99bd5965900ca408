#pragma once
// What the three kinds of push share for being read again and again by the AP link: their props
// (map of u32 to varstr) read without allocating once warm, and a reset to the state of a fresh
// object. Plain functions and an interface; the caller's thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

using PushPropMap = std::map<uint32_t, std::string>;

// Reads props as the map reader does (the count, then key and text pairs until the first after
// which the reader has failed, which is not added; a repeated key keeps its first text), taking
// the nodes and string storage for the entries from spare before allocating new ones.
void readProps(const TransCommonV3::Unpack& unpack, PushPropMap& props, PushPropMap& spare);

// Moves the entries of props into spare, for the next readProps.
void recycleProps(PushPropMap& props, PushPropMap& spare);

// Props read where they lie, for a push whose body is read in place too: each text is a view into
// the reader's bytes, which must outlive the views. Reads the entries as readProps does, and finds
// a repeated key's first text as the map keeps it; kept in wire order, so a packet of many entries
// costs one pass to read (a look-up is a scan: the handlers ask for a few keys). No allocation
// once its storage has grown to the props of a packet.
class PushPropViews {
public:
    void read(const TransCommonV3::Unpack& unpack);
    void clear() { m_entries.clear(); }
    // The key's first text; empty when absent.
    std::string_view find(uint32_t key) const;

private:
    struct Entry {
        uint32_t key;
        std::string_view text;
    };
    std::vector<Entry> m_entries;  // in wire order
};

// The text a push holds for a key, from its views when it was read in place, else from its map.
inline std::string_view propText(const PushPropMap& props, const PushPropViews& views, bool inPlace, uint32_t key) {
    if (inPlace) return views.find(key);
    auto it = props.find(key);
    return it == props.end() ? std::string_view() : std::string_view(it->second);
}

// A push the link keeps and reads again instead of making one per packet.
class ReusablePush {
public:
    // Every field back to a fresh object's value, except that in-place reading stays as it was
    // set; keeps storage for the next read.
    virtual void clearForReading() = 0;

protected:
    ~ReusablePush() = default;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
