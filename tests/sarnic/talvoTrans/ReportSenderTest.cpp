#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ReportFixture.h"
#include "common/DnsAnalysisThread.h"
#include "sarnic/talvoTrans/SarnicStatStructs.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
namespace platform = nimbra::platform;
using nimbra::test::advanceClock;
using nimbra::test::HttpCollector;
using nimbra::test::waitUntil;
using TalvoTrans::TalvoReportManager;
using TransCommonV3::DnsAnalysisThread;

namespace {

class ReportSender : public nimbra::test::ReportFixture {
protected:
    std::string request(const std::string& query) { return TalvoTrans::buildReportRequest(query, host); }
    // Waits until the sender has made `n` attempts and holds no connection.
    bool attemptsSettle(uint32_t n) {
        return waitUntil([&] { return attempts() == n && !hasConnection(); });
    }
    size_t resolutions() const { return logCount("detect remote addr info " + host + " DominName: " + host); }
};

struct FamilyCase {
    const char* name;
    platform::Family family;
    const char* hostHeader;  // an IPv6 literal goes in brackets
};
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class ReportSenderDelivery : public ReportSender, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(ReportSenderDelivery, QueuedTextsArriveWholeAndInOrderOnOneConnection) {
    startCollectorAndSender(GetParam().family);
    for (int i = 0; i < 30; ++i) ASSERT_GT(queueText(request("n=" + std::to_string(i))), 0);
    ASSERT_TRUE(collector.waitRequests(30));
    const std::vector<HttpCollector::Request> got = collector.requests();
    ASSERT_EQ(got.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(got[i].param("n"), std::to_string(i));
        EXPECT_EQ(got[i].header("Host"), GetParam().hostHeader);
        EXPECT_EQ(got[i].connection, 1);
    }
    EXPECT_EQ(collector.accepted(), 1);
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(collector.faults().empty());
    EXPECT_TRUE(logs.contains("connect success server:" + host + " port: " + std::to_string(port) + " connCnt:1"));
}

INSTANTIATE_TEST_SUITE_P(Families, ReportSenderDelivery,
                         ::testing::Values(FamilyCase{"IPv4", platform::Family::V4, "127.0.0.1"},
                                           FamilyCase{"IPv6", platform::Family::V6, "[::1]"}),
                         [](const ::testing::TestParamInfo<FamilyCase>& i) { return std::string(i.param.name); });

TEST_F(ReportSender, ConnectionClosesOnTheFirstPassMoreThanThreeSecondsAfterTheFirstSend) {
    startCollectorAndSender();
    ASSERT_GT(queueText(request("n=1")), 0);
    ASSERT_TRUE(collector.waitRequests(1));

    advanceClock(2s);
    ASSERT_TRUE(loop->timerChecks(3));
    EXPECT_EQ(collector.endedByClient(), 0) << "closed 3 s or less after the first send";
    EXPECT_TRUE(hasConnection());

    advanceClock(2s);
    ASSERT_TRUE(collector.waitEndedByClient(1));
    EXPECT_TRUE(waitUntil([&] { return !hasConnection(); }));
    EXPECT_TRUE(logs.contains(" m_Tcpsock close ip:" + host + " port:" + std::to_string(port)));

    // Nothing queued: no new connection, however long.
    advanceClock(10s);
    ASSERT_TRUE(loop->timerChecks(3));
    EXPECT_EQ(collector.accepted(), 1);
}

TEST_F(ReportSender, CollectorClosingIsForgottenAndOnlyTheNextTextConnectsAgain) {
    collector.setReply(HttpCollector::Reply::OkThenClose);
    startCollectorAndSender();
    ASSERT_GT(queueText(request("n=1")), 0);
    ASSERT_TRUE(collector.waitRequests(1));
    ASSERT_TRUE(waitUntil([&] { return !hasConnection(); }));

    advanceClock(6s);
    ASSERT_TRUE(loop->timerChecks(3));
    EXPECT_EQ(collector.accepted(), 1);

    ASSERT_GT(queueText(request("n=2")), 0);
    ASSERT_TRUE(collector.waitRequests(2));
    EXPECT_EQ(collector.requests()[1].connection, 2);
    EXPECT_EQ(collector.requests()[1].param("n"), "2");
}

TEST_F(ReportSender, UnreachableCollectorIsTriedEveryFiveSecondsAndTheSixthAttemptEmptiesTheQueue) {
    port = nimbra::test::closedPort(platform::Family::V4);
    host = "127.0.0.1";
    // The sender counts whole loop seconds, so real time spent here counts towards the 5 s too.
    const uint64_t beforeFirstMs = nimbra::steadyMillis();
    ASSERT_TRUE(initSender(host, port));
    ASSERT_TRUE(waitAddressKnown());
    for (int i = 0; i < 30; ++i) ASSERT_GT(queueText(request("n=" + std::to_string(i))), 0) << i;
    EXPECT_EQ(queueText(request("n=30")), 0) << "the 31st text must be dropped";

    ASSERT_TRUE(attemptsSettle(1)) << "the first attempt is made at once";
    advanceClock(2s);
    ASSERT_TRUE(loop->timerChecks(3));
    const uint32_t early = attempts();
    // Less than 4 s since before the first attempt means fewer than 5 whole seconds after it; a
    // run slowed down past that cannot tell an early attempt from a due one.
    if (nimbra::steadyMillis() - beforeFirstMs < 4000) {
        EXPECT_EQ(early, 1u) << "attempts less than 5 s apart";
    }

    advanceClock(3s);
    ASSERT_TRUE(attemptsSettle(2));
    EXPECT_EQ(queued(), 30u);
    for (uint32_t n = 3; n <= 5; ++n) {
        advanceClock(5s);
        ASSERT_TRUE(attemptsSettle(n));
        EXPECT_EQ(queued(), 30u) << "attempt " << n;
    }
    advanceClock(5s);
    ASSERT_TRUE(attemptsSettle(6));
    EXPECT_EQ(queued(), 0u) << "the sixth attempt keeps the reports";
}

// A listener whose accept queue is full and that never accepts: a further connect to it stays
// under way (its SYNs are dropped), as one to a collector behind a silent firewall would.
class FullListener {
public:
    explicit FullListener(platform::Family family) {
        m_listener = platform::openStream(family);
        platform::SockAddr a;
        if (!platform::bindTo(m_listener, nimbra::test::loopback(family, 0)) || !platform::listenOn(m_listener, 0) ||
            !platform::localAddress(m_listener, &a))
            return;
        port = a.port;
        // Fill the queue, then check that one more connect really stays pending.
        for (int i = 0; i < 3; ++i) {
            const platform::SocketHandle h = platform::openStream(family);
            platform::setNonBlocking(h, true);
            platform::connectTo(h, nimbra::test::loopback(family, port));
            m_fillers.push_back(h);
        }
        platform::sleepMillis(100);
        platform::WaitEntry e;
        e.handle = m_fillers.back();
        e.wantWrite = true;
        pending = platform::waitReady(&e, 1, 200000) == 0;
    }
    ~FullListener() {
        for (platform::SocketHandle h : m_fillers) platform::closeSocket(h);
        platform::closeSocket(m_listener);
    }
    uint16_t port = 0;
    bool pending = false;

private:
    platform::SocketHandle m_listener = platform::kInvalidSocket;
    std::vector<platform::SocketHandle> m_fillers;
};

TEST_F(ReportSender, ConnectThatNeverCompletesIsGivenUpAndTriedAgain) {
    FullListener full(platform::Family::V4);
    if (!full.pending) GTEST_SKIP() << "this system completes connects to a full listener";
    host = "127.0.0.1";
    port = full.port;
    ASSERT_TRUE(initSender(host, port));
    ASSERT_TRUE(waitAddressKnown());
    ASSERT_GT(queueText(request("n=1")), 0);
    ASSERT_TRUE(waitUntil([&] { return attempts() == 1u && hasConnection(); }));

    advanceClock(11s);
    EXPECT_TRUE(waitUntil([&] { return attempts() == 2u; })) << "one connect that hangs holds every report";
    EXPECT_EQ(queued(), 1u);
}

TEST_F(ReportSender, ResolvesTheHostAgainEvery120Seconds) {
    startCollectorAndSender();
    ASSERT_TRUE(waitUntil([&] { return resolutions() == 1; }));
    // The interval counts from the start of the pass that resolved, and a first resolution can
    // take a while (Wine): leave room on both sides.
    advanceClock(110s);
    EXPECT_FALSE(waitUntil([&] { return resolutions() > 1; }, 300ms)) << "resolved again before 120 s";
    advanceClock(11s);
    EXPECT_TRUE(waitUntil([&] { return resolutions() == 2; }));
}

TEST_F(ReportSender, FailedResolutionKeepsThePreviousAddress) {
    startCollectorAndSender();
    DnsAnalysisThread::getInstance()->analysisDns(sender(), "collector.invalid");
    EXPECT_TRUE(logs.contains("fail to get IP address from DominName: collector.invalid"));
    EXPECT_EQ(remoteAddress().addressPortText(), "127.0.0.1:" + std::to_string(port));

    ASSERT_GT(queueText(request("n=1")), 0);
    EXPECT_TRUE(collector.waitRequests(1));
}

TEST_F(ReportSender, PauseClosesTheConnectionAndKeepsTheQueueAndResumeSendsIt) {
    startCollectorAndSender();
    ASSERT_GT(queueText(request("n=1")), 0);
    ASSERT_TRUE(collector.waitRequests(1));

    sender()->setPaused(true);  // from another thread than the loop's, as the facade does
    ASSERT_TRUE(collector.waitEndedByClient(1)) << "the connection outlived the pause";
    ASSERT_GT(queueText(request("n=2")), 0);
    ASSERT_GT(queueText(request("n=3")), 0);
    advanceClock(6s);
    ASSERT_TRUE(loop->timerChecks(3));
    EXPECT_EQ(collector.accepted(), 1);
    EXPECT_EQ(queued(), 2u);
    // Nothing left to resolve: the resolution thread ends by itself.
    EXPECT_TRUE(waitUntil([] { return DnsAnalysisThread::getInstance()->joinIfIdle(); }));

    sender()->setPaused(false);
    ASSERT_TRUE(collector.waitRequests(3));
    const std::vector<HttpCollector::Request> got = collector.requests();
    EXPECT_EQ(got[1].param("n"), "2");
    EXPECT_EQ(got[2].param("n"), "3");
    EXPECT_EQ(got[2].connection, 2);
    EXPECT_TRUE(waitUntil([&] { return resolutions() == 2; })) << "resuming resolves the host again";
}

// Registering while the resolution thread decides to end must not be lost: the thread either
// goes on or is started anew, and the host is still resolved every 120 s afterwards.
TEST_F(ReportSender, RegistrationsRacingTheThreadsEndAreKept) {
    startCollectorAndSender();
    for (int i = 0; i < 200; ++i) {
        sender()->setPaused(true);
        if (i % 3 == 0) nimbra::platform::sleepMillis(1);
        sender()->setPaused(false);
    }
    const size_t before = resolutions();
    advanceClock(121s);
    EXPECT_TRUE(waitUntil([&] { return resolutions() > before; })) << "the registration was lost";
}

// Fault: a resolution thread that polls on a short period costs a wake-up each time for a
// resolution due every 120 s, and holds the transport's stop for a period. It sleeps until the
// next resolution is due (on the test clock here) and ends at once when nothing is left.
TEST_F(ReportSender, TheResolverSleepsUntilItsNextResolutionAndEndsAtOnceWhenLeft) {
    startCollectorAndSender();
    ASSERT_TRUE(waitUntil([&] { return resolutions() == 1; }));
    advanceClock(std::chrono::milliseconds(DnsAnalysisThread::kResolveIntervalMs) - 1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(resolutions(), 1u) << "resolved before its time";
    advanceClock(2s);
    EXPECT_TRUE(waitUntil([&] { return resolutions() == 2; }, 1000ms)) << "the moved clock did not wake it";
    std::this_thread::sleep_for(50ms);
    const auto leftAt = std::chrono::steady_clock::now();
    sender()->setPaused(true);
    EXPECT_TRUE(waitUntil([] { return DnsAnalysisThread::getInstance()->joinIfIdle(); }, 1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - leftAt, nimbra::test::scaled(100ms))
        << "the thread ended a period late";
}

// The transport may be stopped and started again with a loop of its own; the sender follows.
TEST_F(ReportSender, UnInitAndInitOnANewLoopSendThroughTheNewLoop) {
    startCollectorAndSender();
    ASSERT_GT(queueText(request("n=1")), 0);
    ASSERT_TRUE(collector.waitRequests(1));
    ASSERT_TRUE(loop->call([] { TalvoReportManager::getInstance()->unInit(); }));
    EXPECT_TRUE(collector.waitEndedByClient(1));
    EXPECT_TRUE(waitUntil([] { return DnsAnalysisThread::getInstance()->joinIfIdle(); }));

    loop.reset(new nimbra::test::ReportLoop());
    ASSERT_TRUE(initSender(host, port));
    advanceClock(5s);  // past the reconnect pacing
    ASSERT_GT(queueText(request("n=2")), 0);
    ASSERT_TRUE(collector.waitRequests(2));
    EXPECT_EQ(collector.requests()[1].connection, 2);
}

TEST_F(ReportSender, HostsThatWouldSplitTheRequestAreRefused) {
    for (const char* bad : {"", "two words", "collector\r\nX-Injected: 1", "tab\there"}) {
        EXPECT_FALSE(initSender(bad, 80)) << bad;
        EXPECT_FALSE(sender()->inited());
        EXPECT_FALSE(TalvoReportManager::setCollector(bad, 80)) << bad;
    }
    EXPECT_FALSE(TalvoReportManager::setCollector("127.0.0.1", 0));
    EXPECT_EQ(TalvoReportManager::collectorHost(), TalvoReportManager::kDefaultCollectorHost);
    EXPECT_TRUE(TalvoReportManager::setCollector("127.0.0.1", 8080));
    EXPECT_EQ(TalvoReportManager::collectorHost(), "127.0.0.1");
    EXPECT_EQ(TalvoReportManager::collectorPort(), 8080);
}

}  // namespace
