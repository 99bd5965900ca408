#pragma once
// The raw bytes of the framing that the engine and the roles share: reading a frame's length,
// a bare 10-byte header (also the broken ones the roles send on purpose), and repeatable noise.
// Plain functions of their arguments; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbra {
namespace fleet {

inline uint32_t readU32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

inline std::string header(uint32_t length, uint32_t uri, uint16_t resCode = 200) {
    std::string h(10, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(uri >> (8 * i));
    h[8] = static_cast<char>(resCode & 0xFF);
    h[9] = static_cast<char>(resCode >> 8);
    return h;
}

// Deterministic noise: the same garbage in every run, so a failure can be replayed.
inline std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed ? seed : 0x9E3779B9u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

}  // namespace fleet
}  // namespace nimbra
