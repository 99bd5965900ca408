// The routed envelope with its TLV headers, and its acknowledgement.
#include <gtest/gtest.h>

#include <string>

#include "common/Unpack.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "support/WireBytes.h"

using namespace nimbra::protocol::service;
using nimbra::test::decoded;
using nimbra::test::expectWire;
using nimbra::test::hexBytes;
using nimbra::test::readThrows;

namespace {

// The start shared by the envelopes: route name "rt" with a two-byte length, uri 80216, result
// code 200 in two bytes, and the payload "PAY" with a four-byte length.
const char* const kBase = "02 00 72 74 | 58 39 01 00 | c8 00 | 03 00 00 00 50 41 59";
// An element opens with a four-byte word holding its length in the low part and the tag in the top
// byte. The length counts the word itself: 4, the count 4, and pairs of 8, 9 and 7 bytes make 32,
// or 0x20. The keys are ordered as unsigned numbers, so 0x67 precedes 0xffffffee.
const char* const kTag7 =
    "20 00 00 07 | 03 00 00 00 | 67 00 00 00 02 00 74 72 | ee ff ff ff 03 00 63 74 78 | f0 ff ff ff 01 00 31";

// The result code is left alone, so the c8 00 in kBase also pins its default of 200.
PAPRouter baseRouter() {
    PAPRouter router;
    router.routeName = "rt";
    router.uri = 80216;
    router.payload = "PAY";
    return router;
}

std::string join(std::initializer_list<const char*> parts) {
    std::string out;
    for (const char* p : parts) (out += p) += " ";
    return out;
}

TEST(PAPRouter, EveryHeaderPresent) {
    PAPRouter router = baseRouter();
    PAPRouterHeaders& h = router.headers;
    h.routingKey.reset(new CRoutingKey());
    h.routingKey->value = 5;
    h.appUid.reset(new CAppUID());
    h.appUid->appId = 259;
    h.appUid->uid = 9;
    h.routeStack.reset(new CRouteStackInfo());
    h.routeStack->stackA = {1};
    h.compression.reset(new CCompressionInfo());
    h.compression->value = 1;
    h.clientInfo.reset(new CClientInfo());
    h.clientInfo->clientIp = 0x0100007f;
    h.clientInfo->clientPort = 80;
    h.clientInfo->clientFlags = 2;
    h.clientInfo->clientText = "c";
    h.extentProp.reset(new CExtentProp());
    h.extentProp->props = {
        {CExtentProp::kTraceId, "tr"}, {CExtentProp::kAckContext, "ctx"}, {CExtentProp::kAckRequested, "1"}};
    h.clientContext.reset(new CClientContext());
    h.clientContext->context = "cc";
    const std::string hex = join({kBase, "| 71 00 00 00 |", "08 00 00 01 05 00 00 00 |",
                                  "10 00 00 02 03 01 00 00 09 00 00 00 00 00 00 00 |",
                                  "14 00 00 04 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 |",
                                  "08 00 00 05 01 00 00 00 |", "11 00 00 06 7f 00 00 01 50 00 02 00 00 00 01 00 63 |",
                                  kTag7, "|", "08 00 00 08 02 00 63 63 |", "78 78 78 ff"});
    expectWire(router, hex.c_str());

    const std::string bytes = hexBytes(hex.c_str());
    const PAPRouter back = decoded<PAPRouter>(bytes);
    EXPECT_EQ(back.uri, 80216u);
    EXPECT_EQ(back.resCode, 200);
    EXPECT_EQ(back.payloadView.data, bytes.data() + 14);  // not copied
    EXPECT_EQ(std::string(back.payloadData(), back.payloadSize()), "PAY");
    ASSERT_TRUE(back.headers.appUid && back.headers.extentProp && back.headers.clientContext);
    EXPECT_EQ(back.headers.appUid->uid, 9u);
    EXPECT_EQ(back.headers.routeStack->stackA, std::vector<uint64_t>{1});
    EXPECT_EQ(back.headers.clientInfo->clientText, "c");
    EXPECT_EQ(back.headers.extentProp->props.at(CExtentProp::kAckRequested), "1");
    EXPECT_EQ(back.headers.clientContext->context, "cc");
}

TEST(PAPRouter, NoHeadersIsTheEndMarkerAlone) {
    // Even without elements the headers have a body, whose length of 4 is the marker itself.
    expectWire(baseRouter(), join({kBase, "| 04 00 00 00 | 78 78 78 ff"}).c_str());
}

struct PartialHeadersCase {
    const char* name;
    std::string headers;
};

TEST(PAPRouter, OnlyTag7OrAnUnknownTagLeavesTheOtherHeadersAbsent) {
    const PartialHeadersCase cases[] = {
        {"only tag 7", join({"24 00 00 00 |", kTag7, "| 78 78 78 ff"})},
        {"tag 7 and an unknown tag 9",
         join({"30 00 00 00 |", kTag7, "| 0c 00 00 09 aa bb cc dd ee ff 00 11 | 78 78 78 ff"})},
        {"unknown tag 3 before tag 7", join({"2c 00 00 00 | 08 00 00 03 01 02 03 04 |", kTag7, "| 78 78 78 ff"})},
    };
    for (const auto& c : cases) {
        uint8_t error = 0xFF;
        std::size_t remaining = 1;
        const PAPRouter back =
            decoded<PAPRouter>(hexBytes(join({kBase, "|", c.headers.c_str()}).c_str()), &error, &remaining);
        EXPECT_EQ(error, 0) << c.name;
        EXPECT_EQ(remaining, 0u) << c.name;
        const PAPRouterHeaders& h = back.headers;
        EXPECT_FALSE(h.routingKey || h.appUid || h.routeStack || h.compression || h.clientInfo || h.clientContext)
            << c.name;
        ASSERT_TRUE(h.extentProp) << c.name;
        EXPECT_EQ(h.extentProp->props.at(CExtentProp::kTraceId), "tr") << c.name;
        EXPECT_EQ(h.extentProp->props.at(CExtentProp::kAckContext), "ctx") << c.name;
    }
}

struct BadRouterCase {
    const char* name;
    std::string bytes;
    // The full text of the expected exception, which tells at which read the envelope was given
    // up.
    const char* text;
};

TEST(PAPRouter, MalformedEnvelopesThrow) {
    const BadRouterCase cases[] = {
        {"payload longer than the packet", "02 00 72 74 | 58 39 01 00 | c8 00 | ff ff ff ff 50 41 59",
         "pop_fetch_ptr: not enough data"},
        {"no headers at all", kBase, "pop_uint32: not enough data"},
        {"headers body beyond the packet", join({kBase, "| 08 00 00 00 | 78 78 78 ff"}), "VS: not enough data"},
        {"headers without the end marker", join({kBase, "| 08 00 00 00 | 08 00 00 01 05 00 00 00"}),
         "peek_uint32: not enough data"},
        {"zero-length element", join({kBase, "| 08 00 00 00 | 00 00 00 01 | 78 78 78 ff"}), "TLV: bad element length"},
        {"element beyond the headers body", join({kBase, "| 08 00 00 00 | 10 00 00 01 | 78 78 78 ff"}),
         "TLV: not enough data"},
        {"client info cut inside its element", join({kBase, "| 0c 00 00 00 | 08 00 00 06 7f 00 00 01 | 78 78 78 ff"}),
         "pop_uint16: not enough data"},
        {"extent map count of four billion",
         join({kBase, "| 10 00 00 00 | 0c 00 00 07 ff ff ff ff 01 00 00 00 | 78 78 78 ff"}),
         "pop_uint16: not enough data"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readThrows<PAPRouter>(hexBytes(c.bytes.c_str())), c.text) << c.name;
    }
}

TEST(PAPRouterRsp, SameLayoutAsTheRouter) {
    PAPRouterRsp rsp;
    rsp.routeName = "rt";
    rsp.uri = 80216;
    rsp.payload = "PAY";
    // The result code is not set here either, so the answer shares the default of 200 found in
    // kBase.
    expectWire(rsp, join({kBase, "| 04 00 00 00 | 78 78 78 ff"}).c_str());
}

TEST(PAPRouterAck, CarriesTheContextText) {
    PAPRouterAck ack;
    ack.context = "ctx";
    // The acknowledgement is a bare text with a two-byte length, without the envelope or headers
    // of the other two.
    expectWire(ack, "03 00 63 74 78");
}

}  // namespace
