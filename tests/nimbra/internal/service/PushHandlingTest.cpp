// Downstream pushes from the AP link to the host's listeners: the CRC verdicts, what each kind
// delivers, what is counted for the broadcast record, and pushes with bad props.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "nimbra/internal/core/Logger.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/service/PushCrc.h"
#include "nimbra/internal/service/RkServiceImpl.h"
#include "nimbra/internal/service/FakeAPLink.h"
#include "nimbra/internal/service/RecordingServiceListener.h"
#include "support/FakeSession.h"
#include "support/LogCapture.h"
#include "support/SdkThread.h"

namespace nimbra {
namespace {

using namespace protocol::service;
using svc::crc32Of;
using test::RecordingServiceListener;
using Call = RecordingServiceListener::Call;

// Renders a CRC the way the props carry it, as decimal text: the body "123456789" gives
// "3421780262".
std::string crcText(const std::string& body) { return std::to_string(crc32Of(body.data(), body.size())); }

// Builds a by-user push, whose CRC text sits in props key 1. The uid and seq are fixed fillers
// that the expected calls never mention.
PDLServiceMsgByUid2 uidPush(uint16_t svcType, const std::string& body, std::map<uint32_t, std::string> props) {
    PDLServiceMsgByUid2 p;
    p.svcType = svcType;
    p.uid = 7;
    p.msg = body;
    p.seq = 9;
    p.props = std::move(props);
    return p;
}

// Builds a session push. Here the CRC text is in props key 5, key 4 holds the group id as decimal
// text and key 1 the sequence number, so props written for a by-user push do not fit.
PDLServiceMsgBySid sidPush(uint16_t serviceType, uint32_t sid, const std::string& body,
                           std::map<uint32_t, std::string> props) {
    PDLServiceMsgBySid p;
    p.serviceType = serviceType;
    p.sid = sid;
    p.msg = body;
    p.props = std::move(props);
    return p;
}

// Builds a user-group push with the same props keys as a session push. The group (3, 44) is not
// what the listener is given: the group rows below expect both delivered ids to be 0.
PDlUserGroupMsg groupPush(uint32_t serviceType, const std::string& body, std::map<uint32_t, std::string> props) {
    PDlUserGroupMsg p;
    p.group = UserGroupIdType(3, 44);
    p.serviceType = serviceType;
    p.msg = body;
    p.props = std::move(props);
    return p;
}

Call delivered(const char* kind, uint32_t sid, uint32_t gid, uint32_t type, const std::string& body) {
    Call c;
    c.kind = kind;
    c.sessionId = sid;
    c.userGroupId = gid;
    c.serviceType = type;
    c.bytes = body;
    return c;
}

// The declaration order of the members matters. The fake link installs itself as the process-wide
// link in its constructor, so it stands before the service, and members are destroyed in reverse,
// so the service goes before the SDK thread object and the link.
class PushHandling : public ::testing::Test {
protected:
    // The change to CONNECTING opens the session in the facade; being logged in is then set on the
    // fake session alone, without a second notification.
    void SetUp() override {
        sdk.run([&] {
            service.onNimbraStateChanged(NIMBRA_UNAVAILABLE, NIMBRA_CONNECTING);
            session.setState(NIMBRA_LOGGED_IN);
        });
        // Registered from the test thread, outside sdk.run, because addListener waits for the SDK
        // thread and throws when called on it. It also has to follow the session start, since
        // without a session it is refused.
        service.addListener(&listener);
    }
    void TearDown() override {
        // The SDK thread goes first: nothing may run on the facade once it is gone.
        sdk.dispatcher().stop();
    }

