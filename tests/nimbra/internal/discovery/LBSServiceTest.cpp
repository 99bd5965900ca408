// The discovery service end to end against the fleet simulator's LBS role: real UDP and TCP
// sockets, the real discovery and DNS threads, the test clock for the hour of reuse and the
// back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "nimbra/internal/discovery/DNSThread.h"
#include "nimbra/internal/discovery/EpollThread.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "DiscoveryFixture.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

struct Discovery : ::testing::Test {
    svc::ZuEstablishmentRecordBuilder builder;
    RecordingCallback callback;
    FakeProxy proxy{{"127.0.0.1"}};
    LBSServiceImpl service;

    void TearDown() override { service.stop(); }
};

TEST_F(Discovery, FirstAnswerOfARoundIsDeliveredOnceAndTheChannelsStop) {
    // Every answer comes three times, over both transports.
    fleet::LbsConfig cfg = goodLbs();
    cfg.copies = 3;
    LbsFleet lbs(cfg);
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() >= 1; }));
    const auto update = callback.last();
    ASSERT_EQ(update.endpoints.size(), 2u);
    EXPECT_EQ(update.endpoints[0].ip, "127.0.0.1");
    EXPECT_EQ(update.endpoints[0].port, 4001);
    EXPECT_EQ(update.endpoints[1].port, 4002);
    EXPECT_EQ(update.localIpV6, "::1");
    // Both transports asked and were answered; the later answers of the round are dropped.
    ASSERT_TRUE(waitUntil([&] { return lbs.answers("udp") >= 1 && lbs.answers("tcp") >= 1; }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(callback.count(), 1u);
    // The round is over: nothing more is asked however much time passes.
    const int asked = lbs.requests();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(lbs.requests(), asked);
}

TEST_F(Discovery, EachTransportAloneGivesOneAnswer) {
    struct Case {
        const char* name;
        bool listenUdp, listenTcp, answerUdp, answerTcp;
        const char* answeredOn;
    } cases[] = {
        {"udp only, no tcp listener", true, false, true, true, "udp"},
        {"tcp only, no udp listener", false, true, true, true, "tcp"},
        {"udp answered, tcp silent", true, true, true, false, "udp"},
        {"tcp answered, udp silent", true, true, false, true, "tcp"},
    };
    for (const Case& c : cases) {
        fleet::LbsConfig cfg = goodLbs();
        cfg.udp = c.listenUdp;
        cfg.tcp = c.listenTcp;
        cfg.answerUdp = c.answerUdp;
        cfg.answerTcp = c.answerTcp;
        LbsFleet lbs(cfg);
        const uint16_t port = lbs.start();
        ASSERT_NE(port, 0) << c.name;
        RecordingCallback cb;
        LBSServiceImpl svc;
        svc.start(loopbackAdapter(&builder, port, &proxy), &cb);
        ASSERT_TRUE(waitUntil([&] { return cb.count() >= 1; })) << c.name;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextTick(svc)) << c.name;
        EXPECT_EQ(cb.count(), 1u) << c.name;
        EXPECT_EQ(cb.last().endpoints.size(), 2u) << c.name;
        EXPECT_GE(lbs.answers(c.answeredOn), 1) << c.name;
        EXPECT_EQ(lbs.answers(std::string(c.answeredOn) == "udp" ? "tcp" : "udp"), 0) << c.name;
        svc.stop();
    }
}

