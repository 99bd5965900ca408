// The host side of the service facade: listener registration and its safety, raw sending and
// its refusals, the access point, and subscriptions as they reach the AP link.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/Unpack.h"
#include "nimbra/NimbraException.h"
#include "nimbra/UInt32tSet.h"
#include "nimbra/ZuPBrocastGroups.h"
#include "nimbra/internal/core/Logger.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"
#include "nimbra/internal/service/FakeAPLink.h"
#include "nimbra/internal/service/RecordingServiceListener.h"
#include "nimbra/internal/service/RkServiceImpl.h"
#include "support/FakeSession.h"
#include "support/LogCapture.h"
#include "support/SdkThread.h"
#include "support/WireBytes.h"

namespace nimbra {
namespace {

using namespace protocol::service;
using test::RecordingServiceListener;

// Runs the real facade on a real SDK thread between a fake session and a fake link. The link is
// declared before the service because its constructor installs it process-wide, and the service is
// destroyed ahead of the thread and the link.
class ServiceFacade : public ::testing::Test {
protected:
    void SetUp() override { beginSession(); }
    // Ends the SDK thread while the service still exists, so no queued job can run on a destroyed
    // facade.
    void TearDown() override { sdk.dispatcher().stop(); }

    // Moving from UNAVAILABLE to CONNECTING is what makes the facade register with the link. The
    // logged-in state is set afterwards on the fake session only, which is enough for pushes to be
    // let through.
    void beginSession() {
        sdk.run([&] {
            session.setState(NIMBRA_CONNECTING);
            service.onNimbraStateChanged(NIMBRA_UNAVAILABLE, NIMBRA_CONNECTING);
            session.setState(NIMBRA_LOGGED_IN);
        });
    }
    // The reverse step: the facade leaves the link and forgets its host listeners.
    void endSession() {
        sdk.run([&] {
            session.setState(NIMBRA_UNAVAILABLE);
            service.onNimbraStateChanged(NIMBRA_LOGGED_IN, NIMBRA_UNAVAILABLE);
        });
    }
    // Carries no props, so there is no CRC to check and the push is delivered whatever its body.
    void pushUid(const std::string& body) {
        PDLServiceMsgByUid2 push;
        push.svcType = 1;
        push.msg = body;
        sdk.run([&] { service.onRecv(PDLServiceMsgByUid2::kUri, &push); });
    }
    // A complete packet: length, uri, resCode 200, then the body.
    static std::string packet(uint32_t uri, const std::string& body) {
        // The 10 is the header: 4 bytes of length, 4 of uri and 2 of resCode, and the length field
        // counts itself. A body of "body bytes" therefore gives a packet of 20 bytes.
        return test::le32(static_cast<unsigned long>(10 + body.size())) + test::le32(uri) + test::le16(200) + body;
    }

