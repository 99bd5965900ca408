// The AP link over the real connection service and transport, against the fleet's AP role:
// racing several APs, the losses that end the active connection, the last packet before a
// close, the LZ4 push stream, one-byte writes, and the pace of attempts against an endpoint
// that refuses every connect.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "APLinkTestSupport.h"
#include "fleet/Fleet.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "nimbra/internal/link/Lz4StreamDecoder.h"
#include "nimbra/internal/proto/PCS_APLogout.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

using fleet::ApConfig;
using fleet::FleetEvent;
using fleet::Misbehaviour;
using fleet::Push;
using fleet::PushKind;
using svc::APLinkImpl;

// Re-delivers the endpoint list from a thread of its own on every reload, as discovery does.
class RepeatingLBS : public LBSService {
public:
    // Destroying a std::thread that is still joinable ends the process.
    ~RepeatingLBS() override { join(); }
    void start(std::shared_ptr<LBSAdapter>, LBSServiceCallback* cb) override { callback = cb; }
    // The previous delivery is joined first, since assigning to a joinable std::thread ends the
    // process. That wait cannot block on the SDK thread, because the link's callback just posts
    // its work.
    void reload(bool) override {
        ++reloads;
        join();
        // The thread reads endpoints without a lock, so a test sets the list before a reload can
        // be due.
        m_thread = std::thread([this] { callback->onUpdateEndPoints(endpoints, {}, ""); });
    }
    // Once this returns, no delivery thread is left that could still call the link.
    void stop() override { join(); }
    // The joinable check lets stop, the destructor and a test's tear-down each call this, in
    // whatever order.
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<EndPoint> endpoints;
    LBSServiceCallback* callback = nullptr;
    std::atomic<int> reloads{0};

private:
    std::thread m_thread;
};

// Passes each call on to the real service and counts the connects, so that a test can check the
// pace of attempts from outside the link.
class CountingConnections : public ConnectionService {
public:
    explicit CountingConnections(ConnectionService& real) : m_real(real) {}
    void start(ConnectionCallback* cb) override { m_real.start(cb); }
    void stop() override { m_real.stop(); }
    uint64_t connect(const EndPoint& e) override {
        // Counted before the call is passed on, so an attempt that is refused at once counts too.
        ++connects;
        return m_real.connect(e);
    }
    void close(uint64_t id) override { m_real.close(id); }
    bool send(uint64_t id, const char* d, uint32_t n) override { return m_real.send(id, d, n); }
    // Atomic because the test thread reads it while the link is connecting on another thread.
    std::atomic<int> connects{0};

private:
    ConnectionService& m_real;
};

class APLinkEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dispatcher.start());
        Dispatcher::setCurrent(&m_dispatcher);
        setConnectionService(&m_counting);
        LBSService::setInstance(&m_lbs);
        m_link.setLBSAdapterFactory(&svc::makeLBSAdapter);
        m_link.setIpStackProbe([] { return 1; });
        onSdk([&] {
            m_link.addListener(&m_listener);
            m_link.start();
        });
    }
    void TearDown() override {
        onSdk([&] { m_link.stop(); });
        m_lbs.join();
        m_dispatcher.stop();
        if (m_fleet) m_fleet->stop();
        Dispatcher::setCurrent(nullptr);
        setConnectionService(nullptr);
        LBSService::setInstance(nullptr);
    }
    void onSdk(std::function<void()> job) { m_dispatcher.sync(Action{"test", std::move(job)}); }
    template <typename Pred> bool onSdkUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        return waitUntil(
            [&] {
                bool done = false;
                onSdk([&] { done = pred(); });
                return done;
            },
            limit);
    }
    static EndPoint at(uint16_t port) { return EndPoint{EndPoint::kTypeTcp, "127.0.0.1", port}; }
    // Starts a fleet with these APs and hands all of them to the link as one endpoint list.
    void startFleet(const std::vector<ApConfig>& aps) {
        fleet::FleetConfig cfg;
        cfg.ap = aps;
        m_fleet = std::make_unique<fleet::Fleet>(cfg);
        ASSERT_TRUE(m_fleet->start());
        std::vector<EndPoint> endpoints;
        for (uint16_t port : m_fleet->apPorts()) endpoints.push_back(at(port));
        m_lbs.endpoints = endpoints;
        m_link.onUpdateEndPoints(endpoints, {}, "");
    }
    // One AP, connected.
    void connectToOne(ApConfig ap = ApConfig()) {
        ASSERT_NO_FATAL_FAILURE(startFleet({ap}));
        ASSERT_TRUE(onSdkUntil([&] { return m_link.state() == LinkState::kConnected; }));
    }
    std::optional<FleetEvent> waitAp(const std::string& event, int server) {
        return m_fleet->waitEvent(
            [&](const FleetEvent& e) { return e.role == "ap" && e.event == event && e.server == server; });
    }
    // SDK thread.
    size_t lossesNow() const {
        return static_cast<size_t>(
            std::count(m_listener.transitions.begin(), m_listener.transitions.end(), "CONNECTED->CONNECTING"));
    }
    size_t losses() {
        size_t n = 0;
        onSdk([&] { n = lossesNow(); });
        return n;
    }
    std::vector<std::string> pushBodies() {
        std::vector<std::string> out;
        onSdk([&] {
            for (const RecordingListener::Recv& r : m_listener.recv)
                if (r.type == "PDLServiceMsgByUid2") out.push_back(r.body);
        });
        return out;
    }

    LogCapture m_log;
    // Members are destroyed in reverse order, so the link goes before the listener and the
    // services it points to, and the counting wrapper before the service it refers to.
    PortableDispatcher m_dispatcher{"SVC"};
    ConnectionServiceImpl m_service{1};
    CountingConnections m_counting{m_service};
    RepeatingLBS m_lbs;
    RecordingListener m_listener;
    svc::APLinkImpl m_link;
    std::unique_ptr<fleet::Fleet> m_fleet;
};

TEST_F(APLinkEndToEndTest, OfThreeRacingAPsTheOneThatAnswersWinsAndTheOthersGoBackToThePool) {
    ApConfig mute;
    mute.keyExchange = fleet::KeyExchange::Never;
    ASSERT_NO_FATAL_FAILURE(startFleet({mute, ApConfig(), mute}));
    for (int server = 0; server < 3; ++server)
        ASSERT_TRUE(waitAp("accept", server)) << "AP " << server << " was not raced";
    ASSERT_TRUE(onSdkUntil([&] { return m_link.state() == LinkState::kConnected; }));
    Linkage active;
    onSdk([&] { active = m_link.activeLinkage(); });
    EXPECT_EQ(active.port, m_fleet->apPorts()[1]);
    EXPECT_TRUE(waitAp("close", 0)) << "a losing attempt stays open";
    EXPECT_TRUE(waitAp("close", 2)) << "a losing attempt stays open";
    EXPECT_TRUE(onSdkUntil([&] { return m_link.poolSize(false) == 2 && m_link.connectingLinkages().empty(); }));
    EXPECT_TRUE(waitAp("ping", 1)) << "the winner gets the heartbeat";
    onSdk([&] {
        EXPECT_EQ(m_listener.transitions, (std::vector<std::string>{"STOPPED->CONNECTING", "CONNECTING->CONNECTED"}));
    });
}

struct LossCase {
    const char* name;
    std::function<void(fleet::Fleet&)> lose;
    // What the link's "onDisconnected" line gives as the reason.
    const char* reason;
    // Run about every half second while the loss is awaited: bytes already in flight when the AP
    // fell silent restart the transfer time-out on a slow machine, so time must keep moving.
    std::function<void()> meanwhile = nullptr;
    // Another reason that also counts, or null.
    const char* otherReason = nullptr;
};