// The LBS first answers badly on both transports, then well: neither the bad answer nor what
// it did to its channel keeps the good answer of the same round out.
TEST_F(Discovery, BadAnswersAreDroppedAndAGoodAnswerLaterInTheRoundIsTaken) {
    auto withAps = [](std::vector<fleet::ApHost> aps) {
        fleet::LbsConfig cfg;
        cfg.apInfos = std::move(aps);
        return cfg;
    };
    auto malformed = [](fleet::LbsMalformed kind) {
        fleet::LbsConfig cfg = goodLbs("127.0.0.1");
        cfg.malformed = kind;
        return cfg;
    };
    struct Case {
        const char* name;
        fleet::LbsConfig bad;
        const char* logged;
    } cases[] = {
        {"short body", malformed(fleet::LbsMalformed::ShortBody), "unpack request fail,errCode:"},
        {"random bytes", malformed(fleet::LbsMalformed::RandomBytes), "unpack request fail,errCode:"},
        {"framed length 6", malformed(fleet::LbsMalformed::ShortFrame), "bad packet length: 6,"},
        {"framed length 0", malformed(fleet::LbsMalformed::ZeroFrame), "bad packet length: 0,"},
        {"huge framed length", malformed(fleet::LbsMalformed::HugeFrame), "bad packet length: 2147483632,"},
        {"zero endpoints", withAps({}), "endpoints is empty"},
        {"bad addresses", withAps({{"", 0, {1}}, {"not-an-ip", 0, {2}}, {"300.1.2.3", 0, {3}}, {"127.0.0.1", 0, {}}}),
         "unavailable ap info"},
        {"no host to connect to",
         withAps({{"0.0.0.0", 0, {4001}},
                  {"255.255.255.255", 0, {4001}},
                  {"224.0.0.1", 0, {4001}},
                  {"ff02::1", 0, {4001}},
                  {"::", 0, {4001}},
                  {"127.0.0.1", 0, {0}}}),
         "unreachable ap info"},
    };
    for (const Case& c : cases) {
        LbsFleet lbs(c.bad);
        const uint16_t port = lbs.start();
        ASSERT_NE(port, 0) << c.name;
        RecordingCallback cb;
        LBSServiceImpl svc;
        LogCapture logs;
        svc.start(loopbackAdapter(&builder, port, &proxy), &cb);
        ASSERT_TRUE(waitUntil([&] { return lbs.answers("udp") >= 1 && lbs.answers("tcp") >= 1; })) << c.name;
        EXPECT_TRUE(waitUntil([&] { return logs.contains(c.logged); }, 1000ms)) << c.name;
        EXPECT_EQ(cb.count(), 0u) << c.name;
        // The round goes on: the channels ask again and now get a good answer.
        lbs.set(goodLbs("127.0.0.9"));
        for (int i = 0; i < 5 && cb.count() == 0; ++i) {
            ASSERT_TRUE(nextTick(svc)) << c.name;
            waitUntil([&] { return cb.count() > 0; }, 200ms);
        }
        ASSERT_EQ(cb.count(), 1u) << c.name;
        const auto update = cb.last();
        ASSERT_EQ(update.endpoints.size(), 2u) << c.name;
        EXPECT_EQ(update.endpoints[0].ip, "127.0.0.9") << c.name;
        svc.stop();
    }
}

TEST_F(Discovery, ReloadHandsTheCachedAnswerAndRunsANewRoundResetResolvesAgain) {
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    // The tick after the answer closes the round's channels: no late answer of it remains.
    ASSERT_TRUE(nextTick(service));
    const int resolved = proxy.calls();
    const int asked = lbs.requests();

    service.reload(false);
    EXPECT_EQ(callback.count(), 2u);  // at once, from the cache
    ASSERT_TRUE(tickUntil(service, [&] { return callback.count() >= 3; }));
    EXPECT_GT(lbs.requests(), asked);
    EXPECT_EQ(proxy.calls(), resolved);  // the same server list
    // As above: the round's other channel must not answer after the reset below.
    ASSERT_TRUE(nextTick(service));

    service.reload(true);
    EXPECT_EQ(callback.count(), 3u);  // the cache was cleared
    ASSERT_TRUE(tickUntil(service, [&] { return callback.count() >= 4; }));
    EXPECT_EQ(proxy.calls(), resolved + 1);
}

TEST_F(Discovery, ServerListIsReusedForAnHourAndFiveFruitlessRoundsDropIt) {
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    EXPECT_EQ(proxy.calls(), 1);
    ASSERT_TRUE(nextTick(service));

    // Within the hour a new round asks the same servers.
    advanceClock(std::chrono::minutes(59));
    service.reload(false);
    ASSERT_TRUE(tickUntil(service, [&] { return callback.count() >= 3; }));
    EXPECT_EQ(proxy.calls(), 1);
    ASSERT_TRUE(nextTick(service));

    // After the hour the next round resolves first, even though the wall clock was set back a
    // day meanwhile: the hour is counted on the steady clock.
    clock::stepWallForTest(-24ll * 3600 * 1000000);
    advanceClock(std::chrono::minutes(2));
    service.reload(false);
    ASSERT_TRUE(tickUntil(service, [&] { return callback.count() >= 5; }));
    EXPECT_EQ(proxy.calls(), 2);
    ASSERT_TRUE(nextTick(service));

    // A silent LBS: after five ticks that started channels the list is resolved again.
    lbs.setSilent(true);
    service.reload(false);
    for (int i = 0; i < 12 && proxy.calls() < 3; ++i) ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(proxy.calls(), 3);
}

