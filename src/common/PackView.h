#pragma once
// Throwing writer view over a Pack, used by versioned and TLV-bearing messages. Everything it
// writes lands in the Pack's buffer. Made on the stack for one message. A field too big for its
// count throws MarshalError, carrying the Pack error code a packet builder records for it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/MarshalError.h"
#include "common/Marshallable.h"
#include "common/Pack.h"
#include "common/WireElements.h"

namespace TransCommonV3 {

class PackView {
public:
    static constexpr uint32_t kTLVEnd = 0xFF787878u;
    static constexpr std::size_t kMaxTLVLength = 0xFFFFFF;

    explicit PackView(Pack& pack) : m_pack(pack) {}
    PackView(const PackView&) = delete;
    PackView& operator=(const PackView&) = delete;

    // A write the buffer cannot hold is dropped and marks the Pack with its grow error, so the
    // packet builder refuses the packet instead of sending a truncated one.
    PackView& push_uint8(uint8_t value) { return checked(&Pack::push_uint8, value); }
    PackView& push_uint16(uint16_t value) { return checked(&Pack::push_uint16, value); }
    PackView& push_uint32(uint32_t value) { return checked(&Pack::push_uint32, value); }
    PackView& push_uint64(uint64_t value) { return checked(&Pack::push_uint64, value); }
    // Throws "push_varstr: Varstrtoo big" above 65535 bytes; nothing is written then.
    PackView& push_varstr(const void* bytes, std::size_t n);
    PackView& push_varstr(const std::string& s) { return push_varstr(s.data(), s.size()); }
    PackView& push_varstr32(const void* bytes, std::size_t n);
    PackView& push_varstr32(const std::string& s) { return push_varstr32(s.data(), s.size()); }

    // Sequence, set or map (any type WireElements knows).
    template <typename C> PackView& push_container(const C& c) {
        wirePut(*this, c);
        return *this;
    }

    // One TLV element: header (tag << 24 | element length), then the value's own marshal.
    // Throws "push_TLV: value too big" when the element reaches 2^24 bytes; the partial element
    // is removed first.
    void push_TLV(uint8_t tag, const Marshallable& value);
    // An absent field writes nothing.
    template <typename T> void push_TLV(uint8_t tag, const std::unique_ptr<T>& field) {
        if (field) push_TLV(tag, *field);
    }
    void push_TLV_end() { push_uint32(kTLVEnd); }

    std::size_t bufferSize() const { return m_pack.buffer().size(); }
    Pack& pack() { return m_pack; }

private:
    template <typename V> PackView& checked(Pack& (Pack::*push)(V), V value) {
        const std::size_t before = m_pack.buffer().size();
        (m_pack.*push)(value);
        if (m_pack.buffer().size() == before) m_pack.setError(Pack::kGrowFailed);
        return *this;
    }

    Pack& m_pack;
};

}  // namespace TransCommonV3