// Runs on the fixture above, with one loss for each instance.
class APLinkLossTest : public APLinkEndToEndTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(APLinkLossTest, EachLossEndsTheActiveLinkOnceAndANewRoundConnectsFromThePool) {
    ASSERT_NO_FATAL_FAILURE(connectToOne());
    ASSERT_TRUE(waitAp("accept", 0));
    GetParam().lose(*m_fleet);
    // The loss and the new round can both be over before a poll sees CONNECTING: wait for the
    // transition instead.
    auto nudged = std::chrono::steady_clock::now();
    ASSERT_TRUE(onSdkUntil(
        [&] {
            if (GetParam().meanwhile && std::chrono::steady_clock::now() - nudged > 500ms) {
                GetParam().meanwhile();
                nudged = std::chrono::steady_clock::now();
            }
            return lossesNow() >= 1;
        },
        10000ms));
    const auto lineOf = [](const char* reason) {
        return std::string("] onDisconnected(reason:") + reason + ") | connId: ";
    };
    const std::string line = lineOf(GetParam().reason);
    const bool other = GetParam().otherReason != nullptr && m_log.contains(lineOf(GetParam().otherReason));
    std::string seen;
    for (const LogCapture::Line& l : m_log.matching("] onDisconnected(")) seen += "\n  " + l.text;
    EXPECT_TRUE(m_log.contains(line) || other) << "no line with " << line << "; lines:" << seen;
    // The endpoint went back to the pool and the next round connects to it again.
    ASSERT_TRUE(waitAp("accept", 0)) << "no new round";
    ASSERT_TRUE(onSdkUntil([&] { return m_link.state() == LinkState::kConnected; }));
    onSdk([&] {
        EXPECT_EQ(m_listener.transitions, (std::vector<std::string>{"STOPPED->CONNECTING", "CONNECTING->CONNECTED",
                                                                    "CONNECTED->CONNECTING", "CONNECTING->CONNECTED"}));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Losses, APLinkLossTest,
    ::testing::Values(
        LossCase{"Fin", [](fleet::Fleet& f) { f.misbehave(0, Misbehaviour::Close); }, "closed by the peer"},
        // Wine mostly reads the reset as an orderly close, but not always.
        LossCase{"Reset", [](fleet::Fleet& f) { f.misbehave(0, Misbehaviour::Reset); }, "reset by the peer", nullptr,
                 kResetReadsAsClose ? "closed by the peer" : nullptr},
        LossCase{"ShortFramedLength", [](fleet::Fleet& f) { f.misbehave(0, Misbehaviour::Length5); }, "framing error"},
        LossCase{"HugeFramedLength", [](fleet::Fleet& f) { f.misbehave(0, Misbehaviour::HugeLength); },
                 "framing error"},
        LossCase{"UnreadableMessage",
                 [](fleet::Fleet& f) {
                     f.sendRaw(0, frame(TransCommonV3::PCS_APLogoutRes::kUri, le32(0x00000100u) + "ab"));
                 },
                 "unreadable message"},
        LossCase{"SilenceUntilTheTransferTimeOut",
                 [](fleet::Fleet& f) {
                     f.misbehave(0, Misbehaviour::Silence);
                     ASSERT_TRUE(f.waitEvent("misbehave"));
                     advanceClock(std::chrono::seconds(50));
                 },
                 "transfer time-out", [] { advanceClock(std::chrono::seconds(50)); }}),
    [](const ::testing::TestParamInfo<LossCase>& p) { return std::string(p.param.name); });

// Fault: a forced log-out just before the close must reach the listeners before the loss.
TEST_F(APLinkEndToEndTest, AForcedLogoutJustBeforeTheCloseIsDeliveredFirst) {
    ASSERT_NO_FATAL_FAILURE(connectToOne());
    // 99 means that the message has not been seen. The check for 0 then fails both when it is
    // missing and when it comes after the loss.
    size_t lossesSeenAtForceOut = 99;
    onSdk([&] {
        // Runs on the SDK thread for each message, after it was recorded, so back() is the message
        // just received.
        m_listener.onEachRecv = [&] {
            if (m_listener.recv.back().type == "PCS_APForceOut") lossesSeenAtForceOut = lossesNow();
        };
    });
    // The message and the close follow each other at once, so the link may find both waiting when
    // it reads.
    m_fleet->forceOut(0);
    m_fleet->misbehave(0, Misbehaviour::Close);
    ASSERT_TRUE(onSdkUntil([&] { return lossesNow() == 1; }));
    onSdk([&] {
        EXPECT_EQ(lossesSeenAtForceOut, 0u);
        // The hook refers to a local of this test, while the listener lives until the fixture is
        // destroyed.
        m_listener.onEachRecv = nullptr;
    });
}

TEST_F(APLinkEndToEndTest, TheLz4PushStreamDecodesAcrossMoreThanAMebibyteAndTheRingWrap) {
    // The decoder is shared and used on the SDK thread, so it is set up there before the first
    // push can arrive.
    onSdk([] { svc::Lz4StreamDecoder::shared().create(); });
    ASSERT_NO_FATAL_FAILURE(connectToOne());
    // Sizes that differ, so that the blocks land at shifting ring offsets, with bodies that
    // repeat, so that they refer back into earlier blocks.
    std::vector<std::string> expected;
    size_t total = 0;
    bool wrapped = false;
    size_t lastPosition = 0;
    // Stops once 1,348,576 bytes have been pushed, which is 1 MiB and 300000 more.
    for (uint32_t i = 0; total < (1u << 20) + 300000; ++i) {
        Push push;
        push.kind = PushKind::Lz4;
        // Sizes begin with 700, 4799, 8898, 12997 and 2096. The number at the end makes each
        // round's body different, so a block decoded from the wrong place would show.
        push.body = fleet::patternBody(700 + (i * 4099) % 15000) + std::to_string(i);
        // One, two or three copies in turn. A repeat can refer back to the whole block before it.
        const uint32_t count = 1 + i % 3;
        m_fleet->push(0, push, 0, count);
        for (uint32_t c = 0; c < count; ++c) expected.push_back(push.body);
        total += push.body.size() * count;
        // Waiting for each round means its blocks are decoded before the position is read.
        ASSERT_TRUE(waitUntil([&] { return pushBodies().size() == expected.size(); })) << "round " << i;
        size_t position = 0;
        onSdk([&] { position = svc::Lz4StreamDecoder::shared().position(); });
        // The position grows with each block, so a smaller one means that writing went back to the
        // start of the ring.
        if (position < lastPosition) wrapped = true;
        lastPosition = position;
    }
    EXPECT_TRUE(wrapped);
    const std::vector<std::string> got = pushBodies();
    ASSERT_EQ(got.size(), expected.size());
    // Stops at the first difference, since later blocks refer to earlier ones and would differ as
    // well.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "push " << i;
    EXPECT_EQ(losses(), 0u);
}

TEST_F(APLinkEndToEndTest, APushWrittenOneByteAtATimeArrivesOnce) {
    ASSERT_NO_FATAL_FAILURE(connectToOne());
    Push push;
    push.body = std::string(300, 't') + "rickled";
    m_fleet->misbehave(0, Misbehaviour::OneByteWrites, 0, push);
    // A second push, written normally, shows that the link found the exact end of the trickled
    // one.
    Push after;
    after.body = "after";
    m_fleet->push(0, after);
    ASSERT_TRUE(waitUntil([&] { return pushBodies().size() >= 2; }));
    // Had the first push been delivered twice, its copy would stand where "after" is expected.
    EXPECT_EQ(pushBodies(), (std::vector<std::string>{push.body, "after"}));
    EXPECT_EQ(losses(), 0u);
}

TEST_F(APLinkEndToEndTest, AnEndpointThatRefusesEveryConnectIsRetriedAboutOncePerSecond) {
    // No AP is started: a port without a listener refuses the connect at once.
    m_lbs.endpoints = {at(closedPort(platform::Family::V4))};
    m_link.onUpdateEndPoints(m_lbs.endpoints, {}, "");
    ASSERT_TRUE(waitUntil([&] { return m_counting.connects.load() >= 1; }));
    for (int second = 0; second < 10; ++second) {
        // Read before the clock moves, so that a reload which comes at once is not missed.
        const int before = m_lbs.reloads.load();
        // Makes the pending reload due without a real wait of a second.
        advanceClock(std::chrono::milliseconds(1000));
        // Each second brings one reload and, from it, one more attempt; never a burst.
        ASSERT_TRUE(waitUntil([&] { return m_lbs.reloads.load() > before; }, 8000ms)) << "second " << second;
    }
    // The first attempt and ten reloads make eleven. Ten are enough here, because the last one may
    // still be on its way.
    EXPECT_TRUE(waitUntil([&] { return m_counting.connects.load() >= 10; }, 8000ms));
    // Leaves room for one attempt more than the eleven expected. A burst within a single second
    // would go over it.
    EXPECT_LE(m_counting.connects.load(), 12);
    EXPECT_LE(m_lbs.reloads.load(), 11);
}

}  // namespace
}  // namespace test
}  // namespace nimbra
