// The AP link over the real connection service and transport, against loopback peers that play
// the AP: racing, the losses that end the active connection, the last packet before a close,
// and the pace of attempts against an AP that refuses every connect.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "APLinkTestSupport.h"
#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "nimbra/internal/proto/PCS_APLogout.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

using svc::APLinkImpl;

std::string keyExchangeAnswer() { return frame(13060, std::string("\x03\x00key", 5)); }

// Re-delivers the endpoint list from a thread of its own on every reload, as discovery does.
class RepeatingLBS : public LBSService {
public:
    ~RepeatingLBS() override { join(); }
    void start(std::shared_ptr<LBSAdapter>, LBSServiceCallback* cb) override { callback = cb; }
    void reload(bool) override {
        ++reloads;
        join();
        m_thread = std::thread([this] { callback->onUpdateEndPoints(endpoints, {}, ""); });
    }
    void stop() override { join(); }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<EndPoint> endpoints;
    LBSServiceCallback* callback = nullptr;
    std::atomic<int> reloads{0};

private:
    std::thread m_thread;
};

class CountingConnections : public ConnectionService {
public:
    explicit CountingConnections(ConnectionService& real) : m_real(real) {}
    void start(ConnectionCallback* cb) override { m_real.start(cb); }
    void stop() override { m_real.stop(); }
    uint64_t connect(const EndPoint& e) override {
        ++connects;
        return m_real.connect(e);
    }
    void close(uint64_t id) override { m_real.close(id); }
    bool send(uint64_t id, const char* d, uint32_t n) override { return m_real.send(id, d, n); }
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
        Dispatcher::setCurrent(nullptr);
        setConnectionService(nullptr);
        LBSService::setInstance(nullptr);
    }
    void onSdk(std::function<void()> job) { m_dispatcher.sync(Action{"test", std::move(job)}); }
    template <typename Pred>
    bool onSdkUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        return waitUntil([&] {
            bool done = false;
            onSdk([&] { done = pred(); });
            return done;
        }, limit);
    }
    EndPoint at(uint16_t port) { return EndPoint{EndPoint::kTypeTcp, "127.0.0.1", port}; }
    // One peer, connected and answered.
    void connectTo(LoopbackPeer& peer) {
        const uint16_t port = peer.listen(platform::Family::V4);
        m_lbs.endpoints = {at(port)};
        m_link.onUpdateEndPoints(m_lbs.endpoints, {}, "");
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.sendAll(keyExchangeAnswer()));
        ASSERT_TRUE(onSdkUntil([&] { return m_link.state() == APLinkImpl::CONNECTED; }));
    }
    size_t losses() {
        size_t n = 0;
        onSdk([&] { n = static_cast<size_t>(std::count(m_listener.transitions.begin(), m_listener.transitions.end(), "CONNECTED->CONNECTING")); });
        return n;
    }

    PortableDispatcher m_dispatcher{"SVC"};
    ConnectionServiceImpl m_service{1};
    CountingConnections m_counting{m_service};
    RepeatingLBS m_lbs;
    RecordingListener m_listener;
    svc::APLinkImpl m_link;
};

TEST_F(APLinkEndToEndTest, TheFirstToAnswerWinsAndTheOtherIsClosed) {
    LoopbackPeer slow, fast;
    const uint16_t slowPort = slow.listen(platform::Family::V4);
    const uint16_t fastPort = fast.listen(platform::Family::V4);
    m_link.onUpdateEndPoints({at(slowPort), at(fastPort)}, {}, "");
    ASSERT_TRUE(slow.accept());
    ASSERT_TRUE(fast.accept());
    ASSERT_TRUE(fast.sendAll(keyExchangeAnswer()));
    ASSERT_TRUE(onSdkUntil([&] { return m_link.state() == APLinkImpl::CONNECTED; }));
    Linkage active;
    onSdk([&] { active = m_link.activeLinkage(); });
    EXPECT_EQ(active.port, fastPort);
    EXPECT_TRUE(slow.waitClosed()) << "the losing attempt stays open";
    // The winner gets the first ping.
    std::string ping;
    ASSERT_TRUE(fast.recvExact(10, &ping));
    EXPECT_EQ(static_cast<unsigned char>(ping[4]), 0x04);
    onSdk([&] {
        EXPECT_EQ(m_listener.transitions, (std::vector<std::string>{"STOPPED->CONNECTING", "CONNECTING->CONNECTED"}));
    });
}

