// The statistics report sender across a stop and a start of the transport: its connection to
// the collector ends with the transport, and the next start sends again, to the collector set
// at that time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sarnic/SarnicTrans.h"
#include "sarnic/SarnicTransIf.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "sarnic/talvoTrans/TalvoReportManager.h"
#include "support/HttpCollector.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
using namespace SarnicTrans;
using nimbra::test::HttpCollector;
namespace platform = nimbra::platform;

namespace {

// One run of the transport with one interface.
class TransportRun {
public:
    TransportRun() {
        SarnicConfig config;
        config.transMode = kModeTcp;
        m_started = globalInit(config);
        m_iface = createSarnicTrans();
    }
    ~TransportRun() { stop(); }
    void stop() {
        if (m_iface == nullptr) return;
        globalUnInit(kModeTcp, m_iface);
        delete m_iface;
        m_iface = nullptr;
    }
    bool started() const { return m_started; }

    // One refused connect, counted in the statistics; then a minute passes and its report goes
    // out.
    bool failOneConnectAndLetAMinutePass() {
        const uint32_t id =
            m_iface->connect("127.0.0.1", nimbra::test::closedPort(platform::Family::V4), kModeTcp, 1, 0);
        if (id == 0) return false;
        SarnicEvent e;
        const bool failed =
            nimbra::test::waitUntil([&] { return m_iface->waitEvent(&e, 10) && e.code == kEventConnectFailed; });
        if (!failed) return false;
        auto* stats = TalvoTrans::StatReportManager::getInstance();
        if (!nimbra::test::waitUntil([&] { return stats->lastReportSec() != 0; })) return false;
        nimbra::test::advanceClock(61s);
        return true;
    }

private:
    bool m_started = false;
    SarnicTransIf* m_iface = nullptr;
};

// The sender closed its connection only on a timer pass, and the loop that runs its timer had
// already ended: the collector's connection stayed open after the transport stopped.
TEST(ReportAcrossRestart, StopClosesTheCollectorConnectionAndTheNextStartReportsAgain) {
    HttpCollector collector;
    const uint16_t port = collector.start(platform::Family::V4);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(TalvoTrans::TalvoReportManager::setCollector("127.0.0.1", port));
    {
        TransportRun run;
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.failOneConnectAndLetAMinutePass());
        ASSERT_TRUE(collector.waitRequests(1, 10000ms));
        EXPECT_EQ(collector.open(), 1);
        run.stop();
        EXPECT_TRUE(collector.waitEndedByClient(1)) << "the report connection outlived the transport";
    }
    TransportRun again;
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(again.failOneConnectAndLetAMinutePass());
    ASSERT_TRUE(collector.waitRequests(2, 10000ms)) << "no report after the restart";
    const auto requests = collector.requests();
    EXPECT_EQ(requests[1].connection, 2);
    EXPECT_EQ(requests[1].param("connFailCnt"), "1");
    EXPECT_TRUE(collector.faults().empty());
}

// The sender was initialised once per process, so a collector set after the first start was
// never used; an IPv6 literal also went out unbracketed in the Host header.
TEST(ReportAcrossRestart, CollectorSetBetweenRunsIsUsedFromTheNextStartWithABracketedV6Host) {
    HttpCollector first;
    const uint16_t firstPort = first.start(platform::Family::V4);
    ASSERT_NE(firstPort, 0);
    ASSERT_TRUE(TalvoTrans::TalvoReportManager::setCollector("127.0.0.1", firstPort));
    {
        TransportRun run;
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.failOneConnectAndLetAMinutePass());
        ASSERT_TRUE(first.waitRequests(1, 10000ms));
    }
    HttpCollector second;
    const uint16_t secondPort = second.start(platform::Family::V6);
    ASSERT_NE(secondPort, 0);
    ASSERT_TRUE(TalvoTrans::TalvoReportManager::setCollector("::1", secondPort));
    TransportRun run;
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.failOneConnectAndLetAMinutePass());
    ASSERT_TRUE(second.waitRequests(1, 10000ms)) << "the new collector got nothing";
    EXPECT_EQ(second.requests()[0].header("Host"), "[::1]");
    EXPECT_TRUE(second.faults().empty());
    EXPECT_EQ(first.requestCount(), 1u);
}

}  // namespace
