// The throwing reader view, TLV sections and versioned bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/MarshalError.h"
#include "common/Pack.h"
#include "common/PackView.h"
#include "common/Unpack.h"
#include "common/UnpackView.h"
#include "common/VSMarshallable.h"
#include "support/WireBytes.h"

using namespace TransCommonV3;
using nimbra::test::hexBytes;
using nimbra::test::toHex;

namespace {

// Runs read and returns the text of the MarshalError it threw, or "" when it threw nothing.
std::string thrownText(const std::function<void()>& read) {
    // Only MarshalError is caught; another exception type escapes and fails the calling test. The
    // text is copied into the returned string before the exception object is destroyed.
    try {
        read();
    } catch (const MarshalError& e) {
        return e.what();
    }
    return "";
}

// The input is a std::string so that it can hold zero bytes; such cases pass an explicit length,
// because a plain literal would end at the first zero.
struct ViewShortCase {
    const char* name;
    std::string input;
    std::function<void(UnpackView&)> read;
    const char* text;
};

TEST(UnpackView, ShortReadsThrowTheirTextAndLeaveTheCursor) {
    const std::vector<ViewShortCase> cases = {
        {"u8", "", [](UnpackView& v) { v.pop_uint8(); }, "pop_uint8: not enough data"},
        {"u16", "\x01", [](UnpackView& v) { v.pop_uint16(); }, "pop_uint16: not enough data"},
        {"u32", "\x01\x02\x03", [](UnpackView& v) { v.pop_uint32(); }, "pop_uint32: not enough data"},
        {"i64", std::string(7, 'a'), [](UnpackView& v) { v.pop_int64(); }, "pop_int64: not enough data"},
        {"peek u32", "\x01\x02", [](UnpackView& v) { v.peek_uint32(); }, "peek_uint32: not enough data"},
        {"u16-counted run, short count", "\x01", [](UnpackView& v) { v.pop_fetch_ptr(false); },
         "pop_uint16: not enough data"},
        {"u32-counted run, short count", std::string("\x01\x00", 2), [](UnpackView& v) { v.pop_fetch_ptr(true); },
         "pop_uint32: not enough data"},
        {"u16-counted run, short body", std::string("\x03\x00", 2) + "ab",
         [](UnpackView& v) { v.pop_fetch_ptr(false); }, "pop_fetch_ptr: not enough data"},
        {"varstr, short body", std::string("\x05\x00", 2) + "ab", [](UnpackView& v) { v.pop_varstr(); },
         "pop_fetch_ptr: not enough data"},
        {"u32-counted run, huge count",
         "\xff\xff\xff\xff"
         "abc",
         [](UnpackView& v) { v.pop_fetch_ptr(true); }, "pop_fetch_ptr: not enough data"},
    };
    for (const auto& c : cases) {
        Unpack unpack(c.input.data(), c.input.size());
        UnpackView view(unpack);
        EXPECT_EQ(thrownText([&] { c.read(view); }), c.text) << c.name;
        // A failed counted read must give back its count too. With 03 00 and "ab" the count is
        // readable but three bytes are not there, so remaining() has to be 4 again, not 2.
        EXPECT_EQ(unpack.remaining(), c.input.size()) << c.name;
        EXPECT_EQ(unpack.data(), c.input.data()) << c.name;
    }
}

// The view keeps no cursor of its own: what it pops is gone from unpack even after the view is
// destroyed. Of the 9 input bytes, 4 go to the integer and 2 + 2 to the run, which leaves 1.
TEST(UnpackView, ConsumesFromTheUnpackItWasMadeFrom) {
    const std::string in = hexBytes("78 56 34 12 | 02 00 61 62 | 09");
    Unpack unpack(in.data(), in.size());
    {
        UnpackView view(unpack);
        EXPECT_EQ(view.peek_uint32(), 0x12345678u);
        EXPECT_EQ(view.pop_uint32(), 0x12345678u);
        const Varstr run = view.pop_fetch_ptr();
        // The run points into the input instead of copying it, so the input must outlive it.
        // Offset 6 is the 4-byte integer plus the 2-byte count.
        EXPECT_EQ(run.data, in.data() + 6);
        EXPECT_EQ(run.size, 2u);
    }
    EXPECT_EQ(unpack.remaining(), 1u);
    EXPECT_EQ(unpack.pop_uint8(), 9);
}

// The count claims 4294967295 elements, but the input holds one whole 8-byte element and a single
// byte of the next. Sizing the vector from the count up front would ask for about 32 GiB. Elements
// read before the failure stay in the container.
TEST(UnpackView, HugeContainerCountThrowsAtTheFirstShortElement) {
    const std::string in = hexBytes("ff ff ff ff | 01 00 00 00 00 00 00 00 | 02");
    Unpack unpack(in.data(), in.size());
    UnpackView view(unpack);
    std::vector<uint64_t> v;
    EXPECT_EQ(thrownText([&] { view.pop_container(v); }), "pop_int64: not enough data");
    EXPECT_EQ(v, (std::vector<uint64_t>{1}));
}

// A small record used as a TLV value.
struct Word : Marshallable {
    Word() = default;
    explicit Word(uint32_t v) : value(v) {}
    void marshal(Pack& pack) const override { pack.push_uint32(value); }
    // Reads from Unpack, not UnpackView, so a short value is recorded in unpack.error() instead of
    // being thrown.
    void unmarshal(const Unpack& unpack) override { value = unpack.pop_uint32(); }
    uint32_t value = 0;
};

// Writes the elements in the order given, then the end marker. Callers list tags in ascending
// order, since the reader drops lower tags while it looks for a higher one. Each Word takes 8
// bytes and the marker 4. The result is a copy because the buffer dies with this function.
std::string section(const std::vector<std::pair<uint8_t, uint32_t>>& elements) {
    PackBlockBuffer buffer;
    Pack pack(buffer);
    PackView view(pack);
    for (const auto& e : elements) view.push_TLV(e.first, Word(e.second));
    view.push_TLV_end();
    return std::string(pack.data(), pack.size());
}

TEST(TLV, ElementsAreHeaderThenValueAndTheSectionEndsWithTheMarker) {
    // The header is a little-endian u32 with the length in its low 24 bits and the tag in the top
    // byte. The length includes the header: 08 00 00 01 is tag 1 with 4 + 4 bytes. The marker has
    // the same shape, with tag 255.
    EXPECT_EQ(toHex(section({})), "78 78 78 ff");
    EXPECT_EQ(toHex(section({{1, 0xAA}, {8, 0xBB}})),
              toHex(hexBytes("08 00 00 01 aa 00 00 00 | 08 00 00 08 bb 00 00 00 | 78 78 78 ff")));
    std::unique_ptr<Word> absent;
    PackBlockBuffer buffer;
    Pack pack(buffer);
    PackView view(pack);
    // A null pointer writes nothing at all, not even a header, so an absent optional field shows
    // up only as a missing tag.
    view.push_TLV(3, absent);
    EXPECT_EQ(pack.size(), 0u);
}

TEST(TLV, ReaderSkipsLowerTagsAndLeavesAHigherOneUnconsumed) {
    const std::string in = section({{1, 11}, {2, 22}, {8, 88}});
    Unpack unpack(in.data(), in.size());
    UnpackView view(unpack);
    std::unique_ptr<Word> five, eight;
    // A miss returns false and leaves the pointer null, yet it still consumes the lower tags.
    // Fields must therefore be asked for in ascending tag order. The section has 3 * 8 + 4 = 28
    // bytes, and skipping two elements leaves 12.
    EXPECT_FALSE(view.read_TLV(5, five));
    EXPECT_FALSE(five);
    EXPECT_EQ(unpack.remaining(), 12u);  // tags 1 and 2 skipped, tag 8 still there
    EXPECT_TRUE(view.read_TLV(8, eight));
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->value, 88u);
    view.TLV_finish();
    EXPECT_EQ(unpack.remaining(), 4u);  // the marker is checked, not consumed
}

