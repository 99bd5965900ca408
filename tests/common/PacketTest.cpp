// Packet framing: the packet builder on the sending side, Request and the receive-buffer scan on
// the receiving side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Pack.h"
#include "common/PackBuffer.h"
#include "common/PackView.h"
#include "common/Request.h"
#include "common/Unpack.h"
#include "support/WireBytes.h"

using namespace TransCommonV3;
using nimbra::test::hexBytes;
using nimbra::test::toHex;

namespace {

// The smallest useful body: one varstr, so it takes 2 bytes plus the text.
struct Body : Marshallable {
    void marshal(Pack& pack) const override { pack.push_varstr(text); }
    void unmarshal(const Unpack& unpack) override { text = unpack.pop_varstr(); }
    std::string text;
};

// Copies by length because packets contain zero bytes. Call it after finish() has succeeded; the
// copy doesn't depend on a later reset of the builder.
std::string built(PackBuffer& builder) { return std::string(builder.data(), builder.packetSize()); }

TEST(PackBuffer, BuildsHeaderAndBody) {
    PackBuffer builder;
    Body body;
    body.text = "hi";
    builder.reset();
    builder.marshal(533080, body);
    ASSERT_TRUE(builder.finish());
    // The length counts the header too: 10 + 4 = 14, or 0e. 533080 is 0x00082258, low byte first,
    // and c8 00 is the result code 200 used when none is set.
    EXPECT_EQ(toHex(built(builder)), toHex(hexBytes("0e 00 00 00 | 58 22 08 00 | c8 00 | 02 00 68 69")));
    EXPECT_EQ(builder.bodySize(), 4u);
    EXPECT_EQ(builder.length, 14u);
}

TEST(PackBuffer, EmptyBodyIsTheTenByteHeaderAndResetStartsOver) {
    struct Nothing : Marshallable {
        void marshal(Pack&) const override {}
        void unmarshal(const Unpack&) override {}
    } nothing;
    PackBuffer builder;
    Body body;
    body.text = "previous packet";
    // A longer packet with another result code goes first, so that leftovers would show: after the
    // reset the length must be 10 and the code 200 again, not 404.
    builder.marshal(1, body);
    builder.resCode = 404;
    ASSERT_TRUE(builder.finish());
    builder.reset();
    builder.marshal(0x731E, nothing);
    ASSERT_TRUE(builder.finish());
    EXPECT_EQ(toHex(built(builder)), "0a 00 00 00 1e 73 00 00 c8 00");
}

// 70000 bytes exceed the 65535 a varstr can hold. The header stays free of errors, so the refusal
// comes from the body alone, and reset() makes the same builder usable again.
TEST(PackBuffer, BodyErrorRefusesThePacketUntilReset) {
    PackBuffer builder;
    Body body;
    body.text.assign(70000, 'x');
    builder.marshal(7, body);
    EXPECT_FALSE(builder.finish());
    EXPECT_EQ(builder.bodyPack().error(), Pack::kVarstrTooBig);
    EXPECT_EQ(builder.headerPack().error(), 0);
    builder.reset();
    body.text = "ok";
    builder.marshal(7, body);
    EXPECT_TRUE(builder.finish());
    EXPECT_EQ(builder.packetSize(), 14u);
}

TEST(PackBuffer, TextThrownByAWriterViewRefusesThePacketInsteadOfEscaping) {
    struct ViewBody : Marshallable {
        void marshal(Pack& pack) const override {
            PackView view(pack);
            // The number is written before the string throws, so the body is left half done;
            // finish() must refuse it although no exception reaches the caller.
            view.push_uint32(1).push_varstr(text);
        }
        void unmarshal(const Unpack&) override {}
        std::string text;
    } body;
    body.text.assign(65536, 'x');
    PackBuffer builder;
    builder.marshal(7, body);
    EXPECT_FALSE(builder.finish());
    EXPECT_EQ(builder.bodyPack().error(), Pack::kVarstrTooBig);
    EXPECT_STREQ(builder.thrownText(), "push_varstr: Varstrtoo big");
    builder.reset();
    EXPECT_EQ(builder.thrownText(), nullptr);
}

TEST(Request, HeadReadsTheHeaderAndPositionsTheBody) {
    // A packet followed by the start of another: the body reader ends with the packet.
    const std::string in = hexBytes("0e 00 00 00 | 04 d7 0b 00 | 93 01 | 02 00 68 69 | 0a 00");
    // The input has 16 bytes but the packet only 14, so the body reader must offer 14 - 10 = 4
    // bytes and not the 6 that follow the header.
    Request request(in.data(), in.size());
    ASSERT_TRUE(request.head());
    EXPECT_EQ(request.length, 14u);
    EXPECT_EQ(request.uri, 775940u);
    EXPECT_EQ(request.resCode, 403);
    EXPECT_EQ(request.up.remaining(), 4u);
    EXPECT_EQ(request.up.pop_varstr(), "hi");
    EXPECT_EQ(request.packet(), in.data());
}

struct HeadCase {
    const char* name;
    const char* bytes;
    Request::HeadStatus status;
};

// A length under 10 can't even cover the header and is malformed, however many bytes are there. A
// length of 30 with 10 bytes present only means that more has to arrive.
TEST(Request, IncompleteAndMalformedHeads) {
    const std::vector<HeadCase> cases = {
        {"header only, length 30", "1e 00 00 00 01 00 00 00 c8 00", Request::kIncomplete},
        {"short header", "1e 00 00 00 01 00 00", Request::kIncomplete},
        {"length 10, empty body", "0a 00 00 00 01 00 00 00 c8 00", Request::kComplete},
        {"length 9", "09 00 00 00 01 00 00 00 c8 00 ff", Request::kMalformed},
        {"length 0", "00 00 00 00 01 00 00 00 c8 00", Request::kMalformed},
    };
    for (const auto& c : cases) {
        const std::string in = hexBytes(c.bytes);
        Request request(in.data(), in.size());
        EXPECT_EQ(request.readHead(), c.status) << c.name;
        // A fresh Request, so head() doesn't start from what readHead() left. head() gives true
        // for a complete packet only; telling incomplete from malformed takes readHead().
        Request again(in.data(), in.size());
        EXPECT_EQ(again.head(), c.status == Request::kComplete) << c.name;
    }
}

// Three packets, the middle one with an empty body.
const char* const kStream =
    "0e 00 00 00 | 01 00 00 00 | c8 00 | 02 00 61 62 |"
    "0a 00 00 00 | 02 00 00 00 | c8 00 |"
    "0f 00 00 00 | 03 00 00 00 | c8 00 | 03 00 78 79 7a";

TEST(ScanRequests, EverySplitOfTheStreamDeliversEachPacketOnce) {
    const std::string stream = hexBytes(kStream);
    // Covers both ends as well, where one of the two pieces is empty: 39 bytes give 40 splits.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        const std::string where = "split " + std::to_string(split);
        // A receive buffer: the first piece, then the rest appended to what was left over.
        std::string buffer = stream.substr(0, split);
        std::vector<std::pair<uint32_t, std::string>> seen;
        auto deliver = [&](Request& r) {
            // The middle packet has no body, so its pop_varstr falls short and yields "".
            // Returning true lets the scan go on to the next packet.
            seen.emplace_back(r.uri, r.up.pop_varstr());
            return true;
        };
        FrameScan first = scanRequests(buffer.data(), buffer.size(), deliver);
        EXPECT_FALSE(first.malformed) << where;
        // Only whole packets are dropped. At split 20 the first scan consumes 14 and keeps 6
        // bytes; the other 19 make 25, exactly the 10 and 15 of the last two packets.
        buffer.erase(0, first.consumed);
        buffer += stream.substr(split);
        FrameScan second = scanRequests(buffer.data(), buffer.size(), deliver);
        EXPECT_FALSE(second.malformed) << where;
        EXPECT_EQ(second.consumed, buffer.size()) << where;
        EXPECT_EQ(first.packets + second.packets, 3u) << where;
        EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{1, "ab"}, {2, ""}, {3, "xyz"}})) << where;
    }
}

