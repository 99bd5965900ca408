/*
 * Writes wire fields little-endian into the shared buffer. Strings within their limit go through
 * pushUnit, which reserves room for count and body before writing either.
 */
#include "common/Pack.h"

namespace TransCommonV3 {

namespace {
void putLE(char* out, uint64_t value, std::size_t width) {
    // The value 0x1234 at width 2 becomes the bytes 34 12.
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<char>(value >> (8 * i));
}
}  // namespace

// With 10 bytes in the buffer and an offset of 4, the region starts at 14; if the resize fails, it
// starts at 10.
Pack::Pack(PackBlockBuffer& buffer, std::size_t offset) : m_buffer(buffer), m_offset(buffer.size()) {
    if (m_buffer.resize(m_buffer.size() + offset)) {
        m_offset = m_buffer.size();
    } else {
        m_error = kOffsetFailed;
    }
}

Pack& Pack::pushUnit(const void* head, std::size_t headSize, const void* body, std::size_t bodySize) {
    // The body limit is tested first so that the sum can't wrap. After a successful reserve
    // neither append can fail, so no count is left without its body.
    if (bodySize > PackBlockBuffer::kMaxBytes || !m_buffer.reserve(headSize + bodySize)) {
        m_error = kGrowFailed;
        return *this;
    }
    m_buffer.append(head, headSize);
    m_buffer.append(body, bodySize);
    return *this;
}

Pack& Pack::push(const void* bytes, std::size_t n) { return pushUnit(bytes, n, nullptr, 0); }

Pack& Pack::push_varstr(const void* bytes, std::size_t n) {
    if (n > kMaxVarstr) {
        m_error = kVarstrTooBig;
        return push_uint16(0);
    }
    char count[2];
    putLE(count, n, 2);
    return pushUnit(count, 2, bytes, n);
}

Pack& Pack::push_varstr32(const void* bytes, std::size_t n) {
    // The body check in pushUnit (at most the buffer's 1 GiB) also keeps n within a u32.
    char count[4];
    putLE(count, n, 4);
    return pushUnit(count, 4, bytes, n);
}

// A pos past the end doesn't fail by itself: the buffer is first extended with zeros up to it.
bool Pack::replace_uint16(std::size_t pos, uint16_t value) { return m_buffer.replace_uint16(pos, value); }
bool Pack::replace_uint32(std::size_t pos, uint32_t value) { return m_buffer.replace_uint32(pos, value); }

}  // namespace TransCommonV3