    test::LogCapture logs;
    test::FakeSession session;
    test::FakeAPLink link;
    test::SdkThread sdk;
    svc::RkServiceImpl service;
};

// Covers both directions of the session change, and that a listener added in one session receives
// nothing in the next.
TEST_F(ServiceFacade, TheFacadeFollowsTheSessionOntoAndOffTheLink) {
    ASSERT_EQ(link.listeners().size(), 1u);
    // Cast first because the link stores the base pointer, which may differ from the address of
    // the service object itself.
    EXPECT_EQ(link.listeners()[0], static_cast<APLinkListener*>(&service));
    RecordingServiceListener before;
    service.addListener(&before);
    endSession();
    EXPECT_TRUE(link.listeners().empty());

    beginSession();
    RecordingServiceListener after;
    service.addListener(&after);
    pushUid("second session");
    EXPECT_EQ(before.size(), 0u);  // forgotten with the first session
    EXPECT_EQ(after.size(), 1u);
}

// Two pushes are sent. The first reaches both listeners and the second only the one still
// registered, hence 2 and 1; a duplicate registration would have made the first count 4.
TEST_F(ServiceFacade, AListenerAddedTwiceIsCalledOnceAndARemovedOneNotAtAll) {
    RecordingServiceListener a, b;
    service.addListener(&a);
    service.addListener(&a);
    service.addListener(&b);
    pushUid("one");
    service.removeListener(&b);
    pushUid("two");
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 1u);
}

TEST_F(ServiceFacade, WithoutASessionListenersAreRefusedWithTheNotReadyLine) {
    endSession();
    RecordingServiceListener a;
    for (const char* function : {"addListener", "removeListener"}) {
        logs.clear();
        if (std::string(function) == "addListener")
            service.addListener(&a);
        else
            service.removeListener(&a);
        const auto lines = logs.matching("Nimbra not ready!");
        ASSERT_EQ(lines.size(), 1u) << function;
        EXPECT_EQ(lines[0].level, log::kError);
        EXPECT_NE(lines[0].text.find("[ERROR]"), std::string::npos) << lines[0].text;
        EXPECT_NE(lines[0].text.find(function), std::string::npos) << lines[0].text;
    }
    sdk.run([&] { EXPECT_EQ(service.listenerCount(), 0u); });
}

// Listeners that throw, or that call back into a waiting operation (which throws on the SDK
// thread), are logged and the next listener still gets the push.
class ThrowingListener : public RecordingServiceListener {
public:
    explicit ThrowingListener(std::function<void()> act) : m_act(std::move(act)) {}

protected:
    void add(const Call& c) override {
        // Recorded before acting, so the call is counted even when the action throws.
        RecordingServiceListener::add(c);
        m_act();
    }

private:
    std::function<void()> m_act;
};

TEST_F(ServiceFacade, AFailingListenerDoesNotStopTheOthers) {
    RecordingServiceListener last;
    ThrowingListener throwsStd([] { throw std::runtime_error("host bug"); });
    ThrowingListener throwsInt([] { throw 42; });
    ZuPBrocastGroups groups(ZuPBrocastGroups::Group);
    groups.joinGroup(1, 2);
    ThrowingListener reenters([&] { service.subscribe(groups); });
    ThrowingListener reentersAdd([&] { service.addListener(&last); });
    for (RecordingServiceListener* l :
         {static_cast<RecordingServiceListener*>(&throwsStd), static_cast<RecordingServiceListener*>(&throwsInt),
          static_cast<RecordingServiceListener*>(&reenters), static_cast<RecordingServiceListener*>(&reentersAdd),
          &last}) {
        service.addListener(l);
    }
    pushUid("p");
    sdk.run([&] { service.onRecvRaw(5, "0123456789", 10); });
    for (RecordingServiceListener* l :
         {static_cast<RecordingServiceListener*>(&throwsStd), static_cast<RecordingServiceListener*>(&throwsInt),
          static_cast<RecordingServiceListener*>(&reenters), static_cast<RecordingServiceListener*>(&reentersAdd),
          &last}) {
        EXPECT_EQ(l->size(), 2u);
    }
    EXPECT_EQ(logs.matching("listener failed").size(), 8u);
    EXPECT_EQ(logs.matching("host bug").size(), 2u);
    EXPECT_TRUE(link.sent().empty());
}

// These operations wait for a job on the SDK thread, so called from that thread they would wait
// for themselves; they throw instead. The arguments are valid ones, so the thread is the only
// reason left for the exceptions.
TEST_F(ServiceFacade, WaitingOperationsThrowOnTheSdkThread) {
    ZuPBrocastGroups groups(ZuPBrocastGroups::AppID);
    UInt32tSet ids;
    ids.insert(1);
    groups.subscribeAppId(ids);
    const std::string bytes = packet(0x100, "x");
    RecordingServiceListener l;
    sdk.run([&] {
        EXPECT_THROW(service.subscribe(groups), NimbraException);
        EXPECT_THROW(service.unsubscribe(groups), NimbraException);
        EXPECT_THROW(service.addListener(&l), NimbraException);
        EXPECT_THROW(service.removeListener(&l), NimbraException);
        EXPECT_THROW(service.sendRawBin(bytes.data(), static_cast<uint32_t>(bytes.size()), 0x100, "t"),
                     NimbraException);
        // getApEndPoint never waits.
        EXPECT_NO_THROW(service.getApEndPoint());
    });
}

TEST_F(ServiceFacade, GetApEndPointFollowsTheActiveLinkage) {
    auto ap = [&] {
        IPEndPoint e = service.getApEndPoint();
        return e.address() + ":" + std::to_string(e.port());
    };
    EXPECT_EQ(ap(), ":0");
    Linkage active;
    active.ip = "127.0.0.1";
    active.port = 4321;
    active.connId = 7;
    sdk.run([&] {
        link.setActive(active);
        service.onAPLinkStateChanged(LinkState::kConnecting, LinkState::kConnected);
    });
    EXPECT_EQ(ap(), "127.0.0.1:4321");
    std::string token;
    sdk.run([&] {
        token = service.recorder().token();
        link.setActive(Linkage{});
        service.onAPLinkStateChanged(LinkState::kConnected, LinkState::kConnecting);
    });
    EXPECT_FALSE(token.empty());  // the broadcast record started with the connection
    EXPECT_EQ(ap(), ":0");
    active.ip = "::1";
    sdk.run([&] {
        link.setActive(active);
        service.onAPLinkStateChanged(LinkState::kConnecting, LinkState::kConnected);
    });
    EXPECT_EQ(service.getApEndPoint().type(), 1u);
    sdk.run([&] { EXPECT_NE(service.recorder().token(), token); });
}

// Only the packets whose header length equals the given length, and is at least the 10-byte
// header, reach the link. Each refused row breaks one of these rules and must leave exactly one
// error line and nothing queued.
TEST_F(ServiceFacade, SendRawBinSendsWholePacketsExactlyAsGiven) {
    const std::string good = packet(0x3456, "body bytes");
    std::string longer = good;
    // The good packet is 20 bytes long, so its lowest length byte becomes 21 and claims one byte
    // more than is given.
    longer[0] = static_cast<char>(good.size() + 1);
    std::string shortHeader = good;
    // All four length bytes are written, making the length 9, one less than the header itself.
    shortHeader[0] = 9;
    shortHeader[1] = shortHeader[2] = shortHeader[3] = 0;
    const struct {
        const char* name;
        const char* data;
        uint32_t length;
        bool sent;
    } cases[] = {
        {"a whole packet", good.data(), static_cast<uint32_t>(good.size()), true},
        {"a header-only packet", nullptr, 10, true},  // data filled below
        {"header length above the given one", longer.data(), static_cast<uint32_t>(longer.size()), false},
        {"header length below the header", shortHeader.data(), static_cast<uint32_t>(shortHeader.size()), false},
        {"given length below the header", good.data(), 9, false},
        {"given length below the packet's", good.data(), static_cast<uint32_t>(good.size() - 1), false},
        {"no bytes", nullptr, 0, false},
    };
    // Exactly 10 bytes, the smallest packet that is accepted.
    const std::string headerOnly = packet(0x3456, "");
    for (const auto& c : cases) {
        const char* data = c.data;
        if (std::string(c.name) == "a header-only packet") data = headerOnly.data();
        const std::size_t before = link.sentRaw().size();
        logs.clear();
        service.sendRawBin(data, c.length, 0x3456, "caller");
        const auto raw = link.sentRaw();
        if (c.sent) {
            ASSERT_EQ(raw.size(), before + 1) << c.name;
            // Built with an explicit length because the packet contains zero bytes, at which a
            // plain C string would end.
            EXPECT_EQ(raw.back().bytes, std::string(data, c.length)) << c.name;
            EXPECT_EQ(raw.back().uri, 0x3456u) << c.name;
            EXPECT_EQ(raw.back().callee, "caller") << c.name;
            // The uri is logged in two parts: for 0x3456 the upper byte 0x34 is 52 and the lower
            // byte 0x56 is 86.
            EXPECT_TRUE(logs.contains("uri(52|86)")) << c.name;
        } else {
            EXPECT_EQ(raw.size(), before) << c.name;
            const auto refused = logs.matching("refused");
            ASSERT_EQ(refused.size(), 1u) << c.name;
            EXPECT_EQ(refused[0].level, log::kError) << c.name;
        }
    }
}

// Fault: a packet the link did not queue (link down, or a full send queue) was logged without
// its callee, or not at all when the queue refused it.
TEST_F(ServiceFacade, ARawPacketTheLinkDidNotQueueIsLoggedOnceWithUriAndCallee) {
    const std::string bytes = packet(0x77, "x");
    const struct {
        const char* name;
        LinkState state;
        bool refuse;
    } cases[] = {
        {"link down", LinkState::kConnecting, false},
        {"send queue full", LinkState::kConnected, true},
    };
    for (const auto& c : cases) {
        sdk.run([&] {
            link.setState(c.state);
            link.setRefuseRaw(c.refuse);
        });
        logs.clear();
        service.sendRawBin(bytes.data(), static_cast<uint32_t>(bytes.size()), 0x77, "bookkeeper");
        EXPECT_TRUE(link.sentRaw().empty()) << c.name;
        const auto lines = logs.matching("send fail, uri:");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, log::kWarning) << c.name;
        EXPECT_NE(lines[0].text.find("| send fail, uri:119 len:11 callee:bookkeeper"), std::string::npos)
            << c.name << ": " << lines[0].text;
    }