// The second header announces length 0, which would never advance the scan. It stops there, with
// consumed at 10 covering just the good packet, and the bytes behind the bad header are not looked
// at.
TEST(ScanRequests, LengthBelowTenStopsTheScanAsMalformed) {
    const std::string in = hexBytes("0a 00 00 00 01 00 00 00 c8 00 | 00 00 00 00 02 00 00 00 c8 00 | 0a 00 00 00");
    int delivered = 0;
    const FrameScan scan = scanRequests(in.data(), in.size(), [&](Request&) { return ++delivered < 100; });
    EXPECT_TRUE(scan.malformed);
    EXPECT_EQ(scan.packets, 1u);
    EXPECT_EQ(scan.consumed, 10u);
    EXPECT_EQ(delivered, 1);
}

TEST(Request, UriLogForm) {
    // The id is split at its low 8 bits: 2082 * 256 + 88 = 533080.
    EXPECT_EQ(uriText(533080), "uri(2082|88)");
    EXPECT_EQ(uriText(29470), "uri(115|30)");
}

// The length field is readable, but the header lacks its last byte. Nothing is consumed, so the
// nine bytes stay for the next receive.
TEST(ScanRequests, FewerThanTenBytesBuildNoRequest) {
    const std::string in = hexBytes("0a 00 00 00 01 00 00 00 c8");
    int delivered = 0;
    const FrameScan scan = scanRequests(in.data(), in.size(), [&](Request&) { return ++delivered > 0; });
    EXPECT_EQ(scan.consumed, 0u);
    EXPECT_EQ(delivered, 0);
}

}  // namespace
