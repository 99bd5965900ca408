// The service facade through the exported API only, against the fleet simulator's AP: every
// push kind reaching the host's listener, raw packets both ways, subscriptions as the AP reads
// them, the access point, and the establishment record.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fleet/Fleet.h"
#include "fleet/PushBuilder.h"
#include "nimbra/Svc.h"
#include "nimbra/UInt32tSet.h"
#include "nimbra/ZuPBrocastGroups.h"
#include "nimbra/internal/service/RecordingServiceListener.h"
#include "support/FakeSession.h"
#include "support/FixedTokenProvider.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using test::RecordingServiceListener;
using Call = RecordingServiceListener::Call;
using namespace std::chrono_literals;

constexpr uint64_t kUid = 4242;
// Distinctive text, so that the last test can search for it in everything handed to the host
// proxy.
constexpr const char* kTicket = "secret-ticket-5d1e";

class Provider : public test::FixedTokenProvider {
public:
    Provider() : FixedTokenProvider(kUid, kTicket, "account", "token-two-77aa") {}
};

// Login results are ignored here; initAndLogin polls the state instead.
class NullCompletion : public Completion {
public:
    void onComplete(uint64_t, const Code&) override {}
};

// Each test gets its own fleet with one access point on the loopback address. The login is left to
// the test body, since some tests need to look at the service before it or set a proxy first.
class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fleet::FleetConfig config;
        fleet::ApConfig ap;
        // Makes the AP send back packets whose uri it does not know, which is where the raw test
        // gets its incoming packets from.
        ap.echoUnknown = true;
        ap.compressMode = 1;  // the client prepares its LZ4 decoder at login
        config.ap.push_back(ap);
        m_fleet = std::make_unique<fleet::Fleet>(config);
        ASSERT_TRUE(m_fleet->start());
    }
    void TearDown() override {
        // Some tests shut the service down themselves, so this is done only if it is still up, and
        // before the fleet it is connected to goes away.
        if (svc::state() != NIMBRA_UNAVAILABLE) svc::deinit();
        m_fleet->stop();
    }

    uint16_t apPort() { return m_fleet->apPorts().at(0); }
    // Can be called again after deinit. The ASSERTs leave only this helper, not the calling test,
    // so after a failed login the test body still runs on.
    void initAndLogin() {
        SDKInitExParam param;
        param.apTestIP = "127.0.0.1";
        param.apTestPort = apPort();
        ASSERT_EQ(svc::initWithTest("e2eapp", "3.1.4", param), 1);
        // Between init and login, so that the proxy is in place before the connection whose record
        // it has to receive.
        if (m_proxy) svc::setTalvoEventProxy(m_proxy);
        svc::login(kUid, &m_provider, &m_completion);
        ASSERT_TRUE(test::waitUntil([] { return svc::state() == NIMBRA_LOGGED_IN; }, 10000ms));
    }
    // Waits for at least n calls. Tests that must rule out extra ones compare the exact size or
    // content afterwards.
    bool waitCalls(const RecordingServiceListener& l, std::size_t n) {
        return test::waitUntil([&] { return l.size() >= n; }, 10000ms);
    }

    std::unique_ptr<fleet::Fleet> m_fleet;
    Provider m_provider;
    NullCompletion m_completion;
    // Not owned; a test that sets it has to keep the proxy alive until after deinit.
    svc::TalvoEventProxy* m_proxy = nullptr;
};

Call expect(const char* kind, uint32_t sid, uint32_t gid, uint32_t type, const std::string& body) {
    Call c;
    c.kind = kind;
    c.sessionId = sid;
    c.userGroupId = gid;
    c.serviceType = type;
    c.bytes = body;
    return c;
}