TEST_F(Discovery, SilentLbsGetsExactlyTheBackedOffDatagramsAndConnectsPerMinute) {
    fleet::LbsConfig cfg = goodLbs();
    cfg.silent = true;
    LbsFleet lbs(cfg);
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    alignClockToSecond();
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    // The first tick starts the resolution; the tick that has the server list asks first.
    ASSERT_TRUE(waitUntil([&] { return service.ticks() >= 1; }));
    for (int i = 0; i < 5 && !waitUntil([&] { return lbs.datagrams() >= 1; }, 200ms); ++i)
        ASSERT_TRUE(nextTick(service));
    ASSERT_EQ(lbs.datagrams(), 1);
    const uint64_t first = service.lastTickMillis() / 1000;
    // With one server each channel starts again once 1, 2, 3 (TCP: at most 2) whole seconds have
    // passed since its last start, and the fifth round that started channels drops the list and
    // clears the back-off: starts at seconds 0, 2, 5, 9 (UDP) and 0, 2, 5, 8 (TCP) of every ten.
    const std::set<int> udpAt{0, 2, 5, 9}, tcpAt{0, 2, 5, 8};
    int udp = 0, tcp = 0;
    for (int second = 0; second < 60; ++second) {
        if (second > 0) {
            ASSERT_TRUE(nextTick(service));
        }
        // The premise of an exact count: this tick saw its own second.
        ASSERT_EQ(service.lastTickMillis() / 1000, first + second) << "the tick of second " << second << " ran late";
        udp += static_cast<int>(udpAt.count(second % 10));
        tcp += static_cast<int>(tcpAt.count(second % 10));
        // The tick's starts reach the LBS before the clock moves on.
        ASSERT_TRUE(waitUntil([&] { return lbs.datagrams() >= udp && lbs.connects() >= tcp; })) << "second " << second;
        EXPECT_EQ(lbs.datagrams(), udp) << "second " << second;
        EXPECT_EQ(lbs.connects(), tcp) << "second " << second;
    }
    EXPECT_EQ(udp, 24);
    EXPECT_EQ(tcp, 24);
    // Nothing more is on its way.
    EXPECT_FALSE(waitUntil([&] { return lbs.datagrams() > udp || lbs.connects() > tcp; }, 200ms));
    EXPECT_EQ(callback.count(), 0u);
}

TEST_F(Discovery, ReloadAfterStopCallsNoCallback) {
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    service.stop();
    service.reload(false);  // the cached endpoints are still there; the callback is not
    service.reload(true);
    EXPECT_EQ(callback.count(), 1u);
}

TEST_F(Discovery, SecondStartWhileRunningStartsNoSecondThread) {
    fleet::LbsConfig cfg = goodLbs();
    cfg.silent = true;
    LbsFleet lbs(cfg);
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    const ResourceSnapshot before;
    {
        // A stopped service keeps its loop for the next start: count after it is gone.
        LBSServiceImpl svc;
        auto adapter = loopbackAdapter(&builder, port, &proxy);
        svc.start(adapter, &callback);
        ASSERT_TRUE(waitUntil([&] { return svc.ticks() >= 1; }));
        const int threads = platform::threadCount();
        LogCapture logs;
        svc.start(adapter, &callback);  // renews the round; not a failure
        ASSERT_TRUE(nextTick(svc));
        EXPECT_FALSE(logs.contains("start ap thread failed"));
        if (threads >= 0) {
            EXPECT_EQ(platform::threadCount(), threads);
        }
        svc.stop();
    }
    EXPECT_TRUE(before.threadsBack());
    EXPECT_TRUE(before.handlesBack());
}

