#pragma once
// The integrity check of downstream pushes: the CRC-32 of a body (libdeflate's, zlib's values),
// and the decimal texts that pushes carry in their props. Plain functions, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra {
namespace svc {

// CRC-32/ISO-HDLC of the bytes; 0 for none.
uint32_t crc32Of(const void* data, std::size_t size);

// The C library's unsigned base-10 conversion, always 64-bit: text that is not a number is 0.
uint64_t decimalU64(std::string_view text);

// True when the text names exactly this CRC in decimal, read from its digits: leading white
// space and a '+' may precede them and the number ends at the first non-digit, as the C
// conversion reads it. Text without digits, a '-' sign, or a number above 0xFFFFFFFF never
// matches, on every build. On return `parsed`, when given, holds the text as decimalU64 reads it,
// for the mismatch line.
bool crcTextMatches(std::string_view text, uint32_t crc, uint64_t* parsed = nullptr);

}  // namespace svc
}  // namespace nimbra