// Twelve pushes go out and ten are expected. The two with a wrong CRC are followed by valid ones,
// so if either were delivered it would sit among the first ten calls and break the comparison by
// position.
TEST_F(ServiceEndToEnd, EveryPushKindReachesTheListenerWholeAndInOrder) {
    initAndLogin();
    RecordingServiceListener listener;
    svc::service()->addListener(&listener);
    svc::service()->addListener(&listener);  // once is enough

    using fleet::PushKind;
    struct Sent {
        // The inner kind matters for the wrapping kinds: a routed answer with ByRpc inside arrives
        // as an rpc call, while a routed or compressed ByUid arrives as an ordinary uid call.
        PushKind kind, inner;
        std::string body;
        uint16_t svcType;
        bool wrongCrc;
    };
    const std::string big = fleet::patternBody(16 * 1024);
    const Sent pushes[] = {
        {PushKind::ByUid, PushKind::ByUid, "by uid", 11, false},
        {PushKind::ByUidTL, PushKind::ByUid, "by uid TL", 12, false},
        {PushKind::ByRpc, PushKind::ByUid, "by rpc", 13, false},
        {PushKind::RouterRsp, PushKind::ByRpc, "routed rpc answer", 14, false},
        {PushKind::Router, PushKind::ByUid, "routed by uid", 15, false},
        {PushKind::BySid, PushKind::ByUid, "by session", 16, false},
        {PushKind::UserGroup, PushKind::ByUid, "by user group", 17, false},
        {PushKind::Lz4, PushKind::ByUid, "compressed by uid", 18, false},
        {PushKind::ByUid, PushKind::ByUid, "dropped: wrong crc", 19, true},
        {PushKind::BySid, PushKind::ByUid, "dropped too", 100, true},
        {PushKind::Unknown, PushKind::ByUid, "unknown uri", 20, false},
        {PushKind::ByUid, PushKind::ByUid, big, 21, false},
    };
    std::vector<Call> expected;
    for (const Sent& s : pushes) {
        fleet::Push p;
        p.kind = s.kind;
        p.inner = s.inner;
        p.body = s.body;
        p.svcType = s.svcType;
        p.wrongCrc = s.wrongCrc;
        p.sid = 7;
        // Above 32 bits on purpose: the session push delivers the low half, 9, while the
        // user-group push is expected with 0 for both ids.
        p.groupId = (1ull << 32) + 9;
        m_fleet->push(0, p);
        if (s.wrongCrc) continue;
        switch (s.kind) {
            case PushKind::ByRpc:
            case PushKind::RouterRsp: expected.push_back(expect("rpc", 0, 0, s.svcType, s.body)); break;
            case PushKind::BySid: expected.push_back(expect("group", 7, 9, s.svcType, s.body)); break;
            case PushKind::UserGroup: expected.push_back(expect("group", 0, 0, s.svcType, s.body)); break;
            // A uri the client does not know reaches the host as the whole frame, header included,
            // not just the body.
            case PushKind::Unknown: {
                Call raw;
                raw.kind = "raw";
                raw.uri = p.unknownUri;
                raw.bytes = fleet::frameOf(p.unknownUri, s.body);
                expected.push_back(raw);
                break;
            }
            // Covers the plain by-user push, its TL form, and the routed and compressed ones with
            // a by-user push inside.
            default: expected.push_back(expect("uid", 0, 0, s.svcType, s.body)); break;
        }
    }
    ASSERT_TRUE(waitCalls(listener, expected.size()));
    const auto calls = listener.calls();
    // Fatal, because the loop below indexes calls by the length of expected.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(calls[i], expected[i]) << "push " << i << " (" << calls[i].kind << ")";
    }
}

TEST_F(ServiceEndToEnd, RawPacketsGoOutIntactAndComeBackRaw) {
    initAndLogin();
    RecordingServiceListener listener;
    svc::service()->addListener(&listener);
    const uint32_t uri = 0x00AB1258;
    const std::string body = "host request \x01\x02\x00 end";
    const std::string packet = fleet::frameOf(uri, body);
    svc::service()->sendRawBin(packet.data(), static_cast<uint32_t>(packet.size()), uri, "e2e");
    auto arrived = m_fleet->waitEvent([&](const fleet::FleetEvent& e) { return e.event == "packet" && e.uri == uri; });
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(arrived->bytes, packet);
    // A packet whose header disagrees with its length never leaves.
    std::string bad = packet;
    // Changes the low byte of the little-endian length, so the header claims three bytes more than
    // are passed.
    bad[0] = static_cast<char>(packet.size() + 3);
    svc::service()->sendRawBin(bad.data(), static_cast<uint32_t>(bad.size()), uri, "e2e");

    ASSERT_TRUE(waitCalls(listener, 1));  // the AP's echo
    EXPECT_EQ(listener.calls()[0].kind, "raw");
    EXPECT_EQ(listener.calls()[0].bytes, packet);
    // Also serves as a fence. It is sent after the bad packet, so once its echo is back a bad
    // packet that had slipped out would have been seen by the AP too, and the count below would be
    // 3.
    svc::service()->sendRawBin(packet.data(), static_cast<uint32_t>(packet.size()), uri, "e2e");
    ASSERT_TRUE(waitCalls(listener, 2));
    std::size_t packets = 0;
    for (const auto& e : m_fleet->events()) packets += e.event == "packet" && e.uri == uri ? 1 : 0;
    EXPECT_EQ(packets, 2u);
}

