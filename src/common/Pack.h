#pragma once
// Non-throwing writer of wire fields into a shared BlockBuffer (not owned). A failed push leaves
// the buffer unchanged and records an error code; later pushes still run, so the code holds the
// last failure. Several Packs may write into one buffer, each from its own start position.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/BlockBuffer.h"
#include "common/WireElements.h"

namespace TransCommonV3 {

// The buffer every packet is built in: 16 KiB blocks, at most 65536 of them.
using PackBlockBuffer = BlockBuffer<default_block_allocator_malloc_free<16384>, 65536>;

class Pack {
public:
    enum Error : uint8_t {
        kNoError = 0,
        kOffsetFailed = 1,  // the start offset could not be reserved
        kGrowFailed = 2,    // a push could not grow the buffer
        kVarstrTooBig = 5,  // a varstr above 65535 bytes; an empty one was written instead
    };
    static constexpr std::size_t kMaxVarstr = 0xFFFF;

    // The region starts at the buffer's size after it was extended by offset zero bytes.
    explicit Pack(PackBlockBuffer& buffer, std::size_t offset = 0);
    Pack(const Pack&) = delete;
    Pack& operator=(const Pack&) = delete;

    // Integers are pushed inline: packets are mostly built from many small fields.
    Pack& push_uint8(uint8_t value) { return pushLE(value, 1); }
    Pack& push_uint16(uint16_t value) { return pushLE(value, 2); }
    Pack& push_uint32(uint32_t value) { return pushLE(value, 4); }
    Pack& push_uint64(uint64_t value) { return pushLE(value, 8); }
    Pack& push(const void* bytes, std::size_t n);
    Pack& push_varstr(const void* bytes, std::size_t n);
    Pack& push_varstr(const std::string& s) { return push_varstr(s.data(), s.size()); }
    Pack& push_varstr32(const void* bytes, std::size_t n);
    Pack& push_varstr32(const std::string& s) { return push_varstr32(s.data(), s.size()); }

    // Sequence, set or map: the u32 count, then each element (messages through their marshal).
    template <typename C> Pack& push_container(const C& c) {
        wirePut(*this, c);
        return *this;
    }

    // pos counts from the buffer's start, not from this Pack's region.
    bool replace_uint16(std::size_t pos, uint16_t value);
    bool replace_uint32(std::size_t pos, uint32_t value);

    char* data() { return m_buffer.data() + m_offset; }
    const char* data() const { return m_buffer.data() + m_offset; }
    std::size_t size() const { return m_buffer.size() - m_offset; }
    std::size_t offset() const { return m_offset; }
    uint8_t error() const { return m_error; }
    void setError(uint8_t code) { m_error = code; }
    void clearError() { m_error = kNoError; }
    bool failed() const { return m_error != kNoError; }

    PackBlockBuffer& buffer() { return m_buffer; }
    // Nested messages are written through the Pack itself.
    Pack& pack() { return *this; }

private:
    Pack& pushLE(uint64_t value, std::size_t width) {
        char bytes[8];
        for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
        if (!m_buffer.append(bytes, width)) m_error = kGrowFailed;
        return *this;
    }
    // Appends the parts as one unit: all of them or, when the buffer cannot grow, none.
    Pack& pushUnit(const void* head, std::size_t headSize, const void* body, std::size_t bodySize);

    PackBlockBuffer& m_buffer;
    std::size_t m_offset;
    uint8_t m_error = kNoError;
};

}  // namespace TransCommonV3