    // Feeds the message in where the link would, on the SDK thread. Callers inspect the listener
    // straight afterwards, so they depend on sdk.run returning only when the job is done.
    void push(uint32_t uri, TransCommonV3::Marshallable& message) {
        sdk.run([&] { service.onRecv(uri, &message); });
    }
    // Reads the counters on the SDK thread, where the service updates them. With the default type
    // 0 the CRC counts cover pushes of different service types: rows of type 100 and of type 15012
    // both show up there.
    svc::BroadcastRecorderBuilder::Counters broadcast(uint16_t type = 0) {
        svc::BroadcastRecorderBuilder::Counters c;
        sdk.run([&] { c = service.recorder().counters(type); });
        return c;
    }
    // First is the number of matching CRCs, second the number of mismatches.
    std::pair<uint32_t, uint32_t> upAndDown() {
        std::pair<uint32_t, uint32_t> r;
        sdk.run([&] { r = {service.recorder().upAndDownSucc(), service.recorder().upAndDownError()}; });
        return r;
    }

    test::LogCapture logs;
    test::FakeSession session;
    test::FakeAPLink link;
    test::SdkThread sdk;
    svc::RkServiceImpl service;
    RecordingServiceListener listener;
};

// One push of every by-user kind; the CRC counts go to the up-and-down group.
TEST_F(PushHandling, ByUserKindsCheckTheirCrcAndDeliver) {
    const std::string body = "payload";
    struct Case {
        const char* name;
        uint32_t uri;
        std::map<uint32_t, std::string> props;
        const char* kind;  // null: dropped
        uint32_t succ, error;
    } cases[] = {
        {"uid2, right crc", PDLServiceMsgByUid2::kUri, {{1, crcText(body)}, {2, "trace-1"}}, "uid", 1, 0},
        {"uidTL, right crc", PDLServiceMsgByUidTL::kUri, {{1, crcText(body)}}, "uid", 1, 0},
        {"rpc, right crc", PDLServiceMsgByRpc::kUri, {{1, crcText(body)}}, "rpc", 1, 0},
        {"uid2, wrong crc", PDLServiceMsgByUid2::kUri, {{1, "12345"}}, nullptr, 0, 1},
        {"rpc, wrong crc", PDLServiceMsgByRpc::kUri, {{1, "12345"}}, nullptr, 0, 1},
        {"uid2, crc + 2^32",
         PDLServiceMsgByUid2::kUri,
         {{1, std::to_string(crc32Of(body.data(), body.size()) + (1ull << 32))}},
         nullptr,
         0,
         1},
        {"uid2, crc not a number", PDLServiceMsgByUid2::kUri, {{1, "x"}}, nullptr, 0, 1},
        {"uid2, no crc key", PDLServiceMsgByUid2::kUri, {{2, "trace"}}, "uid", 0, 0},
        {"uid2, empty crc key", PDLServiceMsgByUid2::kUri, {{1, ""}}, "uid", 0, 0},
    };
    for (const Case& c : cases) {
        const std::size_t before = listener.size();
        const auto countsBefore = upAndDown();
        logs.clear();
        // The Uid2 layout serves all three uris; the link decodes each into its own class.
        std::unique_ptr<PDLServiceMsgByUid2> message;
        if (c.uri == PDLServiceMsgByUidTL::kUri)
            message.reset(new PDLServiceMsgByUidTL());
        else if (c.uri == PDLServiceMsgByRpc::kUri)
            message.reset(new PDLServiceMsgByRpc());
        else
            message.reset(new PDLServiceMsgByUid2());
        static_cast<PDLServiceMsgByUid2&>(*message) = uidPush(0x0102, body, c.props);
        push(c.uri, *message);

        const auto calls = listener.calls();
        if (c.kind != nullptr) {
            ASSERT_EQ(calls.size(), before + 1) << c.name;
            EXPECT_EQ(calls.back(), delivered(c.kind, 0, 0, 0x0102, body)) << c.name;
        } else {
            EXPECT_EQ(calls.size(), before) << c.name;
            const auto lines = logs.matching(" CRC no matching!");
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].level, log::kError) << c.name;
            EXPECT_NE(lines[0].text.find("_handleDLServiceMsgCrc"), std::string::npos) << c.name;
        }
        const auto counts = upAndDown();
        EXPECT_EQ(counts.first - countsBefore.first, c.succ) << c.name;
        EXPECT_EQ(counts.second - countsBefore.second, c.error) << c.name;
    }
    EXPECT_EQ(broadcast().crcSucc + broadcast().crcError, 0u);
}

