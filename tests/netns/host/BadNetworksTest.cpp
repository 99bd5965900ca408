// A host on bad networks, through the exported API only: the host runs in the bed's client
// namespace, the fleet in the server namespaces, and every packet between them crosses the
// bed's relay with the delay, loss, bandwidth or partition of the case. Each test prints its
// measured figures ("[figure] ...") and its duration; nothing is shortened, so the library's own
// time-outs (the 45 s transfer time-out among them) run as they are.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/Fleet.h"
#include "netns/bed/Netns.h"
#include "nimbra/Nimbra.h"

#if defined(NIMBRA_TEST_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace nimbra;
using namespace nimbra::test;
using namespace nimbra::test::netns;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Everything the host is told, with the time it was told, from whichever thread tells it.
class Journal : public Delegate, public Completion, public NimbraLogger, public RkServiceListener {
public:
    void onNimbraStateChanged(State from, State to) override { note("state " + name(from) + "->" + name(to)); }
    void onNimbraConnectionChanged(ConnectionStatus s) override {
        static const char* names[] = {"DISCONNECTED", "CONNECTING", "CONNECTED"};
        note(std::string("conn ") + names[s]);
    }
    void onNimbraKicked(const Code& c) override { note("kicked " + std::to_string(c.value())); }
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t) override {}
    void onNimbraReAuth() override { note("reauth"); }
    void onComplete(uint64_t, const Code& c) override { note("complete " + std::to_string(c.value())); }
    void log(int, const char* text) override {
        const std::string line = text;
        if (line.find("Receive heartbeat pong package") != std::string::npos) m_pongs.fetch_add(1);
    }
    void onRecvRaw(uint32_t, const char*, uint32_t) override {}
    void onUidMessage(uint32_t, const Message& m) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_pushBytes += static_cast<uint64_t>(m.body().size());
        if (m_keepBodies)
            m_bodies.emplace_back(static_cast<const char*>(m.body().content()), static_cast<size_t>(m.body().size()));
        ++m_pushes;
        m_cv.notify_all();
    }
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const Message&) override {}
    void onRpcMessage(uint32_t, const Message&) override {}

    static std::string name(State s) {
        static const char* names[] = {"UNAVAILABLE", "CONNECTING", "ANONYMOUS", "LOGGING_IN", "LOGGED_IN"};
        return names[s];
    }
    // Waits for the first entry `entry` noted after `after`; its time, or false.
    bool waitFor(const std::string& entry, int seconds, Clock::time_point after, Clock::time_point* at = nullptr) {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool found = false;
        m_cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (const auto& e : m_events)
                if (e.second >= after && e.first == entry) {
                    if (at) *at = e.second;
                    found = true;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool waitPushes(uint64_t n, int seconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_pushes >= n; });
    }
    size_t count(const std::string& entry) {
        std::lock_guard<std::mutex> g(m_mutex);
        size_t n = 0;
        for (const auto& e : m_events) n += e.first == entry;
        return n;
    }
    uint64_t pushes() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_pushes;
    }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_bodies;
    }
    void keepBodies(bool on) { m_keepBodies = on; }
    int pongs() const { return m_pongs.load(); }
    bool waitPong(int after, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (m_pongs.load() <= after && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return m_pongs.load() > after;
    }

private:
    void note(const std::string& e) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.emplace_back(e, Clock::now());
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, Clock::time_point>> m_events;
    std::vector<std::string> m_bodies;
    uint64_t m_pushes = 0;
    uint64_t m_pushBytes = 0;
    bool m_keepBodies = false;
    std::atomic<int> m_pongs{0};
};

struct Provider : APLoginTokenProvider {
    APLoginToken getToken() override {
        APLoginToken t;
        t.uid = 1001;
        t.ticket = "ticket";
        return t;
    }
};