TEST_F(Discovery, StopReturnsInBoundedTimeWhileTheResolverHangs) {
    proxy.hang();
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return proxy.calls() >= 1; }));
    // The loop keeps ticking while the resolution hangs.
    const uint64_t ticks = service.ticks();
    ASSERT_TRUE(nextTick(service));
    EXPECT_GT(service.ticks(), ticks);
    const auto begin = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(2000ms));
    // A start while the old run is still inside the resolver starts no second resolver thread.
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(proxy.calls(), 1);
    proxy.release();
    for (int i = 0; i < 20 && callback.count() == 0; ++i) ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(callback.count(), 1u);
}

TEST_F(Discovery, StopReturnsAtOnceWhenTheNetworkThreadFailedToStart) {
    struct Exposed : LBSServiceImpl {
        EpollThreadImpl* loop() { return m_epollThread.get(); }
    };
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    auto svc = std::unique_ptr<Exposed>(new Exposed);
    auto adapter = loopbackAdapter(&builder, port, &proxy);
    {
        ThreadStartFaults faults(0, 1);
        LogCapture logs;
        svc->start(adapter, &callback);
        EXPECT_TRUE(logs.contains("start ap thread failed"));
    }
    ASSERT_NE(svc->loop(), nullptr);
    // stop waits, without a limit of its own, until the thread reads finished.
    if (!svc->loop()->isFinished()) {
        svc.release();  // its stop (in the destructor too) would never return
        FAIL() << "a thread that never started does not read as finished";
    }
    const auto begin = std::chrono::steady_clock::now();
    svc->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(2000ms));
    // Nothing of the refused start stands in the way of the next one.
    svc->start(adapter, &callback);
    EXPECT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    svc->stop();
}

TEST_F(Discovery, DnsFallbackWaitIsBoundedWhenTheDnsThreadFailedToStart) {
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    {
        // The network thread starts; the DNS thread's first start is refused. No proxy, so the
        // DNS thread's probe is the only resolver.
        ThreadStartFaults faults(1, 1);
        LogCapture logs;
        service.start(loopbackAdapter(&builder, port, nullptr), &callback);
        // The tick that met the refused start ended: it did not wait for a result none will give.
        ASSERT_TRUE(waitUntil([&] { return service.ticks() >= 1; }));
        EXPECT_TRUE(logs.contains("create thread failed"));
    }
    // A later tick starts the DNS thread again and the discovery goes on.
    for (int i = 0; i < 10 && callback.count() == 0; ++i) ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(callback.count(), 1u);
}

TEST_F(Discovery, ARestartedLoopKeepsAWorkingWakeUpPipe) {
    // The loop and the sockets registered on it are kept from one start to the next; so must the
    // pipe be that wakes it.
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    auto adapter = loopbackAdapter(&builder, port, &proxy);
    for (int run = 1; run <= 3; ++run) {
        const size_t before = callback.count();
        service.start(adapter, &callback);
        ASSERT_TRUE(waitUntil([&] { return callback.count() > before; })) << "run " << run;
        // Let the round end (its channels stop) before asking anew.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(nextTick(service)) << "run " << run;
        // The reload hands the cached answer at once and the ticks it wakes ask anew.
        const size_t answered = callback.count();
        const int asked = lbs.requests();
        service.reload(false);
        EXPECT_EQ(callback.count(), answered + 1) << "run " << run;
        for (int i = 0; i < 10 && lbs.requests() == asked; ++i) ASSERT_TRUE(nextTick(service)) << "run " << run;
        // The server counts a request on its own thread, after the tick that sent it.
        EXPECT_TRUE(waitUntil([&] { return lbs.requests() > asked; })) << "run " << run;
        EXPECT_TRUE(waitUntil([&] { return callback.count() > answered + 1; })) << "run " << run;
        service.stop();
    }
}

