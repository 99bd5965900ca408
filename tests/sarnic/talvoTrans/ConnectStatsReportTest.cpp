/*
 * Checks how connect results, counted in the fixture's loop, become HTTP GET requests once a
 * minute. Most tests start the collector and sender first and the statistics second, record
 * results through the loop, and then advance the test clock past the minute. What the collector
 * received is compared with the expected query values, and the log shows how many reports were
 * made. The last test uses the default collector name instead, to see what happens when no address
 * is ever found.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ReportFixture.h"
#include "common/Clock.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
using nimbra::test::advanceClock;
using nimbra::test::HttpCollector;
using nimbra::test::waitUntil;
using TalvoTrans::StatReportManager;

namespace {

// A single instance serves all tests, so these go through the loop to reach it and rely on the
// fixture to shut it down.
StatReportManager* stats() { return StatReportManager::getInstance(); }

// Compared as a list, so the order of the query keys is checked as well as their presence.
const std::vector<std::string> kKeys = {"act",      "time",        "appid",         "userId",   "version",
                                        "terminal", "connFailCnt", "connSuccCnt",   "minDelay", "maxDelay",
                                        "avgDelay", "connType",    "connApiFailCnt"};
std::vector<std::string> keysWithoutMinDelay() {
    std::vector<std::string> k = kKeys;
    // Index 8 is minDelay; inserting a key before it in kKeys means changing this number too.
    k.erase(k.begin() + 8);
    return k;
}

// Values are kept as text because they are compared with the query parameters as sent, so "07"
// would not pass for "7".
struct ExpectedRequest {
    const char* connType;
    const char* connFailCnt;
    const char* connSuccCnt;
    const char* minDelay;  // nullptr: left out
    const char* maxDelay;
    const char* avgDelay;
    const char* connApiFailCnt;
};

// The time parameter must lie within both bounds, inclusive. Passing 0 and UINT64_MAX leaves it
// unchecked.
void expectRequest(const HttpCollector::Request& r, const ExpectedRequest& e, const std::string& host,
                   uint64_t earliestSec, uint64_t latestSec) {
    // Not SCOPED_TRACE: on Windows its per-thread storage starts a watcher thread that
    // outlives the test and fails the teardown's thread check.
    const std::string where = std::string("connType ") + e.connType + ": " + r.target;
    EXPECT_EQ(r.method, "GET") << where;
    EXPECT_EQ(r.path, "/c.gif") << where;
    EXPECT_EQ(r.header("Host"), host) << where;
    EXPECT_EQ(r.keys(), e.minDelay ? kKeys : keysWithoutMinDelay()) << where;
    EXPECT_EQ(r.param("act"), "websarnicconnecteventstat") << where;
    // Text that holds no number reads as 0, which fails against a real lower bound.
    const uint64_t t = std::strtoull(r.param("time").c_str(), nullptr, 10);
    EXPECT_GE(t, earliestSec) << where;
    EXPECT_LE(t, latestSec) << where;
    EXPECT_EQ(r.param("appid"), "0") << where;
    EXPECT_EQ(r.param("userId"), "0") << where;
    EXPECT_EQ(r.param("version"), "4001") << where;
    EXPECT_EQ(r.param("terminal"), "3") << where;
    EXPECT_EQ(r.param("connFailCnt"), e.connFailCnt) << where;
    EXPECT_EQ(r.param("connSuccCnt"), e.connSuccCnt) << where;
    // A null pointer cannot be compared with a string; the key list above has already checked that
    // minDelay is absent.
    if (e.minDelay) {
        EXPECT_EQ(r.param("minDelay"), e.minDelay) << where;
    }
    EXPECT_EQ(r.param("maxDelay"), e.maxDelay) << where;
    EXPECT_EQ(r.param("avgDelay"), e.avgDelay) << where;
    EXPECT_EQ(r.param("connType"), e.connType) << where;
    EXPECT_EQ(r.param("connApiFailCnt"), e.connApiFailCnt) << where;
}

class ConnectStatsReport : public nimbra::test::ReportFixture {
protected:
    // Runs the recording inside the loop. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void record(uint16_t mode, bool keyExchange, bool success, uint64_t ms) {
        ASSERT_TRUE(loop->call([=] { stats()->recordConnectResult(mode, keyExchange, success, ms); }));
    }
    uint32_t lastReport() {
        return loop->get<uint32_t>([] { return stats()->lastReportSec(); });
    }
    // Moves past the minute and waits until the check has run.
    void nextMinute() {
        // Read before the clock moves: if the check ran first, its new value would be taken as the
        // old one and the wait would time out.
        const uint32_t before = lastReport();
        advanceClock(61s);
        ASSERT_TRUE(waitUntil([&] { return lastReport() != before; })) << "the report check did not run";
        // The sender's timer gets its turn after the check.
        ASSERT_TRUE(loop->timerChecks(2));
    }
};

// Mode 2 fills slots 1 (with key exchange) and 2 (without), mode 1 slots 3 and 4, and other modes
// slot 5. In slot 1 the delays 30 and 50 give min 30, max 50 and average 40; the failure's 0 must
// not count, or the minimum would be 0 and the average 26.
TEST_F(ConnectStatsReport, OneMinuteOfConnectsBecomesOneTextWithOneRequestPerSlotInSlotOrder) {
    startCollectorAndSender();
    startStatistics();
    record(2, true, true, 30);
    record(2, true, true, 50);
    record(2, true, false, 0);
    record(2, false, false, 0);
    record(2, false, false, 0);
    record(1, true, true, 7);
    record(9, false, false, 0);  // a mode of its own kind: the last slot
    // These three belong to no single connect: they show up as connApiFailCnt in both slots of
    // mode 2.
    ASSERT_TRUE(loop->call([] {
        for (int i = 0; i < 3; ++i) stats()->incTcpConnectApiFail();
    }));

    // Less than a minute since the first check: nothing yet.
    advanceClock(58s);
    // Lets the check run several times, so that the silence below means it chose not to report.
    ASSERT_TRUE(loop->timerChecks(3));
    EXPECT_EQ(collector.accepted(), 0);
    EXPECT_EQ(logCount("Report data, ret="), 0u);

    // Taken just before and just after the step that completes the minute (58 + 3 = 61 seconds),
    // to bracket the time each request carries.
    const uint64_t earliest = nimbra::now() / 1000;
    advanceClock(3s);
    ASSERT_TRUE(collector.waitRequests(4));
    const uint64_t latest = nimbra::now() / 1000;
    // Gives the sender further turns, so that an unwanted fifth request could still arrive before
    // the count.
    ASSERT_TRUE(loop->timerChecks(2));

    const std::vector<HttpCollector::Request> got = collector.requests();
    ASSERT_EQ(got.size(), 4u) << "the slot of mode 1 without key exchange had nothing to tell";
    const ExpectedRequest expected[] = {
        {"1", "1", "2", "30", "50", "40", "3"},
        {"2", "2", "0", nullptr, "0", "0", "3"},  // failures only: no minDelay, avgDelay 0
        {"3", "0", "1", "7", "7", "7", "0"},      // the second call-failure counter, never raised
        {"5", "1", "0", nullptr, "0", "0", "0"},
    };
    // The summed raw length of the four requests must equal the size in the single log line, which
    // shows that they were queued as one text.
    size_t bytes = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        expectRequest(got[i], expected[i], host, earliest, latest);
        EXPECT_EQ(got[i].connection, 1);
        bytes += got[i].rawLength;
    }
    // One text for the whole report.
    const std::vector<std::string> lines = logs.lines();
    size_t reports = 0;
    for (const std::string& l : lines) {
        if (l.find("Report data, ret=") == std::string::npos) continue;
        ++reports;
        EXPECT_NE(l.find("Report data, ret=" + std::to_string(bytes)), std::string::npos) << l;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_TRUE(collector.faults().empty());
}

// The first minute leaves one failure and one call failure. The second must show 0 for both and
// only its own delay of 12, and the third, with nothing recorded, must add neither a request nor a
// log line.
TEST_F(ConnectStatsReport, CountersStartAgainAfterEachReport) {
    startCollectorAndSender();
    startStatistics();
    record(2, true, false, 0);
    ASSERT_TRUE(loop->call([] { stats()->incTcpConnectApiFail(); }));
    nextMinute();
    ASSERT_TRUE(collector.waitRequests(1));

    record(2, true, true, 12);
    nextMinute();
    ASSERT_TRUE(collector.waitRequests(2));
    const HttpCollector::Request second = collector.requests().at(1);
    expectRequest(second, {"1", "0", "1", "12", "12", "12", "0"}, host, 0, UINT64_MAX);

    nextMinute();
    EXPECT_EQ(collector.requestCount(), 2u);
    EXPECT_EQ(logCount("Report data, ret="), 2u);
}

// nextMinute waits for the check itself, so the empty result comes from a check that ran and found
// nothing.
TEST_F(ConnectStatsReport, MinuteWithoutConnectsSendsNothingAndOpensNoConnection) {
    startCollectorAndSender();
    startStatistics();
    nextMinute();
    nextMinute();
    EXPECT_EQ(collector.accepted(), 0);
    EXPECT_EQ(logCount("Report data, ret="), 0u);
}

// The default collector is a placeholder that never resolves: reports pile up to the limit,
// nothing is ever connected, and a report that finds the queue full is dropped.
TEST_F(ConnectStatsReport, WithTheDefaultCollectorNothingIsConnectedAndAFullQueueDropsTheReport) {
    const std::string defaultHost = TalvoTrans::TalvoReportManager::collectorHost();
    EXPECT_EQ(defaultHost, "collector.invalid");
    EXPECT_EQ(TalvoTrans::TalvoReportManager::collectorPort(), 80);
    // Init succeeds before the name is resolved; the failed lookup shows only in the log line
    // awaited next.
    ASSERT_TRUE(initSender(defaultHost, TalvoTrans::TalvoReportManager::collectorPort()));
    ASSERT_TRUE(waitUntil([&] { return logs.contains("fail to get IP address from DominName: collector.invalid"); }));
    startStatistics();

    // The text is 18 bytes long, and queueing returns that size. Thirty texts fill the queue, and
    // the next one returns 0.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(queueText("GET / HTTP/1.1\r\n\r\n"), 18) << i;
    EXPECT_EQ(queueText("one too many"), 0);

    // One failure is enough to make a report, which then meets the full queue and is logged with
    // ret=0.
    record(2, true, false, 0);
    nextMinute();
    EXPECT_TRUE(logs.contains("Report data, ret=0"));
    advanceClock(6s);
    ASSERT_TRUE(loop->timerChecks(3));
    // Still 30 after more time and timer turns: the waiting texts are neither sent nor discarded
    // while there is no address.
    EXPECT_EQ(queued(), 30u);
    EXPECT_EQ(attempts(), 0u) << "connect attempts without an address";
    TransCommonV3::SocketAddress never;
    EXPECT_FALSE(sender()->remoteAddress(&never));
}

}  // namespace
