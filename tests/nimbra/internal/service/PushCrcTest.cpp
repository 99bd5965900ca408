// The pushes' integrity check on its own: the CRC-32 of a body against known values and a bitwise
// reference, and which CRC texts name which CRC.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nimbra/internal/service/PushCrc.h"

namespace nimbra {
namespace {

using svc::crc32Of;

// CRC-32/ISO-HDLC one bit at a time, straight from its definition: reflected polynomial
// 0xEDB88320, initial value and final XOR 0xFFFFFFFF.
uint32_t bitwiseCrc32(const unsigned char* p, std::size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

TEST(PushCrc, KnownVectors) {
    const struct {
        std::string bytes;
        uint32_t crc;
    } cases[] = {
        {"", 0},
        {"123456789", 0xCBF43926u},  // the check value of CRC-32/ISO-HDLC
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(1, '\0'), 0xD202EF8Du},
    };
    for (const auto& c : cases) EXPECT_EQ(crc32Of(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes;
    EXPECT_EQ(crc32Of(nullptr, 0), 0u);
}

// The fast paths split a buffer into an unaligned head, wide folds and a tail: every short length
// at every start offset, and lengths around the fold sizes up to beyond 1 KiB.
TEST(PushCrc, MatchesTheBitwiseDefinitionAtEveryLengthAndOffset) {
    std::vector<unsigned char> bytes(4096 + 64);
    uint32_t x = 0x12345678u;
    for (unsigned char& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t len = 0; len <= 64; ++len) {
            const unsigned char* p = bytes.data() + offset;
            ASSERT_EQ(crc32Of(p, len), bitwiseCrc32(p, len)) << "offset " << offset << " length " << len;
        }
    }
    for (std::size_t len : {127u, 128u, 129u, 255u, 256u, 257u, 1023u, 1024u, 1025u, 4096u + 7u}) {
        for (std::size_t offset : {0u, 1u, 3u, 8u}) {
            const unsigned char* p = bytes.data() + offset;
            ASSERT_EQ(crc32Of(p, len), bitwiseCrc32(p, len)) << "offset " << offset << " length " << len;
        }
    }
    const std::vector<unsigned char> ones(1024, 0xFF);
    EXPECT_EQ(crc32Of(ones.data(), ones.size()), bitwiseCrc32(ones.data(), ones.size()));
}

// Which texts name a CRC, and the number the mismatch line shows for each (the C library's
// 64-bit reading, as before).
TEST(PushCrc, TextVerdicts) {
    const uint32_t c = 0xCBF43926u;  // 3421780262
    const uint64_t kMax = UINT64_MAX;
    const struct {
        std::string text;
        uint32_t crc;
        bool matches;
        uint64_t shown;
    } cases[] = {
        {"3421780262", c, true, c},
        {"03421780262", c, true, c},
        {"000000000000000000000000003421780262", c, true, c},  // zeros do not overflow
        {"0", 0, true, 0},
        {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {"3421780263", c, false, 3421780263u},
        {"342178026", c, false, 342178026u},
        // Above 32 bits: a truncating reader would call these matches on some build.
        {"7716747558", c, false, 7716747558u},  // the CRC + 2^32
        {"4294967296", 0, false, 4294967296u},
        {"18446744077131331878", c, false, kMax},  // the CRC + 2^64: wraps a 64-bit reader
        {"18446744073709551616", 0, false, kMax},
        // As the C conversion reads them: leading white space and '+', the number ending at the
        // first non-digit.
        {" 3421780262", c, true, c},
        {"\t\n\v\f\r 3421780262", c, true, c},
        {"+3421780262", c, true, c},
        {"3421780262 ", c, true, c},
        {"3421780262abc", c, true, c},
        {"3 421780262", c, false, 3},
        {"++3421780262", c, false, 0},
        {"+ 3421780262", c, false, 0},
        // A '-' would wrap modulo 2^64 in the C conversion; no negative text is a CRC.
        {"-18446744070287771354", c, false, 3421780262u},
        {"-3421780262", c, false, kMax - 3421780262u + 1},
        {"-1", 0xFFFFFFFFu, false, kMax},
        {"-0", 0, false, 0},
        // No digits at all names no CRC, not even the 0 of an empty body.
        {"", 0, false, 0},
        {"abc", 0, false, 0},
        {" ", 0, false, 0},
        {"+", 0, false, 0},
        {"-", 0, false, 0},
        {"abc", c, false, 0},
    };
    for (const auto& k : cases) {
        uint64_t shown = 12345;
        EXPECT_EQ(svc::crcTextMatches(k.text, k.crc, &shown), k.matches) << '"' << k.text << '"';
        EXPECT_EQ(shown, k.shown) << '"' << k.text << '"';
        EXPECT_EQ(svc::crcTextMatches(k.text, k.crc), k.matches) << '"' << k.text << '"';
    }
}

}  // namespace
}  // namespace nimbra
