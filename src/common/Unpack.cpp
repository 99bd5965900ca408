/*
 * Decodes little-endian integers and counted byte runs by moving one cursor through borrowed
 * bytes. Failures are stored, not thrown: a later good read leaves the code set, and a later short
 * read replaces it, so a caller can test once after several pops.
 */
#include "common/Unpack.h"

namespace TransCommonV3 {

uint64_t Unpack::popLE(std::size_t width, uint8_t shortError) const {
    if (m_remaining < width) {
        m_error = shortError;
        return 0;
    }
    uint64_t value = 0;
    // The first byte is the lowest: 34 12 in hex gives 0x34 | 0x12 << 8 = 0x1234.
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(m_cursor[i])) << (8 * i);
    m_cursor += width;
    m_remaining -= width;
    return value;
}

uint8_t Unpack::pop_uint8() const { return static_cast<uint8_t>(popLE(1, kShortU8)); }
uint16_t Unpack::pop_uint16() const { return static_cast<uint16_t>(popLE(2, kShortU16)); }
uint32_t Unpack::pop_uint32() const { return static_cast<uint32_t>(popLE(4, kShortU32)); }
uint64_t Unpack::pop_uint64() const { return popLE(8, kShortU64); }

Varstr Unpack::popRun(std::size_t count) const {
    Varstr run;
    run.data = m_cursor;
    // With a count of 10 and 4 bytes left, the run gets those 4, the error is set and nothing
    // remains.
    if (count > m_remaining) {
        m_error = kShortBody;
        count = m_remaining;
    }
    run.size = count;
    m_cursor += count;
    m_remaining -= count;
    return run;
}

Varstr Unpack::pop_varstr_ptr() const {
    if (m_remaining < 2) {
        m_error = kShortU16;
        return Varstr();
    }
    return popRun(pop_uint16());
}

Varstr Unpack::pop_varstr32_ptr() const {
    if (m_remaining < 4) {
        m_error = kShortU32;
        return Varstr();
    }
    return popRun(pop_uint32());
}

}  // namespace TransCommonV3
