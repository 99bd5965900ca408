#include "common/UnpackView.h"

namespace TransCommonV3 {

uint64_t UnpackView::popLE(std::size_t width, const char* shortText) {
    if (m_unpack.m_remaining < width) throw MarshalError(shortText);
    return m_unpack.popLE(width, Unpack::kNoError);
}

uint8_t UnpackView::pop_uint8() { return static_cast<uint8_t>(popLE(1, "pop_uint8: not enough data")); }
uint16_t UnpackView::pop_uint16() { return static_cast<uint16_t>(popLE(2, "pop_uint16: not enough data")); }
uint32_t UnpackView::pop_uint32() { return static_cast<uint32_t>(popLE(4, "pop_uint32: not enough data")); }
int64_t UnpackView::pop_int64() { return static_cast<int64_t>(popLE(8, "pop_int64: not enough data")); }

uint32_t UnpackView::peek_uint32() const {
    if (m_unpack.m_remaining < 4) throw MarshalError("peek_uint32: not enough data");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_unpack.m_cursor);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

Varstr UnpackView::pop_fetch_ptr(bool wide) {
    const std::size_t width = wide ? 4 : 2;
    if (m_unpack.m_remaining < width)
        throw MarshalError(wide ? "pop_uint32: not enough data" : "pop_uint16: not enough data");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_unpack.m_cursor);
    std::size_t count = static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8);
    if (wide) count |= (static_cast<std::size_t>(p[2]) << 16) | (static_cast<std::size_t>(p[3]) << 24);
    if (count > m_unpack.m_remaining - width) throw MarshalError("pop_fetch_ptr: not enough data");
    Varstr run;
    run.data = m_unpack.m_cursor + width;
    run.size = count;
    skip(width + count);
    return run;
}

void UnpackView::skip(std::size_t n) {
    m_unpack.m_cursor += n;
    m_unpack.m_remaining -= n;
}

bool UnpackView::seekTLV(uint8_t tag, std::size_t& length) {
    for (;;) {
        const uint32_t header = peek_uint32();
        const uint32_t elementTag = header >> 24;
        length = header & 0xFFFFFF;
        if (elementTag >= tag) {
            if (elementTag != tag || elementTag == kTLVEndTag) return false;
            break;
        }
        // An element shorter than its own header would never move the cursor on.
        if (length < 4) throw MarshalError("TLV: bad element length");
        if (length > m_unpack.m_remaining) throw MarshalError("TLV: not enough data");
        skip(length);
    }
    if (length < 4) throw MarshalError("TLV: bad element length");
    if (length > m_unpack.m_remaining) throw MarshalError("TLV: not enough data");
    return true;
}

void UnpackView::TLV_finish() {
    std::size_t length = 0;
    seekTLV(kTLVEndTag, length);
    if ((peek_uint32() & 0xFFFFFF) != kTLVEndValue) throw MarshalError("TLV_finish: not end properly");
}

}  // namespace TransCommonV3