    sdk.run([&] {
        link.setState(LinkState::kConnected);
        link.setRefuseRaw(false);
    });
    logs.clear();
    service.sendRawBin(bytes.data(), static_cast<uint32_t>(bytes.size()), 0x77, "bookkeeper");
    EXPECT_EQ(link.sentRaw().size(), 1u);
    EXPECT_FALSE(logs.contains("send fail"));

    endSession();
    logs.clear();
    service.sendRawBin(bytes.data(), static_cast<uint32_t>(bytes.size()), 0x77, "bookkeeper");
    EXPECT_TRUE(logs.contains("Nimbra not ready!"));
    EXPECT_FALSE(logs.contains("sendRawBin(callee"));
}

// Builds a set from a literal list, so a request can be written in one line.
UInt32tSet setOf(std::initializer_list<uint32_t> values) {
    UInt32tSet s;
    for (uint32_t v : values) s.insert(v);
    return s;
}

// Each request type becomes its message, with its uri and content, both ways.
TEST_F(ServiceFacade, SubscriptionsSendTheirMessages) {
    session.setUid(4242);
    UInt32tSet first = setOf({3, 1}), second = setOf({9}), other = setOf({5});
    ZuPBrocastGroups appIds(ZuPBrocastGroups::AppID);
    appIds.subscribeAppId(first);
    appIds.subscribeAppId(second);
    ZuPBrocastGroups groups(ZuPBrocastGroups::Group);
    groups.joinGroup(100, 1);  // group id first, then type
    groups.joinGroup(200, 2);
    ZuPBrocastGroups appGroups(ZuPBrocastGroups::AppGroup);
    appGroups.addAppGroup(1, 100, first);  // type first, then id
    appGroups.addAppGroup(1, 100, other);  // a repeated pair keeps its first set
    appGroups.addAppGroup(2, 300, second);

    const struct {
        const char* name;
        const ZuPBrocastGroups& request;
        uint32_t subUri, unsubUri;
        std::function<void(const std::string& body, const char* where)> check;
    } cases[] = {
        {"AppID", appIds, PSubServiceTypes::kUri, PUnsubServiceTypes::kUri,
         [](const std::string& body, const char* where) {
             auto m = test::decoded<PSubServiceTypes>(body);
             EXPECT_EQ(m.uid, 4242u) << where;
             EXPECT_EQ(m.appIds, (std::set<uint32_t>{1, 3})) << where;  // the first set only
         }},
        {"Group", groups, PJoinUserGroup::kUri, PLeaveUserGroup::kUri,
         [](const std::string& body, const char* where) {
             auto m = test::decoded<PJoinUserGroup>(body);
             EXPECT_EQ(m.uid, 4242u) << where;
             EXPECT_EQ(m.groups, (std::set<UserGroupIdType>{UserGroupIdType(1, 100), UserGroupIdType(2, 200)}))
                 << where;
             EXPECT_TRUE(m.extend.empty()) << where;
         }},
        {"AppGroup", appGroups, PSubServiceTypesV1::kUri, PUnsubServiceTypesV1::kUri,
         [](const std::string& body, const char* where) {
             auto m = test::decoded<PSubServiceTypesV1>(body);
             EXPECT_EQ(m.uid, 4242u) << where;
             ASSERT_EQ(m.groupApps.size(), 2u) << where;
             EXPECT_EQ(m.groupApps[UserGroupIdType(1, 100)], (std::set<uint32_t>{1, 3})) << where;
             EXPECT_EQ(m.groupApps[UserGroupIdType(2, 300)], (std::set<uint32_t>{9})) << where;
         }},
    };
    for (const auto& c : cases) {
        const std::size_t before = link.sent().size();
        const uint64_t expectedId = session.peekNextId();
        EXPECT_EQ(service.subscribe(c.request), expectedId) << c.name;
        EXPECT_EQ(service.unsubscribe(c.request), expectedId + 1) << c.name;
        const auto sent = link.sent();
        ASSERT_EQ(sent.size(), before + 2) << c.name;
        EXPECT_EQ(sent[before].uri, c.subUri) << c.name;
        EXPECT_EQ(sent[before + 1].uri, c.unsubUri) << c.name;
        c.check(sent[before].bytes, c.name);
        c.check(sent[before + 1].bytes, c.name);
    }
}