// The CRC of no bytes is 0, so the text "0" is a match and is counted as one. That differs from an
// empty CRC text, which skips the check and counts nothing.
TEST_F(PushHandling, EmptyBodyWithCrcZeroIsDelivered) {
    auto message = uidPush(5, "", {{1, "0"}});
    push(PDLServiceMsgByUid2::kUri, message);
    ASSERT_EQ(listener.size(), 1u);
    EXPECT_EQ(listener.calls()[0], delivered("uid", 0, 0, 5, ""));
    EXPECT_EQ(upAndDown().first, 1u);
}

// Session and user-group pushes: the unchecked service types, the group id's low half, and
// the broadcast counts.
TEST_F(PushHandling, SessionAndGroupPushesCheckAndDeliver) {
    const std::string body = "group-body";
    const std::string good = crcText(body);
    struct Case {
        const char* name;
        bool userGroup;
        uint32_t serviceType;
        std::map<uint32_t, std::string> props;
        bool deliveredIt;
        uint32_t expectedType, expectedSid, expectedGid;
        uint32_t crcSucc, crcError;
    } cases[] = {
        {"sid, right crc", false, 100, {{1, "1"}, {2, "s"}, {3, "t"}, {4, "77"}, {5, good}}, true, 100, 9, 77, 1, 0},
        {"sid, wrong crc, type 100", false, 100, {{4, "77"}, {5, "1"}}, false, 0, 0, 0, 0, 1},
        {"sid, wrong crc, type 101", false, 101, {{4, "77"}, {5, "1"}}, true, 101, 9, 77, 0, 0},
        {"sid, wrong crc, type 102", false, 102, {{4, "77"}, {5, "1"}}, true, 102, 9, 77, 0, 0},
        {"sid, wrong crc, type 103", false, 103, {{4, "77"}, {5, "1"}}, true, 103, 9, 77, 0, 0},
        {"sid, wrong crc, type 104", false, 104, {{4, "77"}, {5, "1"}}, false, 0, 0, 0, 0, 1},
        {"sid, no group id", false, 100, {{5, good}}, true, 100, 9, 0, 1, 0},
        {"sid, group id above 32 bits", false, 100, {{4, std::to_string((1ull << 32) + 5)}}, true, 100, 9, 5, 0, 0},
        {"sid, group id not a number", false, 100, {{4, "g7"}}, true, 100, 9, 0, 0, 0},
        {"sid, no props", false, 100, {}, true, 100, 9, 0, 0, 0},
        {"group, right crc", true, 15012, {{5, good}}, true, 15012, 0, 0, 1, 0},
        {"group, wrong crc", true, 15012, {{5, "1"}}, false, 0, 0, 0, 0, 1},
        {"group, wrong crc, type 102", true, 102, {{5, "1"}}, true, 102, 0, 0, 0, 0},
        // The message's u32 type is read as a u16: 0x10066 is 102, and unchecked.
        {"group, huge type", true, 0x10066, {{5, "1"}}, true, 102, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::size_t before = listener.size();
        const auto countsBefore = broadcast();
        logs.clear();
        if (c.userGroup) {
            auto message = groupPush(c.serviceType, body, c.props);
            push(PDlUserGroupMsg::kUri, message);
        } else {
            auto message = sidPush(static_cast<uint16_t>(c.serviceType), 9, body, c.props);
            push(PDLServiceMsgBySid::kUri, message);
        }
        const auto calls = listener.calls();
        if (c.deliveredIt) {
            ASSERT_EQ(calls.size(), before + 1) << c.name;
            EXPECT_EQ(calls.back(), delivered("group", c.expectedSid, c.expectedGid, c.expectedType, body)) << c.name;
        } else {
            EXPECT_EQ(calls.size(), before) << c.name;
            const auto lines = logs.matching(" CRC no matching!");
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].text.find(c.userGroup ? "_handleUserGroupMsg" : "_handleDLServiceMsgBySid"),
                      std::string::npos)
                << c.name;
        }
        const auto counts = broadcast();
        EXPECT_EQ(counts.crcSucc - countsBefore.crcSucc, c.crcSucc) << c.name;
        EXPECT_EQ(counts.crcError - countsBefore.crcError, c.crcError) << c.name;
    }
    EXPECT_EQ(upAndDown(), std::make_pair(0u, 0u));
}

