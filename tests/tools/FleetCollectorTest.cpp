// The fleet's collector role against the project's report sender: reports arrive and become
// events, and the sender copes with a collector that closes after each answer or never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ReportLoop.h"
#include "common/DnsAnalysisThread.h"
#include "fleet/Fleet.h"
#include "sarnic/talvoTrans/SarnicStatStructs.h"
#include "sarnic/talvoTrans/TalvoReportManager.h"
#include "support/HttpCollector.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
using nimbra::fleet::FleetEvent;
using nimbra::test::HttpCollector;
using nimbra::test::waitUntil;
using TalvoTrans::TalvoReportManager;

namespace {

class FleetCollector : public ::testing::Test {
protected:
    void SetUp() override {
        nimbra::fleet::FleetConfig cfg;
        cfg.collector = true;
        fleet.reset(new nimbra::fleet::Fleet(cfg));
        ASSERT_TRUE(fleet->start());
        ASSERT_NE(fleet->collectorPort(), 0);
        bool ok = false;
        ASSERT_TRUE(loop->call([&] { ok = sender()->init(&loop->selector(), "127.0.0.1", fleet->collectorPort()); }));
        ASSERT_TRUE(ok);
        ASSERT_TRUE(waitUntil([] {
            TransCommonV3::SocketAddress a;
            return sender()->remoteAddress(&a);
        }));
    }
    void TearDown() override {
        loop->call([] { sender()->unInit(); });
        loop.reset();
        EXPECT_TRUE(waitUntil([] { return TransCommonV3::DnsAnalysisThread::getInstance()->joinIfIdle(); }));
        fleet.reset();
    }
    static TalvoReportManager* sender() { return TalvoReportManager::getInstance(); }
    int queue(const std::string& query) {
        return loop->get<int>([&] { return sender()->sendData(TalvoTrans::buildReportRequest(query, "127.0.0.1")); });
    }
    bool connected() {
        return loop->get<bool>([] { return sender()->hasConnection(); });
    }
    std::optional<FleetEvent> report(const std::string& needle) {
        return fleet->waitEvent(
            [&](const FleetEvent& e) { return e.event == "report" && e.text.find(needle) != std::string::npos; });
    }

    std::unique_ptr<nimbra::test::ReportLoop> loop{new nimbra::test::ReportLoop()};
    std::unique_ptr<nimbra::fleet::Fleet> fleet;
};

TEST_F(FleetCollector, EachReportBecomesAnEventWithItsTarget) {
    ASSERT_GT(queue("n=1&k=v"), 0);
    ASSERT_GT(queue("n=2"), 0);
    auto first = report("n=1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->role, "collector");
    EXPECT_NE(first->text.find("k=v"), std::string::npos);
    EXPECT_TRUE(report("n=2"));
    // Two reports but one accepted connection: the sender must reuse it.
    EXPECT_EQ(fleet->collector()->accepted(), 1);
    EXPECT_TRUE(fleet->collector()->faults().empty());
}

TEST_F(FleetCollector, ClosingAfterEachAnswerMakesTheNextReportConnectAgain) {
    fleet->collector()->setReply(HttpCollector::Reply::OkThenClose);
    ASSERT_GT(queue("n=1"), 0);
    ASSERT_TRUE(report("n=1"));
    // The second report has to wait until the sender has noticed the close, otherwise it could be
    // written to the dying connection and no new one would be counted.
    ASSERT_TRUE(waitUntil([&] { return !connected(); }));
    ASSERT_GT(queue("n=2"), 0);
    ASSERT_TRUE(report("n=2"));
    EXPECT_EQ(fleet->collector()->accepted(), 2);
}

TEST_F(FleetCollector, SilentCollectorStillRecordsAndTheSenderEndsTheConnection) {
    fleet->collector()->setReply(HttpCollector::Reply::Silent);
    ASSERT_GT(queue("n=1"), 0);
    ASSERT_TRUE(report("n=1"));
    // Moves the test clock and then has the loop run its timer checks, so the sender's timeout
    // passes without real waiting. The report was recorded beforehand, which shows that the event
    // does not depend on an answer being sent.
    nimbra::test::advanceClock(4s);
    ASSERT_TRUE(loop->timerChecks(3));
    EXPECT_TRUE(fleet->collector()->waitEndedByClient(1)) << "the sender kept a connection nobody answers";
}

}  // namespace
