#pragma once
// Throwing reader view over an Unpack: what it consumes is consumed from that Unpack. Each pop
// throws MarshalError with its constant text when too few bytes remain and leaves the cursor
// unchanged. Made on the stack for one message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/MarshalError.h"
#include "common/Marshallable.h"
#include "common/Unpack.h"
#include "common/WireElements.h"

namespace TransCommonV3 {

class UnpackView {
public:
    static constexpr uint8_t kTLVEndTag = 255;
    static constexpr uint32_t kTLVEndValue = 0x787878u;

    explicit UnpackView(const Unpack& unpack) : m_unpack(unpack) {}
    UnpackView(const UnpackView&) = delete;
    UnpackView& operator=(const UnpackView&) = delete;

    uint8_t pop_uint8();
    uint16_t pop_uint16();
    uint32_t pop_uint32();
    int64_t pop_int64();
    uint64_t pop_uint64() { return static_cast<uint64_t>(pop_int64()); }
    uint32_t peek_uint32() const;
    // A u16-counted (or, with wide set, u32-counted) byte run, returned without copying.
    Varstr pop_fetch_ptr(bool wide = false);
    std::string pop_varstr() { return pop_fetch_ptr(false).str(); }
    std::string pop_varstr32() { return pop_fetch_ptr(true).str(); }

    template <typename C> void pop_container(C& c) { wireGet(*this, c); }

    // Reads the optional field of tag T from a TLV section: elements of lower tags are skipped,
    // a higher tag (or the end marker) leaves the field untouched and unconsumed. The value is
    // read from the element's own bytes only. Returns whether the field was present.
    template <typename T> bool read_TLV(uint8_t tag, std::unique_ptr<T>& field) {
        std::size_t length = 0;
        if (!seekTLV(tag, length)) return false;
        if (!field) field.reset(new T());
        Unpack value(m_unpack.m_cursor + 4, length - 4);
        field->unmarshal(value);
        if (value.failed()) m_unpack.setError(value.error());
        skip(length);
        return true;
    }
    // Skips every element below the end tag and checks the end marker; does not consume it.
    void TLV_finish();

    std::size_t remaining() const { return m_unpack.remaining(); }
    bool empty() const { return m_unpack.empty(); }
    const char* data() const { return m_unpack.data(); }
    bool failed() const { return m_unpack.failed(); }
    const Unpack& unpack() const { return m_unpack; }
    // Moves the cursor n bytes on; the caller has checked that n bytes remain.
    void skip(std::size_t n);

private:
    uint64_t popLE(std::size_t width, const char* shortText);
    // Walks to the element of the tag; true (with the checked element length) when found.
    bool seekTLV(uint8_t tag, std::size_t& length);

    const Unpack& m_unpack;
};

}  // namespace TransCommonV3