TEST(TLV, ElementOfAnUnknownTagIsSkippedByItsLength) {
    // Tag 3 carries 6 value bytes this reader knows nothing about.
    const std::string in = hexBytes("0a 00 00 03 01 02 03 04 05 06 | 08 00 00 04 2a 00 00 00 | 78 78 78 ff");
    Unpack unpack(in.data(), in.size());
    UnpackView view(unpack);
    std::unique_ptr<Word> four;
    // The length 0a counts 4 header and 6 value bytes, so the next header is found at offset 10
    // without understanding tag 3.
    EXPECT_TRUE(view.read_TLV(4, four));
    EXPECT_EQ(four->value, 42u);
    view.TLV_finish();
}

TEST(TLV, ValueIsReadFromItsOwnElementOnly) {
    // A 6-byte element cannot hold a u32 value plus header: the value read fails instead of
    // taking bytes of the next element.
    const std::string in = hexBytes("06 00 00 01 aa bb | 08 00 00 02 01 00 00 00 | 78 78 78 ff");
    Unpack unpack(in.data(), in.size());
    UnpackView view(unpack);
    std::unique_ptr<Word> one, two;
    EXPECT_TRUE(view.read_TLV(1, one));
    // read_TLV returned true because the element was found, not because its value was good; the
    // short read shows only in the error of the outer unpack. The next element starts at offset 6,
    // from the length, and so is still readable.
    EXPECT_EQ(unpack.error(), Unpack::kShortU32);
    EXPECT_TRUE(view.read_TLV(2, two));
    EXPECT_EQ(two->value, 1u);
}

