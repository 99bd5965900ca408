// Connects made through the connection service reach the statistics collector: the engine
// counts them and the minute's report arrives at a loopback HTTP collector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "sarnic/talvoTrans/TalvoReportManager.h"
#include "support/HttpCollector.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
namespace platform = nimbra::platform;

namespace nimbra {
namespace {

// Counts the two outcomes of a connect. The counters are atomic because the test's thread polls
// them while the service raises the events.
struct CountingCallback : DummyConnectionCallback {
    void onConnected(uint64_t) override { ++connected; }
    void onConnectFailed(uint64_t) override { ++failed; }
    std::atomic<int> connected{0};
    std::atomic<int> failed{0};
};

// Runs one connect that succeeds and one that is refused, then moves the test clock past a minute
// and checks the single report they add up to.
TEST(ConnectStatsEndToEnd, OneSuccessAndOneRefusalBecomeTheMinutesReport) {
    test::HttpCollector collector;
    const uint16_t collectorPort = collector.start(platform::Family::V4);
    ASSERT_NE(collectorPort, 0);
    ASSERT_TRUE(TalvoTrans::TalvoReportManager::setCollector("127.0.0.1", collectorPort));

    PortableDispatcher dispatcher("SVC");
    ASSERT_TRUE(dispatcher.start());
    Dispatcher::setCurrent(&dispatcher);
    ConnectionServiceImpl service(1);
    CountingCallback callback;
    auto onSdk = [&](std::function<void()> job) { dispatcher.sync(Action{"test", std::move(job)}); };
    onSdk([&] { service.start(&callback); });

    test::LoopbackPeer peer;
    const uint16_t peerPort = peer.listen(platform::Family::V4);
    uint64_t good = 0;
    onSdk([&] { good = service.connect(EndPoint{EndPoint::kTypeTcp, "127.0.0.1", peerPort}); });
    ASSERT_TRUE(peer.accept());
    // The explicit length 5 keeps the zero byte; without it the literal would end after its first
    // byte.
    ASSERT_TRUE(peer.sendAll(test::frame(13060, std::string("\x03\x00key", 5))));
    ASSERT_TRUE(test::waitUntil([&] { return callback.connected.load() == 1; }));

    const uint16_t refused = test::closedPort(platform::Family::V4);
    onSdk([&] { service.connect(EndPoint{EndPoint::kTypeTcp, "127.0.0.1", refused}); });
    // Both outcomes must be in before the clock moves, or the report could go out with one of them
    // missing.
    ASSERT_TRUE(test::waitUntil([&] { return callback.failed.load() == 1; }));
    service.close(good);

    // The first check only notes the time; a minute later the report goes out.
    auto* stats = TalvoTrans::StatReportManager::getInstance();
    // Waiting for the noted time matters: if the clock jumped first, the first check would note
    // the later time and no minute would have passed since.
    ASSERT_TRUE(test::waitUntil([&] { return stats->lastReportSec() != 0; }));
    test::advanceClock(61s);
    ASSERT_TRUE(collector.waitRequests(1, 10000ms));

    const auto requests = collector.requests();
    // Both connects went through the same slot, so one request carries connSuccCnt 1 and
    // connFailCnt 1.
    ASSERT_EQ(requests.size(), 1u) << "only the key-exchange TCP slot had anything to tell";
    const auto& r = requests[0];
    EXPECT_EQ(r.path, "/c.gif");
    EXPECT_EQ(r.header("Host"), "127.0.0.1");
    EXPECT_EQ(r.param("act"), "websarnicconnecteventstat");
    EXPECT_EQ(r.param("connSuccCnt"), "1");
    EXPECT_EQ(r.param("connFailCnt"), "1");
    EXPECT_EQ(r.param("connType"), "1");
    // The delay depends on the run, so only its presence is checked.
    EXPECT_TRUE(r.hasParam("minDelay"));
    EXPECT_TRUE(collector.faults().empty());

    // The service is stopped through the dispatcher, so this comes before the dispatcher's own
    // stop.
    onSdk([&] { service.stop(); });
    dispatcher.stop();
    Dispatcher::setCurrent(nullptr);
}

}  // namespace
}  // namespace nimbra