// Two ways to send nothing, told apart by the returned id. An empty request is turned away at once
// with 0 and uses up no id, while a filled one made in the wrong state still gets its id.
TEST_F(ServiceFacade, SubscriptionsThatSendNothing) {
    ZuPBrocastGroups empty(ZuPBrocastGroups::AppGroup);
    const uint64_t next = session.peekNextId();
    EXPECT_EQ(service.subscribe(empty), 0u);
    EXPECT_EQ(service.unsubscribe(empty), 0u);
    EXPECT_EQ(session.peekNextId(), next);  // no job ran

    ZuPBrocastGroups groups(ZuPBrocastGroups::Group);
    groups.joinGroup(1, 1);
    for (State state : {NIMBRA_CONNECTING, NIMBRA_UNAVAILABLE}) {
        session.setState(state);
        logs.clear();
        // A request id is taken whether or not anything is sent.
        const uint64_t id = session.peekNextId();
        EXPECT_EQ(service.subscribe(groups), id) << state;
        EXPECT_EQ(service.unsubscribe(groups), id + 1) << state;
        // Two calls are made per state, yet the line is expected once while connecting and not at
        // all without a session.
        EXPECT_EQ(logs.matching("It is NIMBRA_CONNECTING, return then").size(), state == NIMBRA_CONNECTING ? 1u : 0u);
    }
    EXPECT_TRUE(link.sent().empty());
}

// Sequence 4 directly after 1 leaves 2 and 3 outstanding, which is two misses. Unsubscribing must
// move them into the counters for the type before the key is dropped, or they would vanish from
// the record.
TEST_F(ServiceFacade, UnsubscribingFoldsTheOutstandingMisses) {
    ZuPBrocastGroups groups(ZuPBrocastGroups::Group);
    groups.joinGroup(1, 1);
    sdk.run([&] {
        service.recorder().receiveBroadcast(15012, "s", "1", "1", 1);
        service.recorder().receiveBroadcast(15012, "s", "1", "1", 4);
    });
    service.unsubscribe(groups);
    sdk.run([&] {
        EXPECT_EQ(service.recorder().counters(15012).miss, 2u);
        EXPECT_EQ(service.recorder().keyCount(), 0u);
    });
}

}  // namespace
}  // namespace nimbra
