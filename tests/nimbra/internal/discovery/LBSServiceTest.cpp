// The discovery service end to end against a loopback LBS peer: real UDP and TCP sockets, the
// real discovery and DNS threads, the test clock for the hour of reuse and the back-off.
#include <gtest/gtest.h>

#include <chrono>

#include "nimbra/internal/discovery/DNSThread.h"
#include "support/LbsPeer.h"
#include "support/NetTestSupport.h"
#include "DiscoveryFixture.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

const std::string kAnswer = apInfoAnswer({{"127.0.0.1", {4001, 4002}}}, "::1");

struct Discovery : ::testing::Test {
    svc::ZuEstablishmentRecordBuilder builder;
    RecordingCallback callback;
    FakeProxy proxy{{"127.0.0.1"}};
    LBSServiceImpl service;

    void TearDown() override { service.stop(); }
};

TEST_F(Discovery, FirstAnswerOfARoundIsDeliveredOnceAndTheChannelsStop) {
    LbsPeer peer({true, true, false, kAnswer});
    const uint16_t port = peer.start();
    ASSERT_NE(port, 0);
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() >= 1; }));
    const auto update = callback.last();
    ASSERT_EQ(update.endpoints.size(), 2u);
    EXPECT_EQ(update.endpoints[0].ip, "127.0.0.1");
    EXPECT_EQ(update.endpoints[0].port, 4001);
    EXPECT_EQ(update.endpoints[1].port, 4002);
    EXPECT_EQ(update.localIpV6, "::1");
    // Both transports asked; the later answers of the round are dropped.
    ASSERT_TRUE(waitUntil([&] { return peer.datagrams() >= 1 && peer.tcpRequests() >= 1; }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(callback.count(), 1u);
    // The round is over: nothing more is asked however much time passes.
    const int asked = peer.requests();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(peer.requests(), asked);
}

TEST_F(Discovery, EachTransportAloneGivesOneAnswer) {
    struct Case {
        const char* name;
        bool udp, tcp;
    } cases[] = {{"udp only", true, false}, {"tcp only", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback cb;
        LBSServiceImpl svc;
        LbsPeer peer({c.udp, c.tcp, false, kAnswer});
        const uint16_t port = peer.start();
        ASSERT_NE(port, 0);
        svc.start(loopbackAdapter(&builder, port, &proxy), &cb);
        ASSERT_TRUE(waitUntil([&] { return cb.count() >= 1; }));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextTick(svc));
        EXPECT_EQ(cb.count(), 1u);
        EXPECT_EQ(cb.last().endpoints.size(), 2u);
        svc.stop();
    }
}

TEST_F(Discovery, ReloadHandsTheCachedAnswerAndRunsANewRoundResetResolvesAgain) {
    LbsPeer peer({true, true, false, kAnswer});
    const uint16_t port = peer.start();
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    // The tick after the answer closes the round's channels: no late answer of it remains.
    ASSERT_TRUE(nextTick(service));
    const int resolved = proxy.calls();
    const int asked = peer.requests();

    service.reload(false);
    EXPECT_EQ(callback.count(), 2u);  // at once, from the cache
    ASSERT_TRUE(waitUntil([&] {
        nextTick(service);
        return callback.count() >= 3;
    }));
    EXPECT_GT(peer.requests(), asked);
    EXPECT_EQ(proxy.calls(), resolved);  // the same server list

    service.reload(true);
    EXPECT_EQ(callback.count(), 3u);  // the cache was cleared
    ASSERT_TRUE(waitUntil([&] {
        nextTick(service);
        return callback.count() >= 4;
    }));
    EXPECT_EQ(proxy.calls(), resolved + 1);
}

TEST_F(Discovery, ServerListIsReusedForAnHourAndFiveFruitlessRoundsDropIt) {
    LbsPeer peer({true, true, false, kAnswer});
    const uint16_t port = peer.start();
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    EXPECT_EQ(proxy.calls(), 1);
    ASSERT_TRUE(nextTick(service));

    // Within the hour a new round asks the same servers.
    advanceClock(std::chrono::minutes(59));
    service.reload(false);
    ASSERT_TRUE(waitUntil([&] {
        nextTick(service);
        return callback.count() >= 3;
    }));
    EXPECT_EQ(proxy.calls(), 1);
    ASSERT_TRUE(nextTick(service));

    // After the hour the next round resolves first.
    advanceClock(std::chrono::minutes(2));
    service.reload(false);
    ASSERT_TRUE(waitUntil([&] {
        nextTick(service);
        return callback.count() >= 5;
    }));
    EXPECT_EQ(proxy.calls(), 2);
    ASSERT_TRUE(nextTick(service));

    // A silent LBS: after five ticks that started channels the list is resolved again.
    peer.setSilent(true);
    service.reload(false);
    for (int i = 0; i < 12 && proxy.calls() < 3; ++i) ASSERT_TRUE(nextTick(service));
    EXPECT_EQ(proxy.calls(), 3);
}

TEST_F(Discovery, SilentLbsGetsTheBackedOffNumberOfDatagramsAndConnectsPerMinute) {
    LbsPeer peer({true, true, true, kAnswer});
    const uint16_t port = peer.start();
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return peer.datagrams() == 1 && peer.connects() == 1; }));
    // With one server each channel restarts after 1, 2, 3 (TCP: at most 2) seconds, and the
    // fifth round drops the list and clears the back-off: starts at seconds 0, 2, 5, 9 (UDP)
    // and 0, 2, 5, 8 (TCP) of every ten.
    for (int i = 0; i < 59; ++i) ASSERT_TRUE(nextTick(service));
    waitUntil([&] { return peer.datagrams() >= 24 && peer.connects() >= 24; }, 1000ms);
    // Never more; a slow run may drift past a second boundary and lose one start.
    EXPECT_LE(peer.datagrams(), 24);
    EXPECT_LE(peer.connects(), 24);
    EXPECT_GE(peer.datagrams(), 22);
    EXPECT_GE(peer.connects(), 22);
    EXPECT_EQ(callback.count(), 0u);
}