class BadNetworks : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_inside) {
            if (svc::RkService* service = svc::service()) service->removeListener(&m_journal);
            while (svc::deinit() > 0) {
            }
            svc::removeDelegate(&m_journal);
            removeNimbraLogger(&m_journal);
        }
        for (auto& f : m_fleets) f->stop();
        m_inside.reset();
        std::printf("[figure] %s: test duration %.1f s\n", name(), secondsSince(m_started));
    }
    static const char* name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    // A bed of `servers` server namespaces, with the host's thread moved into the client's.
    void makeBed(size_t servers) {
        ASSERT_TRUE(bedAvailable());
        m_bed.reset(new Bed(servers));
        ASSERT_TRUE(m_bed->ok()) << m_bed->error();
    }
    // A fleet listening on server i's address of its link, started inside its namespace.
    fleet::Fleet& startFleet(size_t i, fleet::FleetConfig config) {
        config.host = m_bed->link(i).v4B();
        config.ownNamespace = true;
        m_fleets.emplace_back(new fleet::Fleet(config));
        fleet::Fleet& f = *m_fleets.back();
        bool started = false;
        EXPECT_TRUE(m_bed->server(i).runInside([&] { started = f.start(); }));
        EXPECT_TRUE(started) << "fleet on " << config.host;
        return f;
    }
    // Moves this thread into the client namespace (every library thread is made from it) and
    // starts the library against the test LBS at (ip, port), with a login at once.
    Clock::time_point initAndLogin(const std::string& lbsIp, uint16_t lbsPort) {
        m_inside.reset(new Inside(m_bed->client()));
        EXPECT_TRUE(m_inside->ok());
        addNimbraLogger(&m_journal);
        svc::addDelegate(&m_journal);
        SDKInitExParam param;
        param.lbsTestIP = lbsIp;
        param.lbsTestPort = lbsPort;
        const auto t = Clock::now();
        EXPECT_EQ(svc::initWithTest("app", "1.0", param), 1);
        svc::service()->addListener(&m_journal);
        EXPECT_NE(svc::login(1001, &m_provider, &m_journal), 0u);
        return t;
    }

    const Clock::time_point m_started = Clock::now();
    std::unique_ptr<Bed> m_bed;
    std::vector<std::unique_ptr<fleet::Fleet>> m_fleets;
    std::unique_ptr<Inside> m_inside;
    Journal m_journal;
    Provider m_provider;
};

fleet::FleetConfig oneAp(bool withLbs) {
    fleet::FleetConfig config;
    if (withLbs) config.lbs.emplace_back();
    config.ap.emplace_back();
    return config;
}

LinkCondition oneWay(uint32_t delayMs, double loss = 0.0) {
    LinkCondition c;
    c.delayMs = delayMs;
    c.loss = loss;
    return c;
}

// Three APs, 5 ms and 150 ms away (one way) and one whose packets vanish: the login goes
// through the near one.
TEST_F(BadNetworks, RacingTakesTheNearestOfThreeAps) {
    ASSERT_NO_FATAL_FAILURE(makeBed(3));
    m_bed->link(0).relay().setBoth(oneWay(5));
    m_bed->link(1).relay().setBoth(oneWay(150));
    LinkCondition hole;
    hole.blackhole = true;
    m_bed->link(2).relay().setCondition(Direction::AtoB, hole);
    fleet::Fleet& near = startFleet(0, oneAp(true));
    fleet::Fleet& far = startFleet(1, oneAp(false));
    fleet::Fleet& gone = startFleet(2, oneAp(false));
    ASSERT_TRUE(near.running() && far.running() && gone.running());
    fleet::LbsConfig lbs = near.lbsConfig(0);
    lbs.apInfos = {{m_bed->link(2).v4B(), 0, {gone.apPorts().at(0)}},
                   {m_bed->link(1).v4B(), 0, {far.apPorts().at(0)}},
                   {m_bed->link(0).v4B(), 0, {near.apPorts().at(0)}}};
    near.setLbs(0, lbs);

    const auto t = initAndLogin(m_bed->link(0).v4B(), near.lbsPorts().at(0));
    Clock::time_point at;
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN", 30, t, &at));
    std::printf("[figure] racing 5 ms / 150 ms / blackholed: time to login %.3f s\n",
                std::chrono::duration<double>(at - t).count());
    EXPECT_EQ(near.count("login"), 1u);
    EXPECT_EQ(far.count("login"), 0u);
    EXPECT_EQ(gone.count("accept"), 0u);
    EXPECT_GE(m_bed->link(2).relay().counters(Direction::AtoB).tcpSyns, 1u) << "the blackholed AP was never tried";
    EXPECT_EQ(svc::service()->getApEndPoint().address(), m_bed->link(0).v4B());
}

