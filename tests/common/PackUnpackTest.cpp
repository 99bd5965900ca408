// Field encodings through the non-throwing Pack and Unpack, and the block buffer beneath them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/BlockBuffer.h"
#include "common/MarshalError.h"
#include "common/Pack.h"
#include "common/PackView.h"
#include "common/Unpack.h"
#include "common/WireElements.h"
#include "support/WireBytes.h"

using namespace TransCommonV3;
using nimbra::test::hexBytes;
using nimbra::test::toHex;

namespace {

// One field written by both writer families, with the bytes both must give. The bars and spaces in
// the expected text only group it: the test passes it through hexBytes and toHex, so both sides
// are compared in one format.
struct EncodingCase {
    const char* name;
    std::function<void(Pack&)> withPack;
    std::function<void(PackView&)> withView;
    const char* expected;
};

// Both writer families must produce the same bytes for every field type.
TEST(FieldEncoding, PackAndPackViewWriteTheTableBytes) {
    const std::vector<uint16_t> seq{1, 0x0203};
    const std::set<uint32_t> set{7, 3};
    const std::map<uint32_t, std::string> map{{2, "b"}, {1, "a"}};
    const std::list<uint64_t> list{0x0102030405060708ull};
    const std::vector<EncodingCase> cases = {
        {"u8", [](Pack& p) { p.push_uint8(0xAB); }, [](PackView& v) { v.push_uint8(0xAB); }, "ab"},
        {"u16", [](Pack& p) { p.push_uint16(0x1234); }, [](PackView& v) { v.push_uint16(0x1234); }, "34 12"},
        {"u32", [](Pack& p) { p.push_uint32(0x12345678); }, [](PackView& v) { v.push_uint32(0x12345678); },
         "78 56 34 12"},
        {"u64", [](Pack& p) { p.push_uint64(0x0102030405060708ull); },
         [](PackView& v) { v.push_uint64(0x0102030405060708ull); }, "08 07 06 05 04 03 02 01"},
        {"varstr", [](Pack& p) { p.push_varstr("ab", 2); }, [](PackView& v) { v.push_varstr("ab", 2); }, "02 00 61 62"},
        {"empty varstr", [](Pack& p) { p.push_varstr("", 0); }, [](PackView& v) { v.push_varstr("", 0); }, "00 00"},
        {"varstr32", [](Pack& p) { p.push_varstr32("ab", 2); }, [](PackView& v) { v.push_varstr32("ab", 2); },
         "02 00 00 00 61 62"},
        {"sequence of u16", [&](Pack& p) { wirePut(p, seq); }, [&](PackView& v) { v.push_container(seq); },
         "02 00 00 00 | 01 00 | 03 02"},
        {"list of u64", [&](Pack& p) { wirePut(p, list); }, [&](PackView& v) { v.push_container(list); },
         "01 00 00 00 | 08 07 06 05 04 03 02 01"},
        {"set in ascending order", [&](Pack& p) { wirePut(p, set); }, [&](PackView& v) { v.push_container(set); },
         "02 00 00 00 | 03 00 00 00 | 07 00 00 00"},
        {"map in ascending key order", [&](Pack& p) { wirePut(p, map); }, [&](PackView& v) { v.push_container(map); },
         "02 00 00 00 | 01 00 00 00 01 00 61 | 02 00 00 00 01 00 62"},
        {"empty sequence", [](Pack& p) { wirePut(p, std::vector<uint32_t>()); },
         [](PackView& v) { v.push_container(std::vector<uint32_t>()); }, "00 00 00 00"},
        {"empty map", [](Pack& p) { wirePut(p, std::map<std::string, std::string>()); },
         [](PackView& v) { v.push_container(std::map<std::string, std::string>()); }, "00 00 00 00"},
    };
    for (const auto& c : cases) {
        PackBlockBuffer a;
        Pack pa(a);
        c.withPack(pa);
        EXPECT_EQ(toHex(std::string(pa.data(), pa.size())), toHex(hexBytes(c.expected))) << c.name;
        EXPECT_EQ(pa.error(), 0) << c.name;
        PackBlockBuffer b;
        Pack pb(b);
        PackView view(pb);
        c.withView(view);
        EXPECT_EQ(toHex(std::string(pb.data(), pb.size())), toHex(hexBytes(c.expected))) << c.name;
        EXPECT_EQ(pb.error(), 0) << c.name;
    }
}

// A Pack can start behind bytes that are already in the buffer. With 2 bytes present and 3
// reserved, its offset is 5, and its size counts only what is pushed after that, so it starts at 0
// although the buffer holds 5.
TEST(Pack, StartOffsetIsReservedAsZeroBytes) {
    PackBlockBuffer buffer;
    buffer.append("xy", 2);
    Pack pack(buffer, 3);
    EXPECT_EQ(buffer.size(), 5u);
    EXPECT_EQ(pack.offset(), 5u);
    EXPECT_EQ(pack.size(), 0u);
    pack.push_uint8(9);
    EXPECT_EQ(toHex(std::string(buffer.data(), buffer.size())), "78 79 00 00 00 09");
    EXPECT_EQ(pack.data(), buffer.data() + 5);
}

TEST(Pack, OversizedVarstrWritesAnEmptyOneAndError5) {
    // One byte more than the 16-bit count of a varstr can express.
    const std::string big(65536, 'x');
    PackBlockBuffer buffer;
    Pack pack(buffer);
    // The oversized string is replaced by a bare zero count, so the stream stays parseable and the
    // chained push still lands behind it: 00 00, then 01. Only error() tells that data was lost.
    pack.push_varstr(big).push_uint8(1);
    EXPECT_EQ(pack.error(), Pack::kVarstrTooBig);
    EXPECT_EQ(toHex(std::string(pack.data(), pack.size())), "00 00 01");
    // 65535 bytes is still a valid varstr.
    PackBlockBuffer ok;
    Pack fits(ok);
    fits.push_varstr(big.data(), 65535);
    EXPECT_EQ(fits.error(), 0);
    // 65535 bytes of text plus the 2-byte count.
    EXPECT_EQ(fits.size(), 65537u);
}

// The length passed is a claim over a single real byte, so the test relies on the size check
// coming before the copy; copying first would read far outside the variable.
TEST(Pack, PushThatCannotGrowWritesNothingAndLaterPushesStillRun) {
    const char byte = 'z';
    PackBlockBuffer buffer;
    Pack pack(buffer);
    pack.push_uint8(1);
    // Beyond the 1 GiB the packet buffer may hold: refused before any byte is read or written.
    pack.push_varstr32(&byte, PackBlockBuffer::kMaxBytes);
    EXPECT_EQ(pack.error(), Pack::kGrowFailed);
    pack.push_uint8(2);
    // Neither the 4-byte count nor the body of the refused string is there, so the two small
    // fields are adjacent.
    EXPECT_EQ(toHex(std::string(pack.data(), pack.size())), "01 02");
    // The successful push in between must not clear the error, or a packet with a missing field
    // would pass as complete.
    EXPECT_EQ(pack.error(), Pack::kGrowFailed);
}

TEST(PackView, OversizedVarstrThrowsAndWritesNothing) {
    const std::string big(65536, 'x');
    PackBlockBuffer buffer;
    Pack pack(buffer);
    PackView view(pack);
    try {
        view.push_varstr(big);
        FAIL() << "no exception";
    } catch (const MarshalError& e) {
        EXPECT_STREQ(e.what(), "push_varstr: Varstrtoo big");
    }
    EXPECT_EQ(buffer.size(), 0u);
}

// A failed growth doesn't throw, unlike an oversized varstr. The caller sees it only in the error
// of the Pack under the view, so that error has to be checked after writing through a view.
TEST(PackView, DroppedWriteMarksThePackSoThePacketIsRefused) {
    const char byte = 'z';
    PackBlockBuffer buffer;
    Pack pack(buffer);
    PackView view(pack);
    view.push_varstr32(&byte, PackBlockBuffer::kMaxBytes);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(pack.error(), Pack::kGrowFailed);
}

using SmallBuffer = BlockBuffer<default_block_allocator_malloc_free<16>, 4>;

// With 16-byte blocks and at most 4 of them the limit is 64 bytes, small enough to reach exactly.
// Reserving 0 takes no block, and 17 bytes need two.
TEST(BlockBuffer, GrowsInWholeBlocksUpToItsLimit) {
    SmallBuffer buffer;
    EXPECT_TRUE(buffer.reserve(0));
    EXPECT_EQ(buffer.blocks(), 0u);
    EXPECT_TRUE(buffer.append("0123456789abcdefg", 17));
    EXPECT_EQ(buffer.blocks(), 2u);
    EXPECT_EQ(buffer.capacity() % 16, 0u);
    // reserve counts bytes beyond the current size: 17 + 47 = 64 just fits, and one more is
    // refused.
    EXPECT_TRUE(buffer.reserve(64 - 17));
    EXPECT_FALSE(buffer.reserve(64 - 17 + 1));
    EXPECT_FALSE(buffer.append(std::string(48, 'x').data(), 48));
    // A refused append must leave size and content as they were, with no partial copy.
    EXPECT_EQ(buffer.size(), 17u);
    EXPECT_EQ(std::string(buffer.data(), 17), "0123456789abcdefg");
}

TEST(BlockBuffer, ReplaceOverwritesInsideAndAppendsPastTheEnd) {
    SmallBuffer buffer;
    buffer.append("\x01\x02\x03\x04\x05\x06", 6);
    // Position 1 with two bytes lies wholly inside the six, so the size stays 6 and the low byte
    // AA lands first.
    EXPECT_TRUE(buffer.replace_uint16(1, 0xBBAA));
    EXPECT_EQ(toHex(std::string(buffer.data(), buffer.size())), "01 aa bb 04 05 06");
    // Straddling the end: the size is cut back to pos, then the value appended.
    EXPECT_TRUE(buffer.replace_uint32(4, 0x44332211));
    // Four bytes at position 4 end at 8, past the old size of 6: the old 05 and 06 are gone and
    // the buffer has grown by two.
    EXPECT_EQ(toHex(std::string(buffer.data(), buffer.size())), "01 aa bb 04 11 22 33 44");
    // Four bytes at 62 would end at 66, over the 64-byte limit.
    EXPECT_FALSE(buffer.replace_uint32(62, 1));
}

TEST(BlockBuffer, ResizeZeroFillsAndEraseDropsFromTheFront) {
    SmallBuffer buffer;
    buffer.append("ab", 2);
    // Shrinking first leaves the old 'b' just behind the end. Growing again must show 00 there and
    // not the stale 62.
    buffer.resize(1);
    buffer.resize(4);
    EXPECT_EQ(toHex(std::string(buffer.data(), buffer.size())), "61 00 00 00");
    // Removes 61 00 00 from the front, so one zero byte is left.
    buffer.erase(0, 3);
    EXPECT_EQ(toHex(std::string(buffer.data(), buffer.size())), "00");
}

// Growth must not move the data once per block. Doubling from 1 to 64 blocks takes 7 allocations,
// within the bound of 8, whereas adding one block at a time could move the buffer up to 64 times.
TEST(BlockBuffer, PushingSmallFieldsDoesNotCopyTheBufferEachTime) {
    PackBlockBuffer buffer;
    Pack pack(buffer);
    const char* last = buffer.data();
    int moves = 0;
    for (int i = 0; i < 1 << 20; ++i) {  // 1 MiB of one-byte fields: 64 blocks
        pack.push_uint8(static_cast<uint8_t>(i));
        // A changed address is taken as a move; growth in place isn't counted.
        if (buffer.data() != last) {
            ++moves;
            last = buffer.data();
        }
    }
    EXPECT_LE(moves, 8);
    EXPECT_EQ(pack.error(), 0);
}

// An input too short for its read, with what the reader must report afterwards. A short number or
// count consumes nothing, so 1 byte stays after a failed u16. A short body is different: for count
// 10 with 4 bytes present, those 4 are returned, nothing remains and the error is 16.
struct ShortReadCase {
    const char* name;
    // A std::string with explicit length where the input holds zero bytes, since a plain literal
    // would be cut at the first one.
    std::string input;
    std::function<void(const Unpack&, const char* where)> read;  // checks the value read
    uint8_t error;
    std::size_t remainingAfter;
};

TEST(Unpack, ShortReadsYieldZeroAndTheirErrorCode) {
    const std::vector<ShortReadCase> cases = {
        {"u8 on nothing", "", [](const Unpack& u, const char* where) { EXPECT_EQ(u.pop_uint8(), 0) << where; }, 8, 0},
        {"u16 on 1 byte", "\x01", [](const Unpack& u, const char* where) { EXPECT_EQ(u.pop_uint16(), 0) << where; }, 9,
         1},
        {"u32 on 3 bytes", "\x01\x02\x03",
         [](const Unpack& u, const char* where) { EXPECT_EQ(u.pop_uint32(), 0u) << where; }, 10, 3},
        {"u64 on 7 bytes", std::string(7, '\x01'),
         [](const Unpack& u, const char* where) { EXPECT_EQ(u.pop_uint64(), 0u) << where; }, 11, 7},
        {"varstr count on 1 byte", "\x05",
         [](const Unpack& u, const char* where) { EXPECT_EQ(u.pop_varstr(), "") << where; }, 9, 1},
        {"varstr32 count on 3 bytes", std::string("\x05\x00\x00", 3),
         [](const Unpack& u, const char* where) { EXPECT_EQ(u.pop_varstr32(), "") << where; }, 10, 3},
        {"varstr body of 4 for count 10", std::string("\x0a\x00", 2) + "wxyz",
         [](const Unpack& u, const char* where) { EXPECT_EQ(u.pop_varstr(), "wxyz") << where; }, 16, 0},
        {"varstr32 body of 1 for count 3", std::string("\x03\x00\x00\x00", 4) + "q",
         [](const Unpack& u, const char* where) { EXPECT_EQ(u.pop_varstr32(), "q") << where; }, 16, 0},
        {"container count on 2 bytes", std::string("\x01\x00", 2),
         [](const Unpack& u, const char* where) {
             std::vector<uint32_t> v{9};
             wireGet(u, v);
             EXPECT_TRUE(v.empty()) << where;
         },
         10, 2},
    };
    for (const auto& c : cases) {
        Unpack unpack(c.input.data(), c.input.size());
        c.read(unpack, c.name);
        EXPECT_EQ(unpack.error(), c.error) << c.name;
        EXPECT_EQ(unpack.remaining(), c.remainingAfter) << c.name;
    }
}

TEST(Unpack, ReadsEveryFieldTypeBack) {
    const std::string in = hexBytes(
        "ab | 34 12 | 78 56 34 12 | 08 07 06 05 04 03 02 01 | 02 00 61 62 | 02 00 00 00 63 64 |"
        "02 00 00 00 01 00 00 00 01 00 61 02 00 00 00 01 00 62");
    Unpack u(in.data(), in.size());
    EXPECT_EQ(u.pop_uint8(), 0xAB);
    EXPECT_EQ(u.pop_uint16(), 0x1234);
    EXPECT_EQ(u.pop_uint32(), 0x12345678u);
    EXPECT_EQ(u.pop_uint64(), 0x0102030405060708ull);
    EXPECT_EQ(u.pop_varstr(), "ab");
    const Varstr run = u.pop_varstr32_ptr();
    // The fixed fields take 1 + 2 + 4 + 8 = 15 bytes, the varstr 4 and the 32-bit count 4, so the
    // run starts at 23. It is valid only while the input lives.
    EXPECT_EQ(run.data, in.data() + 23);  // a view into the input, not a copy
    EXPECT_EQ(run.str(), "cd");
    std::map<uint32_t, std::string> map;
    wireGet(u, map);
    EXPECT_EQ(map, (std::map<uint32_t, std::string>{{1, "a"}, {2, "b"}}));
    EXPECT_EQ(u.error(), 0);
    // No byte left over means that each read consumed exactly its field.
    EXPECT_TRUE(u.empty());
}

TEST(Unpack, HugeContainerCountOverAShortBodyStopsAtTheFirstFailedElement) {
    // Four billion announced, two whole u32 elements and one stray byte present.
    const std::string in = hexBytes("ff ff ff ff | 01 00 00 00 | 02 00 00 00 | 03");
    Unpack u(in.data(), in.size());
    std::vector<uint32_t> v;
    wireGet(u, v);
    // After the count, two elements use 8 bytes and the third finds a single byte. The loop has to
    // end on that error, and the zero yielded by the failed read must not be appended.
    EXPECT_EQ(v, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(u.error(), Unpack::kShortU32);
    EXPECT_LT(v.capacity(), 1000u);  // nothing reserved for the announced count
}

TEST(Unpack, MapPairThatFailsIsNotAdded) {
    // Two pairs announced; the second value's varstr body is short.
    const std::string in = hexBytes("02 00 00 00 | 01 00 00 00 01 00 61 | 02 00 00 00 05 00 62");
    Unpack u(in.data(), in.size());
    std::map<uint32_t, std::string> map;
    wireGet(u, map);
    // Key 2 reads well and its value yields a partial "b" for count 5, yet the pair is dropped
    // whole, so the map holds no truncated value.
    EXPECT_EQ(map, (std::map<uint32_t, std::string>{{1, "a"}}));
    EXPECT_EQ(u.error(), Unpack::kShortBody);
}

TEST(Unpack, NestedContainersReadBack) {
    const std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>> original{{5, {{1, "x"}, {2, ""}}}, {6, {}}};
    PackBlockBuffer buffer;
    Pack pack(buffer);
    wirePut(pack, original);
    EXPECT_EQ(toHex(std::string(pack.data(), pack.size())),
              toHex(hexBytes("02 00 00 00 | 05 00 00 00 02 00 00 00 01 00 00 00 01 00 78 02 00 00 00 00 00 |"
                             "06 00 00 00 00 00 00 00")));
    Unpack u(pack.data(), pack.size());
    std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>> back;
    wireGet(u, back);
    EXPECT_EQ(back, original);
    EXPECT_EQ(u.error(), 0);
}

}  // namespace
