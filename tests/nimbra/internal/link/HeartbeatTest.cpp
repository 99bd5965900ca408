// The heartbeat on its own, on the test clock: the round-trip window and its mean, the bound on
// pings never answered, and a stop that ends the ping chain.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/platform/Platform.h"
#include "nimbra/internal/link/Heartbeat.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "support/SdkThread.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

using svc::Heartbeat;
using TransCommonV3::PCS_APPing;
using TransCommonV3::PCS_APPong;

class ClockListener : public APLinkListener {
public:
    void onSyncServerTimestamp(uint64_t ts) override { serverTs.push_back(ts); }
    std::vector<uint64_t> serverTs;
};

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_listeners.insert(&m_listener);
        m_heartbeat = std::make_unique<Heartbeat>(
            [this](uint32_t uri, const TransCommonV3::Marshallable& message) {
                ASSERT_EQ(uri, PCS_APPing::kUri);
                m_pings.push_back(dynamic_cast<const PCS_APPing&>(message));
            },
            m_listeners);
        m_sdk.run([&] { m_heartbeat->start(Linkage{"pool-1", EndPoint::kTypeTcp, "10.1.2.3", 8000, 7}, "hb-1"); });
    }
    void TearDown() override {
        m_sdk.run([&] { m_heartbeat->stop(); });
    }
    // Every timed job due by then has run.
    void advance(std::chrono::milliseconds by) {
        advanceClock(std::chrono::duration_cast<std::chrono::microseconds>(by));
        m_sdk.run([] {});
        m_sdk.run([] {});
    }
    void pong(const std::string& context, uint32_t serverTs) {
        PCS_APPong p;
        p.context = context;
        p.serverTs = serverTs;
        m_sdk.run([&] { m_heartbeat->onPong(p); });
    }
    template <typename T> T read(T (Heartbeat::*observer)() const) {
        T value{};
        m_sdk.run([&] { value = ((*m_heartbeat).*observer)(); });
        return value;
    }

    ClockListener m_listener;
    std::set<APLinkListener*> m_listeners;
    std::vector<PCS_APPing> m_pings;  // SDK thread, read between runs
    std::unique_ptr<Heartbeat> m_heartbeat;
    // Stopped first: no timed job of the heartbeat runs once it is gone.
    SdkThread m_sdk;
};

TEST_F(HeartbeatTest, TheWindowKeepsTheLastFiveRoundTripsAndTheNextPingCarriesTheirMean) {
    ASSERT_EQ(m_pings.size(), 1u) << "the first ping goes at start";
    EXPECT_EQ(m_pings[0].apIp, platform::ipv4FromText("10.1.2.3"));
    // Six pings 15 s apart, all answered 1 s after the last: their round trips differ by 15 s.
    for (int i = 0; i < 5; ++i) advance(std::chrono::milliseconds(kHeartbeatMs));
    const std::vector<PCS_APPing> sent = m_pings;
    ASSERT_EQ(sent.size(), 6u);
    advance(1s);
    for (size_t i = 0; i < sent.size(); ++i) pong(sent[i].context, 100u + static_cast<uint32_t>(i));
    const std::vector<int64_t> window = read(&Heartbeat::rttWindow);
    ASSERT_EQ(window.size(), Heartbeat::kRttWindow);
    int64_t sum = 0;
    for (size_t k = 0; k < window.size(); ++k) {
        // The oldest kept is the second ping; a little real time comes on top.
        const int64_t moved = static_cast<int64_t>(4 - k) * kHeartbeatMs + 1000;
        EXPECT_GE(window[k], moved) << "sample " << k;
        EXPECT_LT(window[k], moved + 1000) << "sample " << k;
        sum += window[k];
    }
    EXPECT_EQ(read(&Heartbeat::meanRtt), static_cast<uint32_t>(sum / 5));
    EXPECT_EQ(m_listener.serverTs, (std::vector<uint64_t>{100, 101, 102, 103, 104, 105}));
    EXPECT_EQ(read(&Heartbeat::pendingPings), 0u);
    advance(std::chrono::milliseconds(kHeartbeatMs));
    EXPECT_EQ(m_pings.back().rtt, read(&Heartbeat::meanRtt));
}

// Fault: an AP that never answers made the table of pending pings grow without end, and the
// bound must drop the oldest, not the newest.
TEST_F(HeartbeatTest, PingsNeverAnsweredAreBoundedAndTheNewestStillMatch) {
    for (int i = 0; i < 20; ++i) advance(std::chrono::milliseconds(kHeartbeatMs));
    ASSERT_EQ(m_pings.size(), 21u);
    EXPECT_EQ(read(&Heartbeat::pendingPings), Heartbeat::kMaxPendingPings);
    pong(m_pings.front().context, 1);
    EXPECT_TRUE(read(&Heartbeat::rttWindow).empty()) << "the oldest ping was kept";
    pong(m_pings.back().context, 2);
    EXPECT_EQ(read(&Heartbeat::rttWindow).size(), 1u) << "the newest ping was dropped";
    EXPECT_EQ(m_listener.serverTs, std::vector<uint64_t>{2});
}

TEST_F(HeartbeatTest, AfterStopNoPingGoesAndNoPongMeasures) {
    advance(std::chrono::milliseconds(kHeartbeatMs));
    ASSERT_EQ(m_pings.size(), 2u);
    m_sdk.run([&] { m_heartbeat->stop(); });
    for (int i = 0; i < 3; ++i) advance(std::chrono::milliseconds(kHeartbeatMs));
    EXPECT_EQ(m_pings.size(), 2u) << "the chain of the stopped run went on";
    pong(m_pings.back().context, 3);
    EXPECT_TRUE(read(&Heartbeat::rttWindow).empty());
    EXPECT_TRUE(m_listener.serverTs.empty());
    // A new run pings at once, under its own token.
    m_sdk.run([&] { m_heartbeat->start(Linkage{"pool-2", EndPoint::kTypeTcp, "10.1.2.4", 8000, 8}, "hb-2"); });
    EXPECT_EQ(m_pings.size(), 3u);
    advance(std::chrono::milliseconds(kHeartbeatMs));
    EXPECT_EQ(m_pings.size(), 4u) << "one chain only";
}

}  // namespace
}  // namespace test
}  // namespace nimbra