// 200 ms round trip with 2 % loss each way: the login and 1,000 pushes, each once and in order.
TEST_F(BadNetworks, LoginAndAThousandPushesAcrossALossyLongLink) {
    ASSERT_NO_FATAL_FAILURE(makeBed(1));
    m_bed->link(0).relay().setBoth(oneWay(100, 0.02));
    fleet::FleetConfig config = oneAp(true);
    config.ap[0].pushEvents = false;
    fleet::Fleet& f = startFleet(0, config);
    ASSERT_TRUE(f.running());
    m_journal.keepBodies(true);

    const auto t = initAndLogin(m_bed->link(0).v4B(), f.lbsPorts().at(0));
    Clock::time_point at;
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN", 60, t, &at));
    std::printf("[figure] 200 ms round trip, 2 %% loss: time to login %.3f s\n",
                std::chrono::duration<double>(at - t).count());
    constexpr int kPushes = 1000;
    std::vector<std::string> expected;
    const auto sent = Clock::now();
    for (int i = 0; i < kPushes; ++i) {
        fleet::Push p;
        p.body = "push-" + std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26));
        expected.push_back(p.body);
        f.push(0, p);
    }
    ASSERT_TRUE(m_journal.waitPushes(kPushes, 120)) << m_journal.pushes() << " of " << kPushes;
    std::printf("[figure] 200 ms round trip, 2 %% loss: %d pushes delivered in %.3f s\n", kPushes, secondsSince(sent));
    // A moment for a duplicate to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_journal.bodies(), expected);
    EXPECT_EQ(m_journal.count("complete 200"), 1u);
    const auto down = m_bed->link(0).relay().counters(Direction::BtoA);
    const auto up = m_bed->link(0).relay().counters(Direction::AtoB);
    EXPECT_GT(down.lost + up.lost, 0u) << "the link lost nothing";
    std::printf("[figure] relay lost %llu of %llu packets down, %llu of %llu up\n",
                static_cast<unsigned long long>(down.lost), static_cast<unsigned long long>(down.packets),
                static_cast<unsigned long long>(up.lost), static_cast<unsigned long long>(up.packets));
}

uint64_t lbsRequests(const RelayCounters& c, uint16_t lbsPort) {
    auto at = [](const std::map<uint16_t, uint64_t>& m, uint16_t port) {
        const auto it = m.find(port);
        return it == m.end() ? 0 : it->second;
    };
    return at(c.udpToPort, lbsPort) + at(c.synsToPort, lbsPort);
}

uint64_t synsTo(const RelayCounters& c, uint16_t port) {
    const auto it = c.synsToPort.find(port);
    return it == c.synsToPort.end() ? 0 : it->second;
}

// A partition after the login, with no reset either way: the transfer time-out notices it,
// discovery and the reconnect back off rather than storm, and after the heal the session is
// logged in again without a second completion.
TEST_F(BadNetworks, APartitionIsNoticedAndHealedWithoutAStorm) {
    ASSERT_NO_FATAL_FAILURE(makeBed(1));
    m_bed->link(0).relay().setBoth(oneWay(10));
    fleet::Fleet& f = startFleet(0, oneAp(true));
    ASSERT_TRUE(f.running());
    const uint16_t apPort = f.apPorts().at(0);
    const uint16_t lbsPort = f.lbsPorts().at(0);
    const auto t = initAndLogin(m_bed->link(0).v4B(), lbsPort);
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN", 30, t));
    f.push(0, fleet::Push());
    ASSERT_TRUE(m_journal.waitPushes(1, 10));

    PacketRelay& relay = m_bed->link(0).relay();
    relay.setPartitioned(true);
    const auto cut = Clock::now();
    Clock::time_point lost;
    ASSERT_TRUE(m_journal.waitFor("conn DISCONNECTED", 120, cut, &lost)) << "the partition went unnoticed";
    const double detection = std::chrono::duration<double>(lost - cut).count();
    std::printf("[figure] partition: detected after %.1f s\n", detection);

    // The library keeps trying while the partition lasts; watch it for a while.
    const RelayCounters before = relay.counters(Direction::AtoB);
    constexpr int kWatchSeconds = 20;
    std::this_thread::sleep_for(std::chrono::seconds(kWatchSeconds));
    const RelayCounters during = relay.counters(Direction::AtoB);
    const uint64_t apSyns = synsTo(during, apPort) - synsTo(before, apPort);
    const uint64_t lbsAsks = lbsRequests(during, lbsPort) - lbsRequests(before, lbsPort);
    std::printf("[figure] partition: in %d s, %llu SYNs to the AP and %llu LBS requests\n", kWatchSeconds,
                static_cast<unsigned long long>(apSyns), static_cast<unsigned long long>(lbsAsks));
    EXPECT_GE(apSyns, 1u) << "no reconnect was tried";
    EXPECT_GE(lbsAsks, 1u) << "discovery was not asked again";
    // No storm: connection attempts back off (the kernel's own SYN retries included), and
    // discovery never sends more than its channels allow (six datagrams and three connections
    // a second at the very most).
    EXPECT_LE(apSyns, 3u * kWatchSeconds);
    EXPECT_LE(lbsAsks, 9u * kWatchSeconds);

    relay.setPartitioned(false);
    const auto healed = Clock::now();
    Clock::time_point back;
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN", 120, healed, &back)) << "no login after the heal";
    std::printf("[figure] partition: logged in again %.1f s after the heal\n",
                std::chrono::duration<double>(back - healed).count());
    EXPECT_EQ(m_journal.count("complete 200"), 1u);
    EXPECT_EQ(m_journal.count("kicked 0"), 0u);
    const uint64_t pushesBefore = m_journal.pushes();
    for (int i = 0; i < 10; ++i) f.push(0, fleet::Push());
    EXPECT_TRUE(m_journal.waitPushes(pushesBefore + 10, 20)) << m_journal.pushes() - pushesBefore << " of 10";
}