TEST_F(Discovery, HundredStartStopCyclesLeaveNothingBehind) {
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    const ResourceSnapshot before;
    {
        LBSServiceImpl svc;
        for (int i = 0; i < 100; ++i) {
            svc.start(loopbackAdapter(&builder, port, &proxy), &callback);
            if (i % 10 == 0) {
                ASSERT_TRUE(waitUntil([&] { return svc.ticks() >= 1; }));
            }
            svc.stop();  // often before the new thread has reached its loop
            // Neither the loop's thread nor the DNS thread outlives stop (a tick still running
            // while stop began must not bring the DNS thread back).
            ASSERT_TRUE(before.threadsBack()) << "cycle " << i;
        }
    }
    EXPECT_TRUE(before.threadsBack());
    EXPECT_TRUE(before.handlesBack());
}

TEST_F(Discovery, ReloadResetWhileTicksRunDoesNotRace) {
    // The tick owns the server list; reload(true) only asks it to drop the list.
    fleet::LbsConfig cfg = goodLbs();
    cfg.silent = true;
    LbsFleet lbs(cfg);
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    // Reloads keep coming while the loop ticks on by itself, without waiting for each other.
    for (int i = 0; i < 200; ++i) {
        service.reload(true);
        clock::advanceForTest(300000);
        service.wake();
        if (i % 20 == 19) {
            ASSERT_TRUE(nextTick(service));
        }
    }
    EXPECT_GE(proxy.calls(), 2);
}

TEST(DiscoveryDbg, TestApEndpointIsAnsweredWithoutAnyRequest) {
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    svc::ZuEstablishmentRecordBuilder builder;
    RecordingCallback callback;
    LBSServiceImpl_Dbg service("127.0.0.1", port, "127.0.0.1", 5555, 0, "", 0, 0);
    service.start(loopbackAdapter(&builder, 1, nullptr, "unused.invalid"), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextTick(service));
    service.stop();
    const auto update = callback.last();
    ASSERT_EQ(update.endpoints.size(), 1u);
    EXPECT_EQ(update.endpoints[0].ip, "127.0.0.1");
    EXPECT_EQ(update.endpoints[0].port, 5555);
    ASSERT_EQ(update.syncApInfo.size(), 1u);
    EXPECT_EQ(update.syncApInfo[0].ip, "");
    EXPECT_EQ(update.syncApInfo[0].port, 0);
    EXPECT_EQ(callback.count(), 1u);
    EXPECT_EQ(lbs.requests(), 0);
    EXPECT_EQ(lbs.connects(), 0);
}