struct LossCase {
    const char* name;
    std::function<void(LoopbackPeer&)> lose;
};

class APLinkLossTest : public APLinkEndToEndTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(APLinkLossTest, EachLossEndsTheActiveLinkOnceAndRaisesANewRound) {
    LoopbackPeer peer;
    connectTo(peer);
    const int connectsBefore = m_counting.connects.load();
    GetParam().lose(peer);
    ASSERT_TRUE(onSdkUntil([&] { return m_link.state() == APLinkImpl::CONNECTING; }, 10000ms));
    // The endpoint went back to the pool and is tried again.
    EXPECT_TRUE(waitUntil([&] { return m_counting.connects.load() > connectsBefore; }));
    std::this_thread::sleep_for(scaled(300ms));  // room for a duplicate event (not an ordering sleep)
    EXPECT_EQ(losses(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, APLinkLossTest,
    ::testing::Values(
        LossCase{"Fin", [](LoopbackPeer& p) { p.close(); }},
        LossCase{"FramingError", [](LoopbackPeer& p) { p.sendAll(le32(4) + le32(1) + le16(200) + "junkjunk"); }},
        LossCase{"UnreadableMessage",
                 [](LoopbackPeer& p) { p.sendAll(frame(TransCommonV3::PCS_APLogoutRes::kUri, le32(0x00000100u) + "ab")); }},
        LossCase{"Silence", [](LoopbackPeer&) { advanceClock(std::chrono::seconds(50)); }}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// Fault: a forced log-out just before the close must reach the listeners before the loss.
TEST_F(APLinkEndToEndTest, AForcedLogoutJustBeforeTheCloseIsDeliveredFirst) {
    LoopbackPeer peer;
    connectTo(peer);
    size_t lossesSeenAtForceOut = 99;
    onSdk([&] {
        m_listener.onEachRecv = [&] {
            if (m_listener.recv.back().type == "PCS_APForceOut")
                lossesSeenAtForceOut = static_cast<size_t>(std::count(m_listener.transitions.begin(), m_listener.transitions.end(), "CONNECTED->CONNECTING"));
        };
    });
    ASSERT_TRUE(peer.sendAll(packetOf(TransCommonV3::PCS_APForceOut::kUri, TransCommonV3::PCS_APForceOut())));
    peer.close();
    ASSERT_TRUE(onSdkUntil([&] { return m_link.state() == APLinkImpl::CONNECTING; }));
    onSdk([&] {
        EXPECT_EQ(lossesSeenAtForceOut, 0u);
        m_listener.onEachRecv = nullptr;
    });
}

TEST_F(APLinkEndToEndTest, AnAPThatRefusesEveryConnectIsRetriedAboutOncePerSecond) {
    m_lbs.endpoints = {at(closedPort(platform::Family::V4))};
    m_link.onUpdateEndPoints(m_lbs.endpoints, {}, "");
    ASSERT_TRUE(waitUntil([&] { return m_counting.connects.load() >= 1; }));
    for (int second = 0; second < 10; ++second) {
        const int before = m_lbs.reloads.load();
        advanceClock(std::chrono::milliseconds(1000));
        // Each second brings one reload and, from it, one more attempt; never a burst.
        ASSERT_TRUE(waitUntil([&] { return m_lbs.reloads.load() > before; }, 8000ms)) << "second " << second;
    }
    EXPECT_TRUE(waitUntil([&] { return m_counting.connects.load() >= 10; }, 8000ms));
    EXPECT_LE(m_counting.connects.load(), 12);
    EXPECT_LE(m_lbs.reloads.load(), 11);
}

}  // namespace
}  // namespace test
}  // namespace nimbra
