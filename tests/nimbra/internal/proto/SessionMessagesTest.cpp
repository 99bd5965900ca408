// AP session messages byte for byte, with their optional groups present and absent.
#include <gtest/gtest.h>

#include <string>

#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "support/WireBytes.h"

using namespace TransCommonV3;
using nimbra::test::decoded;
using nimbra::test::expectWire;
using nimbra::test::hexBytes;
using nimbra::test::readThrows;

namespace {

// Fields 1-11 inside the versioned body (57 bytes), then fields 12-23.
const char* const kLoginAuthBody =
    "03 00 61 63 63 | 02 00 74 34 | 01 00 00 00 | 00 00 00 00 | 00 00 00 00 | 03 00 61 70 70 |"
    "02 00 63 69 | 03 00 31 2e 32 | 12 00 00 00 00 00 00 00 | 34 00 00 00 00 00 00 00 |"
    "04 00 34 33 32 31";
// Integers travel low byte first: 03 01 00 00 is appId 259 (0x0103), and 21 33 1b 08 is sdkVersion
// 136000289 (0x081b3321). A string is a two-byte count and its bytes, so the three 00 00 groups
// are string fields that fullLogin leaves empty.
const char* const kLoginTail =
    "03 01 00 00 | 08 07 06 05 04 03 02 01 | 01 | 02 00 74 6b | 02 00 74 32 |"
    "07 00 6c 6f 67 69 6e 2d 31 | 00 00 | 00 00 | 00 00 | 01 | 21 33 1b 08 | 05 00 00 00";

// Goes with kLoginAuthBody and kLoginTail, so a value changed here must be changed there too, and
// a longer string in the body also changes the 57 in the length prefix. The uid has eight
// different bytes, so a wrong byte order or width shows. The two zero words of the body are fields
// left at their defaults.
PCS_APLogin fullLogin() {
    PCS_APLogin login;
    login.strAccount = "acc";
    login.tokenStr4 = "t4";
    login.isMobile = 1;
    login.appName = "app";
    login.strCliInfo = "ci";
    login.version = "1.2";
    login.appKey = 0x12;
    login.terminalTypeLow = 0x34;
    login.pid = "4321";
    login.appId = 259;
    login.uid = 0x0102030405060708ull;
    login.callbackDone = true;
    login.ticket = "tk";
    login.tokenStr2 = "t2";
    login.traceId = "login-1";
    login.ext8 = 1;
    login.sdkVersion = 136000289;
    login.appFaction = 5;
    return login;
}

// The prefix 39 00 00 00 is 57, the size of kLoginAuthBody alone, so appId and everything after it
// lie outside the counted body. Checking decoded fields from both sides of that border shows that
// the reader goes on right behind it.
TEST(PCS_APLogin, VersionedBodyCoversFields1To11AndTheRestFollowsIt) {
    const std::string hex = std::string("39 00 00 00 |") + kLoginAuthBody + "|" + kLoginTail;
    expectWire(fullLogin(), hex.c_str());
    const PCS_APLogin back = decoded<PCS_APLogin>(hexBytes(hex.c_str()));
    EXPECT_EQ(back.pid, "4321");
    EXPECT_EQ(back.appId, 259u);
    EXPECT_EQ(back.traceId, "login-1");
    EXPECT_TRUE(back.callbackDone);
    EXPECT_EQ(back.appFaction, 5u);
}

// The body length 0x1e is 30 and stops after strCliInfo, so version, appKey and pid keep their
// defaults although the packet has more bytes. If the end of the body were ignored, the 03 01 of
// appId would be taken for the count of version.
TEST(PCS_APLogin, OptionalGroupsEndWithTheirOwnPart) {
    // Versioned body with fields 1-7 only, then fields 12-17 only: groups A-C and D-23 absent,
    // and the fields after the body are not taken for group A.
    const std::string bytes = hexBytes(
        "1e 00 00 00 | 03 00 61 63 63 | 02 00 74 34 | 01 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
        "03 00 61 70 70 | 02 00 63 69 |"
        "03 01 00 00 | 08 07 06 05 04 03 02 01 | 00 | 02 00 74 6b | 02 00 74 32 | 01 00 78");
    // Both start at values the checks reject, so the test passes only if decoding really sets
    // them.
    uint8_t error = 0xFF;
    std::size_t remaining = 1;
    const PCS_APLogin back = decoded<PCS_APLogin>(bytes, &error, &remaining);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(back.strCliInfo, "ci");
    EXPECT_EQ(back.version, "");
    EXPECT_EQ(back.appKey, 0u);
    EXPECT_EQ(back.pid, "");
    EXPECT_EQ(back.appId, 259u);
    EXPECT_FALSE(back.callbackDone);
    EXPECT_EQ(back.traceId, "x");
    EXPECT_EQ(back.extStr1, "");
    EXPECT_EQ(back.ext8, 0);
    EXPECT_EQ(back.sdkVersion, 0u);
}

TEST(PCS_APLogin, FieldsAfterTheBodyFollowTheUnpackRules) {
    // The body is whole; the tail ends inside uid. The short uid leaves the cursor in place, so
    // reading goes on and the last failure (the ticket's count) is what the reader holds.
    const std::string bytes =
        hexBytes((std::string("39 00 00 00 |") + kLoginAuthBody + "| 03 01 00 00 | 08 07").c_str());
    uint8_t error = 0;
    const PCS_APLogin back = decoded<PCS_APLogin>(bytes, &error);
    EXPECT_EQ(error, Unpack::kShortU16);
    EXPECT_EQ(back.uid, 0u);
    EXPECT_EQ(back.pid, "4321");
}

// The length 0x27 is 39: 4 for rescode, 3 for traceId, 6 for address and port, 1 for the compress
// mode, 5 for the IPv6 text and 20 for the map. The map is a four-byte entry count followed by key
// and value strings.
TEST(PCS_APLoginRes, FullyPopulated) {
    PCS_APLoginRes res;
    res.rescode = 200;
    res.traceId = "t";
    res.m_uClientIp = 0x0100007f;
    res.m_uClientPort = 8080;
    res.m_compressMode = 1;
    res.m_strClientIpV6 = "::1";
    res.extProps["KEY_FN_UID"] = "42";
    expectWire(res,
               "27 00 00 00 | c8 00 00 00 | 01 00 74 | 7f 00 00 01 | 90 1f | 01 | 03 00 3a 3a 31 |"
               "01 00 00 00 | 0a 00 4b 45 59 5f 46 4e 5f 55 49 44 | 02 00 34 32");
}

// One truncated or extended answer and what must be decoded from it. The name is printed with a
// failed check, since the cases share one loop.
struct LoginResCase {
    const char* name;
    const char* bytes;
    uint16_t port;
    uint8_t compress;
    std::size_t props;
};

// The body length decides which groups are present: 6 covers rescode and traceId, 12 adds address
// and port, 13 adds the compress mode. In the last case the known fields take 25 of the 27 bytes,
// and remaining must still be 0, so the two unknown bytes are skipped with the body.
TEST(PCS_APLoginRes, BodyEndingBeforeAnOptionalGroupKeepsItsDefaults) {
    const LoginResCase cases[] = {
        {"rescode and empty traceId only", "06 00 00 00 | c8 00 00 00 | 00 00", 0, 0, 0},
        {"up to the address group", "0c 00 00 00 | c8 00 00 00 | 00 00 | 7f 00 00 01 | 90 1f", 8080, 0, 0},
        {"up to the compress mode", "0d 00 00 00 | c8 00 00 00 | 00 00 | 7f 00 00 01 | 90 1f | 01", 8080, 1, 0},
        {"a newer peer's extra bytes",
         "1b 00 00 00 | c8 00 00 00 | 00 00 | 7f 00 00 01 | 90 1f | 01 | 00 00 | 01 00 00 00 01 00 6b 01 00 76 |"
         "ee ee",
         8080, 1, 1},
    };
    for (const auto& c : cases) {
        uint8_t error = 0xFF;
        std::size_t remaining = 1;
        const PCS_APLoginRes res = decoded<PCS_APLoginRes>(hexBytes(c.bytes), &error, &remaining);
        EXPECT_EQ(error, 0) << c.name;
        EXPECT_EQ(remaining, 0u) << c.name;
        EXPECT_EQ(res.rescode, 200u) << c.name;
        EXPECT_EQ(res.m_uClientPort, c.port) << c.name;
        EXPECT_EQ(res.m_compressMode, c.compress) << c.name;
        EXPECT_EQ(res.m_strClientIpV6, "") << c.name;
        EXPECT_EQ(res.extProps.size(), c.props) << c.name;
    }
    // The default differs from the 200 on the wire, so the rescode checks above cannot pass on a
    // field that was never read.
    EXPECT_EQ(PCS_APLoginRes().rescode, 300u);
}

// Unlike a missing optional group, a field that has begun must be complete. A body of 5 has
// rescode and half of the traceId count. A body of 10 has four bytes after traceId, enough to
// start the address group but not for its port, so it throws instead of leaving the port at 0.
TEST(PCS_APLoginRes, BodyEndingInsideAMandatoryFieldThrows) {
    EXPECT_EQ(readThrows<PCS_APLoginRes>(hexBytes("00 00 00 00")), "pop_uint32: not enough data");
    EXPECT_EQ(readThrows<PCS_APLoginRes>(hexBytes("05 00 00 00 | c8 00 00 00 | 00")), "pop_uint16: not enough data");
    // The address group is read as a whole.
    EXPECT_EQ(readThrows<PCS_APLoginRes>(hexBytes("0a 00 00 00 | c8 00 00 00 | 00 00 | 7f 00 00 01")),
              "pop_uint16: not enough data");
    // A body length beyond the packet.
    EXPECT_EQ(readThrows<PCS_APLoginRes>(hexBytes("40 00 00 00 | c8 00 00 00 | 00 00")), "VS: not enough data");
}

// In the forced logout the last four bytes are mandatory even though they are zero: with the body
// cut from 17 to 13 bytes, just before them, reading throws.
TEST(PCS_APLogout, RequestAnswerAndForcedLogout) {
    PCS_APLogout logout;
    logout.appId = 259;
    expectWire(logout, "05 00 00 00 | 03 01 00 00 | 00");
    PCS_APLogoutRes res;
    res.m_uAppID = 259;
    expectWire(res, "04 00 00 00 | 03 01 00 00");
    PCS_APForceOut out;
    out.appId = 259;
    out.desc = "bye";
    out.code = 7;
    expectWire(out, "11 00 00 00 | 03 01 00 00 | 03 00 62 79 65 | 07 00 00 00 | 00 00 00 00");
    EXPECT_EQ(readThrows<PCS_APForceOut>(hexBytes("0d 00 00 00 | 03 01 00 00 | 03 00 62 79 65 | 07 00 00 00")),
              "pop_uint32: not enough data");
}

// The context is marshalled by itself, without a length prefix, and then carried as a counted
// string, so its four bytes appear behind 04 00. A body of 6 ends right after that string, and rtt
// and sdkVersion then stay 0.
TEST(PCS_APPing, CarriesTheMarshalledContext) {
    APPingContext context;
    context.sendTs = 0x11223344;
    EXPECT_EQ(nimbra::test::toHex(nimbra::test::marshalled(context)), "44 33 22 11");
    PCS_APPing ping;
    ping.context = nimbra::test::marshalled(context);
    ping.rtt = 25;
    ping.sdkVersion = 136000289;
    ping.apIp = 0x0100007f;
    expectWire(ping, "16 00 00 00 | 04 00 44 33 22 11 | 19 00 00 00 | 00 | 00 | 00 00 | 21 33 1b 08 | 7f 00 00 01");
    const PCS_APPing contextOnly = decoded<PCS_APPing>(hexBytes("06 00 00 00 | 04 00 44 33 22 11"));
    EXPECT_EQ(contextOnly.rtt, 0u);
    EXPECT_EQ(contextOnly.sdkVersion, 0u);
}

// The ids are assigned as 2, 1 but written as 1, 2, so the bytes do not depend on insertion order.
// Bodies of 4 and 8 end exactly at a field border, which leaves the later fields at their
// defaults; ending inside the set throws.
TEST(PCS_APPong, FullAndWithOnlyTheSet) {
    PCS_APPong pong;
    pong.idSet = {2, 1};
    pong.serverTs = 1000;
    pong.context = hexBytes("44 33 22 11");
    expectWire(pong, "16 00 00 00 | 02 00 00 00 01 00 00 00 02 00 00 00 | e8 03 00 00 | 04 00 44 33 22 11");
    const PCS_APPong setOnly = decoded<PCS_APPong>(hexBytes("04 00 00 00 | 00 00 00 00"));
    EXPECT_EQ(setOnly.serverTs, 0u);
    EXPECT_EQ(setOnly.context, "");
    const PCS_APPong noContext = decoded<PCS_APPong>(hexBytes("08 00 00 00 | 00 00 00 00 | e8 03 00 00"));
    EXPECT_EQ(noContext.serverTs, 1000u);
    EXPECT_EQ(noContext.context, "");
    // A set count of four billion over a short body stops at the first missing element.
    EXPECT_EQ(readThrows<PCS_APPong>(hexBytes("08 00 00 00 | ff ff ff ff | 01 00 00 00")),
              "pop_uint32: not enough data");
}

}  // namespace
