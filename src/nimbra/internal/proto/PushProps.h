#pragma once
// What the three kinds of push share for being read again and again by the AP link: their props
// (map of u32 to varstr) read without allocating once warm, and a reset to the state of a fresh
// object. Plain functions and an interface; the caller's thread.
#include <cstdint>
#include <map>
#include <string>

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
