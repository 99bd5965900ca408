// LBS request and answer byte for byte, with the answer's optional tail present and absent.
#include <gtest/gtest.h>

#include <string>

#include "common/Unpack.h"
#include "nimbra/internal/proto/PCS_GetAPInfo.h"
#include "support/WireBytes.h"

using nimbra::CAPInfo;
using nimbra::PCS_GetAPInfo;
using nimbra::PCS_GetAPInfoRes;
using nimbra::test::decoded;
using nimbra::test::expectWire;
using nimbra::test::hexBytes;
using TransCommonV3::Unpack;

namespace {

// The four-byte field between host and ports is left as constructed, which is why every expected
// host below carries 00 00 00 00 there.
CAPInfo ap(const char* ip, std::vector<uint16_t> ports) {
    CAPInfo info;
    info.ip = ip;
    info.ports = std::move(ports);
    return info;
}

TEST(CAPInfo, HostAndPorts) {
    // The host is a two-byte length and its text, the port list a four-byte count and two bytes
    // per port, low byte first: 443 is 0x01bb and travels as bb 01.
    expectWire(ap("1.2.3.4", {80, 443}), "07 00 31 2e 32 2e 33 2e 34 | 00 00 00 00 | 02 00 00 00 50 00 bb 01");
}

TEST(PCS_GetAPInfo, EveryFieldIsWrittenEvenWhenEmpty) {
    // Fields left unset still take their place on the wire: a text as a two-byte zero length, a
    // list or map as a four-byte zero count. The lone ff ff ff ff is the default of reserved6. The
    // application id 259 is 0x0103, hence 03 01 00 00.
    PCS_GetAPInfo request;
    request.uid = 10;
    request.appId = 259;
    request.sdkVersion = 136000289;
    request.traceId = "tr";
    expectWire(request,
               "0a 00 00 00 00 00 00 00 | 03 01 00 00 | 00 00 00 00 | 00 00 | 21 33 1b 08 | 00 00 | 00 00 |"
               "00 00 | 00 00 00 00 | 00 00 00 00 | ff ff ff ff | 00 00 00 00 | 02 00 74 72 | 00 00");
    // The same request is filled further, so the bytes may differ from the first expectation only
    // where these four fields stand. A value written out of order would show up as a shift in
    // everything after it.
    request.version = "1.3";
    request.appName = "app";
    request.reserved4 = {6};
    request.reserved5 = {{1, "a"}};
    expectWire(request,
               "0a 00 00 00 00 00 00 00 | 03 01 00 00 | 00 00 00 00 | 00 00 | 21 33 1b 08 | 03 00 31 2e 33 |"
               "03 00 61 70 70 | 00 00 | 01 00 00 00 06 00 00 00 | 01 00 00 00 01 00 00 00 01 00 61 |"
               "ff ff ff ff | 00 00 00 00 | 02 00 74 72 | 00 00");
}

TEST(PCS_GetAPInfo, FieldsAfterTheThirdAreOptional) {
    // Starts non-zero so that the 0 checked below has to come from the read.
    uint8_t error = 0xFF;
    const PCS_GetAPInfo request =
        decoded<PCS_GetAPInfo>(hexBytes("0a 00 00 00 00 00 00 00 | 03 01 00 00 | 00 00 00 00"), &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(request.appId, 259u);
    // An absent field keeps its constructed value, and for reserved6 that is all ones rather than
    // zero.
    EXPECT_EQ(request.reserved6, 0xFFFFFFFFu);
    EXPECT_EQ(request.traceId, "");
}

// Fields 1-4 | 5-6 | 7 | 8-12 | 13 | 14 | 15
const char* const kResParts[] = {
    "01 00 00 00 | 02 00 00 00 | 03 00 |"
    "01 00 00 00 | 07 00 31 2e 32 2e 33 2e 34 | 00 00 00 00 | 02 00 00 00 50 00 bb 01",
    "00 00 00 00 | c8 00 00 00",
    "00 00",
    "00 00 00 00 | 00 00 00 00 | 01 00 74 | 00 00 00 00 | 00 00 00 00",
    "01 00 00 00 01 00 6b 01 00 76",
    "03 00 3a 3a 31",
    "02 00 00 00 |"
    "01 00 00 00 | 01 00 00 00 | 07 00 35 2e 36 2e 37 2e 38 | 00 00 00 00 | 01 00 00 00 01 00 |"
    "02 00 00 00 | 01 00 00 00 | 03 00 3a 3a 32 | 00 00 00 00 | 01 00 00 00 09 00",
};

// Builds an answer that stops after the given number of groups from kResParts. The table has seven
// entries and the index is not checked, so parts must not exceed 7. The added space keeps the last
// byte of one group apart from the first byte of the next.
std::string resPrefix(std::size_t parts) {
    std::string hex;
    for (std::size_t i = 0; i < parts; ++i) (hex += kResParts[i]) += " ";
    return hex;
}

TEST(PCS_GetAPInfoRes, FullyPopulatedAndTheGroupedListsWin) {
    PCS_GetAPInfoRes res;
    res.reserved1 = 1;
    res.reserved2 = 2;
    res.ispType = 0x10003;  // only the low 16 bits travel
    res.apInfos = {ap("1.2.3.4", {80, 443})};
    res.resCode = 200;
    res.traceId = "t";
    res.serverExtent["k"] = "v";
    res.localIpV6 = "::1";
    // The groups are filled in the order 2, 1, while the expected bytes carry key 1 first: they
    // travel in key order, not insertion order.
    res.groupedApInfos[2] = {ap("::2", {9})};
    res.groupedApInfos[1] = {ap("5.6.7.8", {1})};
    expectWire(res, resPrefix(7).c_str());

    const PCS_GetAPInfoRes back = decoded<PCS_GetAPInfoRes>(hexBytes(resPrefix(7).c_str()));
    EXPECT_EQ(back.ispType, 3u);
    EXPECT_EQ(back.localIpV6, "::1");
    const std::vector<CAPInfo> list = back.apList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ip, "5.6.7.8");
    EXPECT_EQ(list[1].ip, "::2");
}

TEST(PCS_GetAPInfoRes, AnswerEndingAfterTheListIsComplete) {
    uint8_t error = 0xFF;
    const PCS_GetAPInfoRes res = decoded<PCS_GetAPInfoRes>(hexBytes(resPrefix(1).c_str()), &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(res.resCode, 0u);
    EXPECT_TRUE(res.groupedApInfos.empty());
    // Without groups apList() falls back to the plain list from field 4.
    const std::vector<CAPInfo> list = res.apList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ports, (std::vector<uint16_t>{80, 443}));
}

// The answer may end after field 4, but once field 5 is there, field 7 is expected too. Its
// two-byte length is then missing, which gives kShortU16, while resCode, read before the failure,
// keeps its 200.
TEST(PCS_GetAPInfoRes, AnswerEndingAfterField6IsAShortStringCount) {
    uint8_t error = 0;
    const PCS_GetAPInfoRes res = decoded<PCS_GetAPInfoRes>(hexBytes(resPrefix(2).c_str()), &error);
    EXPECT_EQ(error, Unpack::kShortU16);
    EXPECT_EQ(res.resCode, 200u);
    EXPECT_EQ(res.reserved4, "");
}

TEST(PCS_GetAPInfoRes, TailAfterTheServerExtentIsOptional) {
    // Five groups end right after the serverExtent map, six after localIpV6. Neither reaches the
    // grouped lists, so apList() still gives the single plain host.
    for (std::size_t parts : {5u, 6u}) {
        const std::string where = "parts " + std::to_string(parts);
        uint8_t error = 0xFF;
        const PCS_GetAPInfoRes res = decoded<PCS_GetAPInfoRes>(hexBytes(resPrefix(parts).c_str()), &error);
        EXPECT_EQ(error, 0) << where;
        EXPECT_EQ(res.traceId, "t") << where;
        EXPECT_EQ(res.serverExtent.at("k"), "v") << where;
        EXPECT_EQ(res.localIpV6, parts == 6 ? "::1" : "") << where;
        EXPECT_TRUE(res.groupedApInfos.empty()) << where;
        EXPECT_EQ(res.apList().size(), 1u) << where;
    }
}

TEST(PCS_GetAPInfoRes, HugeCountsOverAShortBodyStopEarly) {
    const char* const cases[] = {
        // Four billion hosts announced, none present.
        "01 00 00 00 | 02 00 00 00 | 03 00 | ff ff ff ff",
        // One host whose port count is four billion with two ports present.
        "01 00 00 00 | 02 00 00 00 | 03 00 | 01 00 00 00 | 01 00 61 | 00 00 00 00 | ff ff ff ff 50 00 51 00",
    };
    for (const char* c : cases) {
        uint8_t error = 0;
        const PCS_GetAPInfoRes res = decoded<PCS_GetAPInfoRes>(hexBytes(c), &error);
        EXPECT_NE(error, 0) << c;
        // A host that fails part way is not kept: in the second case its name "a" was read, but
        // the list stays empty. The loop has to stop at the first failed element instead of
        // running to the announced count.
        EXPECT_TRUE(res.apInfos.empty()) << c;
    }
}

}  // namespace
