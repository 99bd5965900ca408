#include "nimbra/internal/service/PushCrc.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>

namespace nimbra {
namespace svc {

uint32_t crc32Of(const void* data, std::size_t size) {
    // libdeflate reads a null buffer as a request for the initial value, which is 0 as well.
    return static_cast<uint32_t>(libdeflate_crc32(0, data, size));
}

uint64_t decimalU64(std::string_view text) {
    if (text.empty()) return 0;
    // The C conversion wants its text NUL-terminated: a short one is copied on the stack.
    char buffer[64];
    if (text.size() < sizeof buffer) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        return static_cast<uint64_t>(std::strtoull(buffer, nullptr, 10));
    }
    const std::string copy(text);
    return static_cast<uint64_t>(std::strtoull(copy.c_str(), nullptr, 10));
}

namespace {

// The white space the C conversion skips in the "C" locale.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool digitsName(std::string_view text, uint32_t crc) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    const std::size_t first = i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Digits only ever make it larger: past 32 bits it can no longer be a CRC.
        if (value > 0xFFFFFFFFull) return false;
    }
    return i > first && value == crc;
}

}  // namespace

bool crcTextMatches(std::string_view text, uint32_t crc, uint64_t* parsed) {
    const bool matches = digitsName(text, crc);
    if (parsed != nullptr) *parsed = matches ? crc : decimalU64(text);
    return matches;
}

}  // namespace svc
}  // namespace nimbra