// After 1 and 2, the 5 leaves 3 and 4 outstanding. The late 3 counts as one disorder and fills its
// gap, so one miss, 4, remains. The user-group push does carry 4, but under another key, so it
// fills nothing and makes the key count 2. All five pushes are still delivered, late one included.
TEST_F(PushHandling, SequencedPushesReachTheBroadcastRecord) {
    for (const char* seq : {"1", "2", "5", "3"}) {
        auto message = sidPush(15013, 1, "b", {{1, seq}, {2, "svc"}, {3, "2"}, {4, "88"}});
        push(PDLServiceMsgBySid::kUri, message);
    }
    auto groupMessage = groupPush(15013, "b", {{1, "4"}, {2, "svc"}, {3, "2"}, {4, "99"}});
    push(PDlUserGroupMsg::kUri, groupMessage);
    EXPECT_EQ(broadcast(15013).disorder, 1u);
    sdk.run([&] {
        EXPECT_EQ(service.recorder().keyCount(), 2u);
        EXPECT_EQ(service.recorder().getBroadcastMissCount(true, 15013), 1u);
    });
    EXPECT_EQ(listener.size(), 5u);
}

TEST_F(PushHandling, NothingIsDeliveredWithoutASessionButRawPackets) {
    auto message = uidPush(1, "x", {});
    sdk.run([&] {
        // Only the fake session changes state; the facade is not told that the session ended, so
        // the listener stays registered and what is tested is the state check on each push.
        session.setState(NIMBRA_UNAVAILABLE);
        service.onRecv(PDLServiceMsgByUid2::kUri, &message);
        // Other uris (the session's own messages) are not pushes.
        session.setState(NIMBRA_LOGGED_IN);
        TransCommonV3::PCS_APLoginRes answer;
        service.onRecv(TransCommonV3::PCS_APLoginRes::kUri, &answer);
        session.setState(NIMBRA_UNAVAILABLE);
        // Raw packets skip that state check, which makes this the single call the listener
        // records.
        service.onRecvRaw(0x1234, "0123456789abc", 13);
    });
    ASSERT_EQ(listener.size(), 1u);
    Call raw;
    raw.kind = "raw";
    raw.uri = 0x1234;
    raw.bytes = "0123456789abc";
    EXPECT_EQ(listener.calls()[0], raw);
}

TEST_F(PushHandling, ABodyAtTheLargestPacketSizeIsDeliveredWhole) {
    // The link accepts packets up to 4 MiB; the body is what is left after the push's fields.
    const std::string body(0x400000 - 64, 'z');
    // The body is 4194304 - 64 = 4194240 bytes. The message goes straight to the service, so this
    // covers the CRC check and the copy to the listener, not the link's own size limit.
    auto message = uidPush(3, body, {{1, crcText(body)}});
    push(PDLServiceMsgByUid2::kUri, message);
    ASSERT_EQ(listener.size(), 1u);
    EXPECT_EQ(listener.calls()[0].bytes.size(), body.size());
    EXPECT_EQ(listener.calls()[0].bytes, body);
}

}  // namespace
}  // namespace nimbra
