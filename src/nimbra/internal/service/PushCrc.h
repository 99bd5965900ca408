#pragma once
// The integrity check of downstream pushes: the CRC-32 of a body (zlib's), and the decimal texts
// that pushes carry in their props. Plain functions, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbra {
namespace svc {

// CRC-32/ISO-HDLC of the bytes; 0 for none.
uint32_t crc32Of(const void* data, std::size_t size);

// The C library's unsigned base-10 conversion, always 64-bit: text that is not a number is 0.
uint64_t decimalU64(const std::string& text);

// True when the text names exactly this CRC. Read 64-bit on every build, so that a text above
// 0xFFFFFFFF is a mismatch everywhere rather than wrapped on one build and clamped on another.
bool crcTextMatches(const std::string& text, uint32_t crc, uint64_t* parsed = nullptr);

}  // namespace svc
}  // namespace nimbra