TEST_F(Discovery, ReloadAfterStopCallsNoCallback) {
    LbsPeer peer({true, true, false, kAnswer});
    const uint16_t port = peer.start();
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    service.stop();
    service.reload(false);  // the cached endpoints are still there; the callback is not
    service.reload(true);
    EXPECT_EQ(callback.count(), 1u);
}

TEST_F(Discovery, SecondStartWhileRunningStartsNoSecondThread) {
    LbsPeer peer({true, true, true, kAnswer});
    const uint16_t port = peer.start();
    const ResourceSnapshot before;
    auto adapter = loopbackAdapter(&builder, port, &proxy);
    service.start(adapter, &callback);
    ASSERT_TRUE(waitUntil([&] { return service.ticks() >= 1; }));
    const int threads = platform::threadCount();
    service.start(adapter, &callback);
    ASSERT_TRUE(nextTick(service));
    if (threads >= 0) {
        EXPECT_EQ(platform::threadCount(), threads);
    }
    service.stop();
    peer.stop();
    EXPECT_TRUE(before.threadsBack());
    EXPECT_TRUE(before.handlesBack());
}

TEST_F(Discovery, StopReturnsInBoundedTimeWhileTheResolverHangs) {
    proxy.hang();
    LbsPeer peer({true, true, false, kAnswer});
    const uint16_t port = peer.start();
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

TEST_F(Discovery, HundredStartStopCyclesLeaveNothingBehind) {
    LbsPeer peer({true, true, false, kAnswer});
    const uint16_t port = peer.start();
    const ResourceSnapshot before;
    {
        LBSServiceImpl svc;
        for (int i = 0; i < 100; ++i) {
            svc.start(loopbackAdapter(&builder, port, &proxy), &callback);
            if (i % 10 == 0) {
                ASSERT_TRUE(waitUntil([&] { return svc.ticks() >= 1; }));
            }
            svc.stop();  // often before the new thread has reached its loop
        }
    }
    EXPECT_TRUE(before.threadsBack());
    EXPECT_TRUE(before.handlesBack());
}

TEST_F(Discovery, ReloadResetWhileTicksRunDoesNotRace) {
    // The tick owns the server list; reload(true) only asks it to drop the list.
    LbsPeer peer({true, true, true, kAnswer});
    const uint16_t port = peer.start();
    service.start(loopbackAdapter(&builder, port, &proxy), &callback);
    for (int i = 0; i < 30; ++i) {
        service.reload(true);
        ASSERT_TRUE(nextTick(service));
    }
    EXPECT_GE(proxy.calls(), 2);
}

TEST(DiscoveryDbg, TestApEndpointIsAnsweredWithoutAnyRequest) {
    LbsPeer peer({true, true, false, kAnswer});
    const uint16_t port = peer.start();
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
    EXPECT_EQ(peer.requests(), 0);
}

TEST(DiscoveryDbg, OnlyATestLbsAddressAsksThatServer) {
    LbsPeer peer({true, true, false, kAnswer});
    const uint16_t port = peer.start();
    svc::ZuEstablishmentRecordBuilder builder;
    RecordingCallback callback;
    LBSServiceImpl_Dbg service("127.0.0.1", port, "", 0, 0, "", 0, 0);
    service.start(loopbackAdapter(&builder, 1, nullptr, "unused.invalid"), &callback);
    ASSERT_TRUE(waitUntil([&] { return callback.count() == 1; }));
    service.stop();
    EXPECT_EQ(callback.last().endpoints.size(), 2u);
    EXPECT_GE(peer.requests(), 1);
}

TEST(DiscoveryResolution, NamesResolvingWithoutDnsAndReservedNames) {
    struct Case {
        const char* host;
        bool resolves;
    } cases[] = {{"127.0.0.1", true}, {"localhost", true},
                 {"lbs.nimbra.invalid", false}, {"invalid", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        svc::ZuEstablishmentRecordBuilder builder;
        RecordingCallback callback;
        LBSServiceImpl service;
        LbsPeer peer({true, true, true, kAnswer});
        const uint16_t port = peer.start();
        service.start(loopbackAdapter(&builder, port, nullptr, c.host), &callback);
        const auto begin = std::chrono::steady_clock::now();
        const bool asked = waitUntil([&] { return peer.requests() > 0; }, c.resolves ? 5000ms : 300ms);
        EXPECT_EQ(asked, c.resolves);
        if (!c.resolves) {
            EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(1000ms));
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

}  // namespace
}  // namespace test
}  // namespace nimbra
