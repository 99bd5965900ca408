/*
 * Computes the CRC-32 of a push body and compares it with the checksum that arrived as decimal
 * text, which decimalU64 reads as a 64-bit number.
 */
#include "nimbra/internal/service/PushCrc.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>

namespace nimbra {
namespace svc {

uint32_t crc32Of(const void* data, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const Bytef* p = static_cast<const Bytef*>(data);
    // zlib counts in uInt; a larger run goes in pieces.
    while (size > 0) {
        const uInt piece = size > UINT_MAX ? UINT_MAX : static_cast<uInt>(size);
        crc = crc32(crc, p, piece);
        p += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
}

uint64_t decimalU64(const std::string& text) {
    if (text.empty()) return 0;
    return static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 10));
}

bool crcTextMatches(const std::string& text, uint32_t crc, uint64_t* parsed) {
    const uint64_t value = decimalU64(text);
    if (parsed != nullptr) *parsed = value;
    // The range test guards the cast: 4294967297 would be cut to 1 and match a CRC of 1. Digits
    // too long for 64 bits saturate and fail here too.
    return value <= 0xFFFFFFFFull && static_cast<uint32_t>(value) == crc;
}

}  // namespace svc
}  // namespace nimbra