// The bytes are hex text for hexBytes. Tag 255 is free to select TLV_finish because it is the
// marker's own tag.
struct BadSectionCase {
    const char* name;
    const char* bytes;
    uint8_t tag;  // 255: TLV_finish
    const char* text;
};

// A length is checked whether the element is wanted or skipped. It must be at least the 4 bytes of
// its header, and no more than what is left: 20 00 00 01 claims 32 bytes where 12 remain.
// TLV_finish also steps over unread elements, so in the cut section it passes tag 1 before it
// fails on the two marker bytes.
TEST(TLV, MalformedSectionsThrow) {
    const std::vector<BadSectionCase> cases = {
        {"skipped element longer than the rest", "20 00 00 01 00 00 00 00 | 78 78 78 ff", 5, "TLV: not enough data"},
        {"wanted element longer than the rest", "20 00 00 05 00 00 00 00", 5, "TLV: not enough data"},
        {"element length 0 would never move on", "00 00 00 01 | 78 78 78 ff", 5, "TLV: bad element length"},
        {"element length 3", "03 00 00 01 | 78 78 78 ff", 255, "TLV: bad element length"},
        {"wanted element shorter than its header", "02 00 00 05 | 78 78 78 ff", 5, "TLV: bad element length"},
        {"section cut before the marker", "08 00 00 01 00 00 00 00 | 78 78", 255, "peek_uint32: not enough data"},
        {"wrong end marker value", "00 00 00 ff", 255, "TLV_finish: not end properly"},
    };
    for (const auto& c : cases) {
        const std::string in = hexBytes(c.bytes);
        Unpack unpack(in.data(), in.size());
        UnpackView view(unpack);
        std::unique_ptr<Word> field;
        EXPECT_EQ(thrownText([&] {
                      if (c.tag == 255)
                          view.TLV_finish();
                      else
                          view.read_TLV(c.tag, field);
                  }),
                  c.text)
            << c.name;
    }
}

TEST(TLV, ElementOf16MiBThrowsAndLeavesNothingBehind) {
    struct Blob : Marshallable {
        void marshal(Pack& pack) const override { pack.push(bytes.data(), bytes.size()); }
        void unmarshal(const Unpack&) override {}
        std::string bytes;
    } blob;
    blob.bytes.assign(0xFFFFFF - 4 + 1, 'x');  // header + value = 2^24 bytes
    PackBlockBuffer buffer;
    Pack pack(buffer);
    PackView view(pack);
    // A byte ahead of the element shows that a failed push_TLV rolls back to where the element
    // began, not to an empty buffer.
    view.push_uint8(7);
    EXPECT_EQ(thrownText([&] { view.push_TLV(1, blob); }), "push_TLV: value too big");
    EXPECT_EQ(buffer.size(), 1u);
    blob.bytes.resize(0xFFFFFF - 4);  // exactly the largest element
    EXPECT_EQ(thrownText([&] { view.push_TLV(1, blob); }), "");
    // The largest element is 16777215 bytes, the most that a 24-bit length can state.
    EXPECT_EQ(buffer.size(), 1u + 0xFFFFFF);
}

