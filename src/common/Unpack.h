#pragma once
// Non-throwing reader over bytes it does not own. A short read yields zero or empty, leaves the
// cursor in place (except a short varstr body, which is taken whole) and records an error code.
// Readers take it by const reference, so its cursor and error code are mutable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/WireElements.h"

namespace TransCommonV3 {

class UnpackView;

// A byte run inside the reader's input, returned without copying.
struct Varstr {
    const char* data = nullptr;
    std::size_t size = 0;
    std::string str() const { return data ? std::string(data, size) : std::string(); }
};

class Unpack {
public:
    enum Error : uint8_t {
        kNoError = 0,
        kShortU8 = 8,
        kShortU16 = 9,   // also the count of a varstr
        kShortU32 = 10,  // also a container count or a varstr32 count
        kShortU64 = 11,
        kShortBody = 16,  // a varstr body shorter than its count
    };

    Unpack(const void* data, std::size_t size) : m_cursor(static_cast<const char*>(data)), m_remaining(size) {}

    uint8_t pop_uint8() const;
    uint16_t pop_uint16() const;
    uint32_t pop_uint32() const;
    uint64_t pop_uint64() const;

    Varstr pop_varstr_ptr() const;
    std::string pop_varstr() const { return pop_varstr_ptr().str(); }
    Varstr pop_varstr32_ptr() const;
    std::string pop_varstr32() const { return pop_varstr32_ptr().str(); }

    // The u32 count (error 10 and an empty container when short), then elements until the
    // first one after which the error code is set; that one is not added.
    template <typename C> void pop_container(C& c) const { wireGet(*this, c); }

    std::size_t remaining() const { return m_remaining; }
    bool empty() const { return m_remaining == 0; }
    const char* data() const { return m_cursor; }
    uint8_t error() const { return m_error; }
    void setError(uint8_t code) const { m_error = code; }
    bool failed() const { return m_error != kNoError; }
    // Nested messages are read through the Unpack itself.
    const Unpack& unpack() const { return *this; }

private:
    friend class UnpackView;
    uint64_t popLE(std::size_t width, uint8_t shortError) const;
    Varstr popRun(std::size_t count) const;

    mutable const char* m_cursor;
    mutable std::size_t m_remaining;
    mutable uint8_t m_error = kNoError;
};

}  // namespace TransCommonV3