// 8 MiB of pushes queued at the AP behind a 4 Mbit/s link: every push arrives, the library's
// memory stays bounded, and the heartbeat keeps going.
TEST_F(BadNetworks, EightMebibytesThroughAFourMegabitLink) {
    ASSERT_NO_FATAL_FAILURE(makeBed(1));
    LinkCondition slow = oneWay(10);
    slow.rateBitsPerSec = 4000000;
    m_bed->link(0).relay().setBoth(slow);
    fleet::FleetConfig config = oneAp(true);
    config.ap[0].pushEvents = false;
    fleet::Fleet& f = startFleet(0, config);
    ASSERT_TRUE(f.running());
    const auto t = initAndLogin(m_bed->link(0).v4B(), f.lbsPorts().at(0));
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN", 30, t));

    constexpr uint32_t kSize = 4096;
    constexpr uint32_t kCount = 8 * 1024 * 1024 / kSize;
#if defined(NIMBRA_TEST_ASAN)
    const size_t heapBefore = __sanitizer_get_current_allocated_bytes();
#else
    const size_t heapBefore = 0;
#endif
    const size_t pingsBefore = f.count("ping");
    const int pongsBefore = m_journal.pongs();
    fleet::Push p;
    p.size = kSize;
    const auto sent = Clock::now();
    f.push(0, p, 0, kCount);
    [[maybe_unused]] size_t heapPeak = heapBefore;
    const auto deadline = sent + std::chrono::seconds(90);
    while (m_journal.pushes() < kCount && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
#if defined(NIMBRA_TEST_ASAN)
        heapPeak = std::max(heapPeak, __sanitizer_get_current_allocated_bytes());
#endif
    }
    const double seconds = secondsSince(sent);
    ASSERT_EQ(m_journal.pushes(), kCount) << "after " << seconds << " s";
    const size_t pings = f.count("ping") - pingsBefore;
    std::printf("[figure] 4 Mbit/s: %u pushes (8 MiB) delivered in %.1f s (%.2f Mbit/s), %zu pings meanwhile\n", kCount,
                seconds, 8.0 * 8 * 1024 * 1024 / 1e6 / seconds, pings);
    // At 4 Mbit/s the transfer takes longer than the 15 s between pings.
    EXPECT_GE(seconds, 15.0);
    EXPECT_GE(pings, 1u) << "no ping reached the AP during the transfer";
    EXPECT_TRUE(m_journal.waitPong(pongsBefore, 20)) << "no pong came back";
    EXPECT_EQ(m_journal.count("conn DISCONNECTED"), 0u);
#if defined(NIMBRA_TEST_ASAN)
    const double growthMiB = static_cast<double>(heapPeak - heapBefore) / (1024.0 * 1024.0);
    std::printf("[figure] 4 Mbit/s: live heap grew by at most %.1f MiB (the fleet's queue of 8 MiB included)\n",
                growthMiB);
    // The fleet holds what it has not sent yet; the library may hold no more than its own
    // bounded receive path (a 4 MiB gate and the transport's rings) on top of that. A library
    // that kept the whole transfer would pass 16 MiB; about 10 MiB is measured.
    EXPECT_LT(growthMiB, 8.0 + 5.0);
#endif
}

}  // namespace