// The expected texts show how requests are folded: ids come out sorted although 3 was inserted
// before 1, a second app id set adds nothing, and a repeated type and group pair keeps its first
// set. joinGroup takes the group id first, so joinGroup(100, 1) reads as "1:100".
TEST_F(ServiceEndToEnd, SubscriptionsReachTheApAsSent) {
    initAndLogin();
    UInt32tSet first, second, other;
    first.insert(3);
    first.insert(1);
    second.insert(9);
    other.insert(5);
    ZuPBrocastGroups appIds(ZuPBrocastGroups::AppID);
    appIds.subscribeAppId(first);
    appIds.subscribeAppId(second);
    ZuPBrocastGroups groups(ZuPBrocastGroups::Group);
    groups.joinGroup(100, 1);
    groups.joinGroup(200, 2);
    ZuPBrocastGroups appGroups(ZuPBrocastGroups::AppGroup);
    appGroups.addAppGroup(1, 100, first);
    appGroups.addAppGroup(1, 100, other);
    appGroups.addAppGroup(2, 300, second);
    const struct {
        const ZuPBrocastGroups& request;
        const char* subEvent;
        const char* unsubEvent;
        const char* text;
    } cases[] = {
        {appIds, "subscribe", "unsubscribe", "1,3"},
        {groups, "join", "leave", "1:100,2:200"},
        {appGroups, "subscribev1", "unsubscribev1", "1:100=1|3;2:300=9"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(svc::service()->subscribe(c.request), 0u) << c.subEvent;
        EXPECT_NE(svc::service()->unsubscribe(c.request), 0u) << c.subEvent;
        // Both events must carry the same text, so unsubscribing names exactly what was
        // subscribed.
        for (const char* name : {c.subEvent, c.unsubEvent}) {
            auto e = m_fleet->waitEvent(name);
            ASSERT_TRUE(e.has_value()) << name << ", case " << c.subEvent;
            EXPECT_EQ(e->uid, kUid) << c.subEvent;
            EXPECT_EQ(e->text, c.text) << c.subEvent;
        }
    }
    ZuPBrocastGroups empty(ZuPBrocastGroups::Group);
    // A request with no entries gives id 0, while the real ones above give a non-zero id.
    EXPECT_EQ(svc::service()->subscribe(empty), 0u);
}

TEST_F(ServiceEndToEnd, TheAccessPointFollowsTheLink) {
    EXPECT_TRUE(svc::service()->getApEndPoint().address().empty());
    initAndLogin();
    const IPEndPoint ap = svc::service()->getApEndPoint();
    EXPECT_EQ(ap.address(), "127.0.0.1");
    EXPECT_EQ(ap.port(), apPort());
    m_fleet->stop();  // the link drops and has nowhere to go
    // Polled, since the client notices the lost connection some time after the fleet has stopped.
    // TearDown stops the fleet once more, so stop() has to accept a second call.
    EXPECT_TRUE(test::waitUntil([] { return svc::service()->getApEndPoint().address().empty(); }, 10000ms));
}

// The listener from the first login is never removed by hand; deinit alone has to drop it. Waiting
// for the new listener's call first gives the push time to arrive, so a zero for the old one means
// something.
TEST_F(ServiceEndToEnd, ListenersAreForgottenWithTheSession) {
    initAndLogin();
    RecordingServiceListener before;
    svc::service()->addListener(&before);
    ASSERT_EQ(svc::deinit(), 0);
    initAndLogin();
    RecordingServiceListener after;
    svc::service()->addListener(&after);
    fleet::Push p;
    p.body = "after the new login";
    m_fleet->push(0, p);
    ASSERT_TRUE(waitCalls(after, 1));
    EXPECT_EQ(before.size(), 0u);
}

TEST_F(ServiceEndToEnd, TheEstablishmentRecordReachesTheHostProxyWithoutSecrets) {
    test::CapturingProxy proxy;
    m_proxy = &proxy;
    initAndLogin();
    ASSERT_TRUE(test::waitUntil([&] { return !proxy.events("qvtapfsucc").empty(); }, 10000ms));
    const auto success = proxy.events("qvtapfsucc")[0];
    EXPECT_EQ(success.field("appname"), "e2eapp");
    EXPECT_EQ(success.field("appv"), "3.1.4");
    EXPECT_EQ(success.field("connip"), "127.0.0.1");
    EXPECT_EQ(success.field("si"), "4");
    EXPECT_EQ(success.field("lbsrtt"), "0");  // a fixed test AP: no discovery in this start
    // Shut down here rather than in TearDown because the proxy is a local of this test and would
    // be gone by then. It also brings anything reported during shutdown into the search.
    svc::deinit();
    for (const auto& c : proxy.calls()) {
        for (const auto& f : c.fields) {
            // On a failure only the field's name is printed, not its value.
            EXPECT_EQ(f.second.find(kTicket), std::string::npos) << f.first;
            EXPECT_EQ(f.second.find("token-two-77aa"), std::string::npos) << f.first;
        }
    }
}

}  // namespace
}  // namespace nimbra
