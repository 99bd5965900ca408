/*
 * Converts between readable hex and raw bytes, and packs messages and integers into strings, so
 * tests can compare wire content byte by byte.
 */
#include "support/WireBytes.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "common/Pack.h"

namespace nimbra {
namespace test {

std::string hexBytes(const char* text) {
    std::string out;
    // The first digit of a pair waits here; -1 means none is waiting. Separators do not reset it,
    // so "0 a" still gives the byte 0x0A.
    int high = -1;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isspace(c) || c == '|') continue;
        if (!std::isxdigit(c)) throw std::invalid_argument(std::string("not hex: ") + text);
        const int digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    // A digit left without its partner is rejected rather than padded.
    if (high >= 0) throw std::invalid_argument(std::string("odd hex digits: ") + text);
    return out;
}

std::string toHex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        if (!out.empty()) out.push_back(' ');
        out += two;
    }
    return out;
}

std::string marshalled(const TransCommonV3::Marshallable& message) {
    TransCommonV3::PackBlockBuffer buffer;
    TransCommonV3::Pack pack(buffer);
    message.marshal(pack);
    // Copied out because the packed bytes belong to locals that end with this function.
    return pack.size() ? std::string(pack.data(), pack.size()) : std::string();
}

// Each cast keeps the low eight bits: 0x1234 becomes 34 12, and bits above 16 are dropped.
std::string le16(unsigned value) { return std::string{static_cast<char>(value), static_cast<char>(value >> 8)}; }

std::string le32(unsigned long value) {
    return std::string{static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 24)};
}

}  // namespace test
}  // namespace nimbra