// A versioned message with one mandatory and one optional field.
struct Versioned : VSMarshallable {
    void vsMarshal(PackView& pack) const override {
        pack.push_uint32(a);
        if (writeB) pack.push_uint16(b);
    }
    void vsUnmarshal(UnpackView& unpack) override {
        a = unpack.pop_uint32();
        // empty() refers to the end of the body, not of the whole input. When b is missing it
        // keeps the value it had, while a missing a makes the pop above throw.
        if (!unpack.empty()) b = unpack.pop_uint16();
    }
    uint32_t a = 0;
    uint16_t b = 0;
    bool writeB = true;
};

struct Empty : VSMarshallable {
    void vsMarshal(PackView&) const override {}
    void vsUnmarshal(UnpackView&) override {}
};

TEST(VersionedBody, HeaderHoldsVersionAndBodyLength) {
    Empty empty;
    empty.setVsVersion(3);
    // The header is a little-endian u32 with the body length in the low 28 bits and the version in
    // the top 4. Version 3 with no body is 0x30000000; version 0x1F is cut to 0xF and, with 6 body
    // bytes, gives 0xF0000006.
    EXPECT_EQ(toHex(nimbra::test::marshalled(empty)), "00 00 00 30");
    Versioned v;
    v.a = 0x01020304;
    v.b = 0x0506;
    v.setVsVersion(0x1F);  // only the low 4 bits travel
    EXPECT_EQ(toHex(nimbra::test::marshalled(v)), toHex(hexBytes("06 00 00 f0 | 04 03 02 01 | 06 05")));
}

TEST(VersionedBody, ReaderResumesAfterTheBodyWhateverItConsumed) {
    // A newer peer appended 3 bytes to the body; 2 more bytes follow the body.
    const std::string in = hexBytes("09 00 00 20 | 04 03 02 01 | 06 05 | aa bb cc | dd ee");
    Unpack unpack(in.data(), in.size());
    Versioned v;
    // The header gives version 2 and length 9, of which vsUnmarshal reads 4 + 2. The 3 unread
    // bytes are skipped without an error, so unpack stands at dd.
    v.unmarshal(unpack);
    EXPECT_EQ(v.a, 0x01020304u);
    EXPECT_EQ(v.b, 0x0506);
    EXPECT_EQ(v.vsVersion(), 2);
    EXPECT_EQ(v.bytesBeyondBody(), 2u);
    EXPECT_EQ(unpack.remaining(), 2u);
    EXPECT_EQ(unpack.error(), 0);
}

TEST(VersionedBody, OptionalFieldEndsWithTheBodyNotWithTheInput) {
    // The body holds only a; the two bytes after it belong to whatever follows the body.
    const std::string in = hexBytes("04 00 00 00 | 04 03 02 01 | 06 05");
    Unpack unpack(in.data(), in.size());
    Versioned v;
    v.unmarshal(unpack);
    // Reading on past the body would have given 0x0506 here and taken two bytes that belong to the
    // next reader.
    EXPECT_EQ(v.b, 0);
    EXPECT_EQ(unpack.remaining(), 2u);
}

// The length is checked against the input before the body is read: ff ff ff 0f claims 268435455
// bytes with 4 present. A header cut short and a body too short for a fail with the same text,
// since both are u32 reads.
TEST(VersionedBody, MalformedHeadersThrow) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "pop_uint32: not enough data"},
        {"04 00 00", "pop_uint32: not enough data"},
        {"00 00 00 00", "pop_uint32: not enough data"},  // empty body, mandatory field missing
        {"08 00 00 00 | 04 03 02 01", "VS: not enough data"},
        {"ff ff ff 0f | 04 03 02 01", "VS: not enough data"},
    };
    for (const auto& c : cases) {
        const std::string in = hexBytes(c.first);
        Unpack unpack(in.data(), in.size());
        Versioned v;
        EXPECT_EQ(thrownText([&] { v.unmarshal(unpack); }), c.second) << c.first;
    }
}

}  // namespace