TEST(DiscoveryDbg, OnlyATestLbsAddressAsksThatServer) {
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    ASSERT_NE(port, 0);
    svc::ZuEstablishmentRecordBuilder builder;
    RecordingCallback callback;
    LBSServiceImpl_Dbg service("127.0.0.1", port, "", 0, 0, "", 0, 0);
    service.start(loopbackAdapter(&builder, 1, nullptr, "unused.invalid"), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    service.stop();
    EXPECT_EQ(callback.last().endpoints.size(), 2u);
    EXPECT_GE(lbs.requests(), 1);
}

TEST(DiscoveryResolution, NamesResolvingWithoutDnsAndReservedNames) {
    // A loopback address with bytes above 127 shows that addresses are printed from unsigned
    // bytes, by the system-resolver proxy and by the dual-stack probe alike.
    struct Case {
        const char* host;
        GSLBProxy* proxy;
        const char* lbsHost;
        bool resolves;
    } cases[] = {
        {"127.0.0.1", nullptr, "127.0.0.1", true},
        {"localhost", nullptr, "127.0.0.1", true},
        {"127.200.250.255", nullptr, "127.200.250.255", true},
        {"127.200.250.255", Dns::instance(), "127.200.250.255", true},
        {"lbs.nimbra.invalid", nullptr, "127.0.0.1", false},
        {"lbs.nimbra.invalid", Dns::instance(), "127.0.0.1", false},
        {"invalid", nullptr, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        const std::string where = std::string(c.host) + (c.proxy != nullptr ? " through the proxy" : "");
        fleet::LbsConfig cfg = goodLbs();
        cfg.silent = true;
        LbsFleet lbs(cfg, c.lbsHost);
        const uint16_t port = lbs.start();
        ASSERT_NE(port, 0) << where;
        svc::ZuEstablishmentRecordBuilder builder;
        RecordingCallback callback;
        LBSServiceImpl service;
        service.start(loopbackAdapter(&builder, port, c.proxy, c.host), &callback);
        const auto begin = std::chrono::steady_clock::now();
        const bool asked = waitUntil([&] { return lbs.requests() > 0; }, c.resolves ? 5000ms : 300ms);
        EXPECT_EQ(asked, c.resolves) << where;
        if (!c.resolves) {
            EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(1000ms)) << where;
        }
        service.stop();
    }
}

TEST(DiscoveryDnsThread, ActionRunsOnceAndStopIsBoundedWhileItHangs) {
    const ResourceSnapshot before;
    FakeProxy proxy({"10.0.0.1"});
    {
        DNSThread dns("SVC-LBS-DNS");
        EXPECT_TRUE(dns.isDone());
        ASSERT_TRUE(dns.start());
        dns.setAction([&] {
            DNSThread::Result r;
            r.v4 = proxy.resolve("x");
            return r;
        });
        EXPECT_FALSE(dns.isDone());
        ASSERT_TRUE(waitUntil([&] { return dns.isDone(); }));
        DNSThread::Result r;
        ASSERT_TRUE(dns.takeResult(&r));
        EXPECT_EQ(r.v4, std::vector<std::string>{"10.0.0.1"});
        ASSERT_TRUE(waitUntil([&] { return true; }, 200ms));
        EXPECT_EQ(proxy.calls(), 1);

        proxy.hang();
        dns.setAction([&] {
            DNSThread::Result h;
            h.v4 = proxy.resolve("x");
            return h;
        });
        ASSERT_TRUE(waitUntil([&] { return proxy.calls() == 2; }));
        const auto begin = std::chrono::steady_clock::now();
        dns.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(2000ms));
        EXPECT_TRUE(dns.workerAlive());
        // Started again while the old run is inside the resolver: the same worker goes on.
        ASSERT_TRUE(dns.start());
        proxy.release();
        dns.stop();
    }
    EXPECT_TRUE(before.threadsBack());
}

// Fault: an idle worker that looks for its action on a period starts a resolution up to a period
// late and holds stop for it; it sleeps until setAction or stop instead.
TEST(DiscoveryDnsThread, AnIdleWorkerTakesItsActionAndItsStopAtOnce) {
    const ResourceSnapshot before;
    FakeProxy proxy({"10.0.0.1"});
    {
        DNSThread dns("SVC-LBS-DNS");
        ASSERT_TRUE(dns.start());
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(50ms);  // asleep in its wait by now
            const auto set = std::chrono::steady_clock::now();
            dns.setAction([&] {
                DNSThread::Result r;
                r.v4 = proxy.resolve("x");
                return r;
            });
            ASSERT_TRUE(waitUntil([&] { return dns.isDone(); })) << "round " << round;
            EXPECT_LT(std::chrono::steady_clock::now() - set, scaled(50ms)) << "round " << round;
        }
        std::this_thread::sleep_for(50ms);
        const auto stopAt = std::chrono::steady_clock::now();
        dns.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, scaled(50ms));
        EXPECT_FALSE(dns.workerAlive());
    }
    EXPECT_TRUE(before.threadsBack());
}

TEST(DiscoveryDnsThread, ALateRunNeverStandsInForTheActionSetAfterIt) {
    FakeProxy slow({"10.0.0.1"});
    slow.hang();
    DNSThread dns("SVC-LBS-DNS");
    ASSERT_TRUE(dns.start());
    dns.setAction([&] {
        DNSThread::Result r;
        r.v4 = slow.resolve("old");
        return r;
    });
    ASSERT_TRUE(waitUntil([&] { return slow.calls() == 1; }));
    // The discovery thread gave up on the old run and asked anew.
    dns.clearAction();
    dns.setAction([] {
        DNSThread::Result r;
        r.v4 = {"10.0.0.2"};
        return r;
    });
    slow.release();
    ASSERT_TRUE(waitUntil([&] { return dns.isDone(); }));
    DNSThread::Result r;
    ASSERT_TRUE(dns.takeResult(&r));
    EXPECT_EQ(r.v4, std::vector<std::string>{"10.0.0.2"});
    dns.stop();
}

}  // namespace
}  // namespace test
}  // namespace nimbra
