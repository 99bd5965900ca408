// The AP link's heartbeat on the test clock: pings every 15 s, the round-trip window, the
// server clock, the delay report chain and the bounds on unanswered pings.
#include "APLinkTestSupport.h"
#include "common/Clock.h"
#include "nimbra/internal/proto/PCS_APPing.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

using svc::APLinkImpl;
using TransCommonV3::PCS_APPing;
using TransCommonV3::PCS_APPong;

class APLinkHeartbeatTest : public APLinkFixture {
protected:
    std::vector<PCS_APPing> pings() {
        std::vector<PCS_APPing> out;
        for (const auto& sent : m_service.sentWith(PCS_APPing::kUri)) {
            PCS_APPing ping;
            TransCommonV3::Unpack up(sent.packet.data() + 10, sent.packet.size() - 10);
            ping.unmarshal(up);
            out.push_back(ping);
        }
        return out;
    }
    void pong(const std::string& context, uint32_t serverTs) {
        PCS_APPong p;
        p.serverTs = serverTs;
        p.context = context;
        recv(packetOf(PCS_APPong::kUri, p));
    }
    uint32_t meanRtt() {
        uint32_t v = 0;
        onSdk([&] { v = m_link->meanRtt(); });
        return v;
    }
    std::vector<int64_t> window() {
        std::vector<int64_t> v;
        onSdk([&] { v = m_link->rttWindow(); });
        return v;
    }
};

TEST_F(APLinkHeartbeatTest, APingOnConnectAndEvery15Seconds) {
    connectOne("10.1.2.3");
    auto sent = pings();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sdkVersion, 136000289u);
    EXPECT_EQ(sent[0].apIp, platform::ipv4FromText("10.1.2.3"));
    EXPECT_EQ(sent[0].context.size(), 4u);
    advance(14s);
    EXPECT_EQ(pings().size(), 1u);
    advance(1100ms);
    EXPECT_EQ(pings().size(), 2u);
    advance(15s);
    EXPECT_EQ(pings().size(), 3u);
}

TEST_F(APLinkHeartbeatTest, SixPongsKeepTheLastFiveAndTheirIntegerMean) {
    connectOne();
    // No answers until six pings are out (the first delay report finds no sample and ends its
    // chain, so nothing clears the window meanwhile); then all six answers at once.
    for (int i = 0; i < 5; ++i) advance(15s);
    const std::vector<PCS_APPing> sent = pings();
    ASSERT_EQ(sent.size(), 6u);
    advance(1000ms);
    for (size_t i = 0; i < sent.size(); ++i) pong(sent[i].context, 1000u + static_cast<uint32_t>(i));
    const std::vector<int64_t> w = window();
    ASSERT_EQ(w.size(), 5u);
    int64_t sum = 0;
    for (size_t k = 0; k < w.size(); ++k) {
        // Ping k+1 went out (4 - k) * 15 s before the last, which was answered after 1 s; the
        // little real time the test took comes on top.
        const int64_t moved = static_cast<int64_t>(4 - k) * 15000 + 1000;
        EXPECT_GE(w[k], moved);
        EXPECT_LT(w[k], moved + 1000);
        sum += w[k];
    }
    EXPECT_EQ(meanRtt(), static_cast<uint32_t>(sum / 5));
    EXPECT_EQ(m_listener.serverTs, (std::vector<uint64_t>{1000, 1001, 1002, 1003, 1004, 1005}));
    // The next ping carries the mean.
    advance(15s);
    EXPECT_EQ(pings().back().rtt, meanRtt());
}

TEST_F(APLinkHeartbeatTest, AnUnmatchedPongIsDeliveredButMeasuresNothing) {
    connectOne();
    pong(std::string("\x01\x02\x03\x04", 4), 5);
    EXPECT_TRUE(window().empty());
    EXPECT_EQ(meanRtt(), 0u);
    EXPECT_TRUE(m_listener.serverTs.empty());
    ASSERT_EQ(m_listener.recv.size(), 1u);
    EXPECT_EQ(m_listener.recv[0].type, "PCS_APPong");
}

TEST_F(APLinkHeartbeatTest, TheDelayReportComesAt15SecondsThenEvery60WhileSamplesArrive) {
    connectOne();
    pong(pings().back().context, 1);
    advance(15100ms);
    EXPECT_EQ(m_log.matching("_reportHeartBeatDelay").size(), 1u);
    EXPECT_TRUE(window().empty());
    // Answer each ping, so that samples are there when the next report is due.
    for (int i = 0; i < 4; ++i) {
        pong(pings().back().context, 1);
        advance(15s);
    }
    EXPECT_EQ(m_log.matching("_reportHeartBeatDelay").size(), 2u);
    // Without samples the chain ends.
    advance(60s);
    advance(60s);
    EXPECT_EQ(m_log.matching("_reportHeartBeatDelay").size(), 2u);
}

TEST_F(APLinkHeartbeatTest, AStaleGenerationsTimerStops) {
    connectOne();
    m_link->onDisconnected(m_active, DisconnectReason::kPeerClosed);
    settle();
    m_active = m_service.ids.back();
    m_link->onConnected(m_active);
    settle();
    const size_t before = pings().size();
    advance(15100ms);
    // One chain: the earlier generation's timer found its token stale.
    EXPECT_EQ(pings().size(), before + 1);
    EXPECT_TRUE(m_log.contains("act do not match"));
}

// Fault: unanswered pings were kept for the life of the connection.
TEST_F(APLinkHeartbeatTest, UnansweredPingsDoNotPileUpOverADay) {
    connectOne();
    const int pingsPerDay = 24 * 3600 / 15;
    for (int i = 0; i < pingsPerDay; ++i) advance(15s);
    EXPECT_GE(pings().size(), static_cast<size_t>(pingsPerDay));
    size_t pending = 0;
    onSdk([&] { pending = m_link->pendingPings(); });
    EXPECT_LE(pending, APLinkImpl::kMaxPendingPings);
    // The newest is still matched.
    pong(pings().back().context, 9);
    EXPECT_EQ(window().size(), 1u);
}

// Fault: the round-trip time was taken from the wall clock.
TEST_F(APLinkHeartbeatTest, AWallClockStepBackwardsGivesNoNegativeOrHugeRtt) {
    connectOne();
    const std::string context = pings().back().context;
    clock::stepWallForTest(-3600ll * 1000 * 1000);
    advance(200ms);
    pong(context, 1);
    const std::vector<int64_t> w = window();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_GE(w[0], 200);
    EXPECT_LT(w[0], 5000);
    EXPECT_LT(meanRtt(), 5000u);
}

TEST_F(APLinkHeartbeatTest, HeartbeatTokensAndPoolTagsNeverRepeat) {
    connectOne();
    for (int i = 0; i < 3; ++i) {
        const size_t before = m_service.ids.size();
        m_link->onDisconnected(m_active, DisconnectReason::kPeerClosed);
        settle();
        m_active = nextAttempt(before);
        m_link->onConnected(m_active);
        settle();
    }
    std::set<std::string> tokens;
    for (const auto& line : m_log.matching("_makeHeartBeat(act:")) {
        const size_t at = line.text.find("act:");
        tokens.insert(line.text.substr(at, line.text.find_first_of(",)", at) - at));
    }
    EXPECT_EQ(tokens.size(), 4u);
}

}  // namespace
}  // namespace test
}  // namespace nimbra
