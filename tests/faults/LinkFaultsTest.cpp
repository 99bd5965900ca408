// The whole library, through the exported API, against the fleet simulator while its servers
// fail: an AP killed and brought back on its port, every AP refusing connections for a minute, a
// silent LBS, an LBS name that never resolves, and an AP that falls silent with its connection
// left open. Each run is bounded, moves the test clock in whole seconds, checks the host's
// callbacks in order, and checks that no thread or handle is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/platform/Platform.h"
#include "fleet/Fleet.h"
#include "nimbra/Nimbra.h"
#include "nimbra/RkServiceListener.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "support/Bounded.h"
#include "support/LogCapture.h"
#include "support/FixedTokenProvider.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Events = std::vector<std::string>;

// Every server of these tests listens on a loopback address the library never connects from, so
// that a connect to a stopped AP's port can never be answered by the connecting socket itself
// (a connect from a port equal to its target's on the same address) and no connect of the
// library can take that port while it is closed.
constexpr const char* kHost = "127.0.0.2";
constexpr uint64_t kUid = 1001;

// What the host is told, in order: state and connection changes and completions.
class Journal : public Delegate, public Completion {
public:
    void onNimbraStateChanged(State from, State to) override { note("state " + name(from) + "->" + name(to)); }
    void onNimbraConnectionChanged(ConnectionStatus s) override {
        static const char* const names[] = {"DISCONNECTED", "CONNECTING", "CONNECTED"};
        note(std::string("conn ") + names[s]);
    }
    void onNimbraKicked(const Code& c) override { note("kicked " + std::to_string(c.value())); }
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t) override {}
    void onNimbraReAuth() override { note("reauth"); }
    void onComplete(uint64_t, const Code& c) override { note("complete " + std::to_string(c.value())); }

    static std::string name(State s) {
        static const char* const names[] = {"UNAVAILABLE", "CONNECTING", "ANONYMOUS", "LOGGING_IN", "LOGGED_IN"};
        return names[s];
    }
    // Waits (scaled) until `entry` has been told `times` times.
    bool waitFor(const std::string& entry, size_t times = 1, std::chrono::milliseconds limit = 20000ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, test::scaled(limit), [&] {
            return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), entry)) >= times;
        });
    }
    Events events() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }
    size_t count(const std::string& entry) const {
        std::lock_guard<std::mutex> g(m_mutex);
        return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), entry));
    }
    size_t completions() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                 [](const std::string& e) { return e.rfind("complete ", 0) == 0; }));
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.clear();
    }

private:
    void note(const std::string& e) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back(e);
        m_cv.notify_all();
    }
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    Events m_events;
};

class Provider : public test::FixedTokenProvider {
public:
    Provider() : FixedTokenProvider(kUid, "fault-ticket", "faults") {}
};

// The bodies of the pushes by uid the host receives, in order.
class Pushes : public RkServiceListener {
public:
    void onRecvRaw(uint32_t, const char*, uint32_t) override {}
    void onUidMessage(uint32_t, const Message& m) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_bodies.emplace_back(static_cast<const char*>(m.body().content()), static_cast<size_t>(m.body().size()));
    }
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const Message&) override {}
    void onRpcMessage(uint32_t, const Message&) override {}
    std::vector<std::string> bodies() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_bodies;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_bodies;
};

// Log texts that mark the library's paced steps.
constexpr const char* kConnectAttempt = "connectip: ";          // one connect handed to the transport
constexpr const char* kConnectFailed = "onConnectFailed | ";    // the link told of a failed connect
constexpr const char* kReloadFired = "reloadLBS(reset:";        // a paced endpoint reload ran
constexpr const char* kApReloadFired = "reloadLBS(isApDEBUG:";  // the same with a fixed test AP
constexpr const char* kDiscoveryTick = "[SVC-LBS] _queryAPInfoIfNeeded";
constexpr const char* kResolveTick = "Fetch LBS server IP";
// The transport saw a TCP connect complete; it ended a silent session.
constexpr const char* kTcpConnected = " onConnected, delay:";
constexpr const char* kTransTimedOut = "Trans timeout and need disconnect session,";
// A lost link's next round was put off.
constexpr const char* kBackoffWait = "onActiveLost(lived:";
// A ping went out and the next one was posted, 15 s ahead.
constexpr const char* kHeartbeatPosted = "asyncAfter(after:15, act:APLink::_makeHeartBeat)";

class LinkFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // The first session creates the process-wide objects, which stay: count what is left
        // behind against the state after one whole session.
        warmUp();
        m_before.emplace();
        m_log.clear();
    }
    void TearDown() override {
        test::endsWithin(10000ms, "deinit at teardown", [] {
            while (svc::deinit() > 0) {
            }
        });
        if (m_fleet) m_fleet->stop();
        m_fleet.reset();
        if (!m_before->threadsBack()) {
            std::string late;
            for (const char* mark : {"left to end by itself", "did not stop", "stop timeout"})
                for (const test::LogCapture::Line& l : m_log.matching(mark)) late += "\n" + l.text;
            ADD_FAILURE() << "a thread of the library was left running (" << platform::threadCount() << " now)" << late;
        }
        EXPECT_TRUE(m_before->handlesBack()) << "a socket or handle was left open";
    }

    static void warmUp() {
        fleet::FleetConfig config;
        config.host = kHost;
        config.ap.emplace_back();
        fleet::Fleet warm(config);
        ASSERT_TRUE(warm.start());
        SDKInitExParam param;
        param.apTestIP = kHost;
        param.apTestPort = warm.apPorts().at(0);
        ASSERT_EQ(svc::initWithTest("faults", "1.0", param), 1);
        Journal j;
        Provider provider;
        svc::login(kUid, &provider, &j);
        ASSERT_TRUE(j.waitFor("complete 200"));
        ASSERT_EQ(svc::deinit(), 0);
        warm.stop();
    }

    void startFleet(fleet::FleetConfig config) {
        config.host = kHost;
        m_fleet.reset(new fleet::Fleet(config));
        ASSERT_TRUE(m_fleet->start());
    }
    SDKInitExParam apParam(size_t ap = 0) const {
        SDKInitExParam p;
        p.apTestIP = kHost;
        p.apTestPort = m_fleet->apPorts().at(ap);
        return p;
    }
    SDKInitExParam lbsParam() const {
        SDKInitExParam p;
        p.lbsTestIP = kHost;
        p.lbsTestPort = m_fleet->lbsPorts().at(0);
        return p;
    }
    // Init, login and LOGGED_IN; the journal is emptied afterwards.
    void initAndLogin(const SDKInitExParam& param) {
        svc::addDelegate(&m_journal);
        ASSERT_EQ(svc::initWithTest("faults", "1.0", param), 1);
        ASSERT_NE(svc::login(kUid, &m_provider, &m_journal), 0u);
        ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN"));
        ASSERT_EQ(m_journal.completions(), 1u);
        m_journal.clear();
    }

    size_t lines(const char* needle) const { return m_log.matching(needle).size(); }
    size_t fleetCount(const std::string& event, const std::string& role, const std::string& transport = "") const {
        size_t n = 0;
        for (const fleet::FleetEvent& e : m_fleet->events())
            n += e.event == event && e.role == role && (transport.empty() || e.transport == transport) ? 1 : 0;
        return n;
    }
    // One whole second of test-clock time, then a bounded wait until `ran()` shows that the
    // library has acted on it.
    template <typename Ran> bool step(Ran ran, std::chrono::milliseconds limit = 3000ms) {
        test::advanceClock(1s);
        return test::waitUntil(ran, limit);
    }
    // The connection ids in the lines with `needle`.
    std::set<uint64_t> connIds(const char* needle) const {
        std::set<uint64_t> ids;
        for (const test::LogCapture::Line& l : m_log.matching(needle)) {
            const size_t at = l.text.find("connId: ");
            if (at != std::string::npos) ids.insert(std::strtoull(l.text.c_str() + at + 8, nullptr, 10));
        }
        return ids;
    }
    uint64_t lastConnId() const {
        const std::set<uint64_t> ids = connIds(kConnectAttempt);
        return ids.empty() ? 0 : *ids.rbegin();
    }
    // While every AP refuses: until there are connects after `since` and each has been reported
    // failed, so that nothing is in flight.
    bool refusalsSettled(uint64_t since) {
        return test::waitUntil(
            [&] {
                const std::set<uint64_t> failed = connIds(kConnectFailed);
                const std::set<uint64_t> attempts = connIds(kConnectAttempt);
                if (attempts.empty() || *attempts.rbegin() <= since) return false;
                for (uint64_t id : attempts)
                    if (id > since && failed.count(id) == 0) return false;
                return true;
            },
            3000ms);
    }
    static int64_t secondsSince(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count() + 1;
    }

    test::LogCapture m_log;
    std::unique_ptr<fleet::Fleet> m_fleet;
    Journal m_journal;
    Provider m_provider;
    std::optional<test::ResourceSnapshot> m_before;
};

const Events kLossWithLogin = {"conn DISCONNECTED", "conn CONNECTING", "state LOGGED_IN->CONNECTING"};
const Events kBackLoggedIn = {"conn CONNECTED", "state CONNECTING->LOGGING_IN", "state LOGGING_IN->LOGGED_IN"};

Events concat(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

fleet::Push pushOf(const std::string& body) {
    fleet::Push p;
    p.body = body;
    return p;
}

TEST_F(LinkFaults, AnApKilledAndRestartedOnItsPortTakesTheSessionBackWithoutASecondCompletion) {
    fleet::FleetConfig config;
    config.ap.emplace_back();
    startFleet(config);
    initAndLogin(apParam());
    Pushes pushes;
    svc::service()->addListener(&pushes);
    m_fleet->push(0, pushOf("before the kill"));
    ASSERT_TRUE(test::waitUntil([&] { return pushes.bodies().size() == 1; }, 10000ms));

    const uint64_t lastUp = lastConnId();
    m_fleet->stopAp(0);
    ASSERT_TRUE(m_journal.waitFor("state LOGGED_IN->CONNECTING"));
    // Refused for a few seconds: the fixed AP is tried again once a second.
    ASSERT_TRUE(refusalsSettled(lastUp));
    for (int i = 0; i < 3; ++i) {
        const size_t fired = lines(kApReloadFired);
        const uint64_t last = lastConnId();
        ASSERT_TRUE(step([&] { return lines(kApReloadFired) > fired; })) << "no retry in second " << i;
        ASSERT_TRUE(refusalsSettled(last)) << "second " << i;
    }
    EXPECT_EQ(m_journal.events(), kLossWithLogin);
    EXPECT_EQ(fleetCount("accept", "ap"), 1u);

    ASSERT_TRUE(m_fleet->restartAp(0));
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN"));
    const std::vector<std::string> after = {"after 1", "after 2", "after 3", "after 4", "after 5"};
    for (const std::string& body : after) m_fleet->push(0, pushOf(body));
    ASSERT_TRUE(test::waitUntil([&] { return pushes.bodies().size() >= 1 + after.size(); }, 10000ms));

    EXPECT_EQ(m_journal.events(), concat(kLossWithLogin, kBackLoggedIn));
    EXPECT_EQ(m_journal.completions(), 0u) << "the login completed once, before the kill";
    EXPECT_EQ(pushes.bodies(), concat({"before the kill"}, after));
    EXPECT_EQ(fleetCount("accept", "ap"), 2u);
    EXPECT_EQ(fleetCount("login", "ap"), 2u);
    svc::service()->removeListener(&pushes);
}

TEST_F(LinkFaults, EveryApRefusingForAMinuteIsRetriedAtAPacedRateUntilOneIsBack) {
    fleet::FleetConfig config;
    config.lbs.emplace_back();
    config.ap.resize(2);
    startFleet(config);
    initAndLogin(lbsParam());
    // The AP the session is on goes last, so that the link never gets to the other one.
    const std::optional<fleet::FleetEvent> login = m_fleet->waitEvent("login");
    ASSERT_TRUE(login.has_value());
    const size_t active = static_cast<size_t>(login->server);
    // The race reached both.
    const size_t accepts = fleetCount("accept", "ap");
    const uint64_t lastUp = lastConnId();
    m_fleet->stopAp(1 - active);
    m_fleet->stopAp(active);
    ASSERT_TRUE(m_journal.waitFor("state LOGGED_IN->CONNECTING"));
    ASSERT_TRUE(refusalsSettled(lastUp));

    // Pacing: an endpoint reload runs at most once a second (one is pending at a time, posted
    // one second ahead), and each reload leads to at most two rounds, the cached list at once
    // and the answer of the discovery it starts; a round raises at most four connects, here
    // both endpoints. So at most 2 x 2 connects per second, and at least one round per second.
    const auto begin = Clock::now();
    const size_t attemptsBefore = lines(kConnectAttempt);
    const size_t requestsBefore = fleetCount("request", "lbs");
    constexpr int kSeconds = 60;
    for (int i = 0; i < kSeconds; ++i) {
        const size_t fired = lines(kReloadFired);
        const uint64_t last = lastConnId();
        ASSERT_TRUE(step([&] { return lines(kReloadFired) > fired; })) << "no reload in second " << i;
        ASSERT_TRUE(refusalsSettled(last)) << "second " << i;
    }
    const size_t attempts = lines(kConnectAttempt) - attemptsBefore;
    const size_t requests = fleetCount("request", "lbs") - requestsBefore;
    const int64_t elapsed = kSeconds + secondsSince(begin);
    EXPECT_GE(attempts, 2u * kSeconds);
    EXPECT_LE(attempts, static_cast<size_t>(4 * elapsed));
    // One discovery per reload, over UDP and TCP.
    EXPECT_LE(requests, static_cast<size_t>(2 * elapsed));
    EXPECT_EQ(fleetCount("accept", "ap"), accepts) << "nothing reached a stopped AP";
    EXPECT_EQ(m_journal.events(), kLossWithLogin);

    ASSERT_TRUE(m_fleet->restartAp(1));
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN"));
    EXPECT_EQ(m_journal.events(), concat(kLossWithLogin, kBackLoggedIn));
    EXPECT_EQ(m_journal.completions(), 0u);
    EXPECT_EQ(fleetCount("accept", "ap"), accepts + 1);
}

// The most starts a discovery channel can make within `seconds` of its first: after n starts it
// waits min(n, cap) whole seconds and starts at the next tick after them.
size_t fastestStarts(int64_t seconds, int64_t cap) {
    size_t starts = 1;
    int64_t at = 0;
    for (int64_t n = 1; at + std::min(n, cap) + 1 <= seconds; ++n) {
        at += std::min(n, cap) + 1;
        ++starts;
    }
    return starts;
}

TEST_F(LinkFaults, ASilentLbsIsAskedAtItsPacedRateAndTheSessionFollowsItsFirstAnswer) {
    fleet::FleetConfig config;
    fleet::LbsConfig lbs;
    lbs.silent = true;
    config.lbs.push_back(lbs);
    config.ap.emplace_back();
    startFleet(config);
    const auto begin = Clock::now();
    svc::addDelegate(&m_journal);
    ASSERT_EQ(svc::initWithTest("faults", "1.0", lbsParam()), 1);
    ASSERT_NE(svc::login(kUid, &m_provider, &m_journal), 0u);

    // One tick a second; the UDP channel backs off to one request per 6 s, the TCP channel to
    // one per 3 s, and neither gives up.
    constexpr int kSeconds = 60;
    // The second half's requests, counted from one reading at its start to one at the end: a
    // request may reach the fleet at any moment after the tick that sent it, also between two
    // readings of a per-second count.
    size_t udpAtHalf = 0, tcpAtHalf = 0;
    for (int i = 0; i < kSeconds; ++i) {
        const size_t ticks = lines(kDiscoveryTick);
        if (i == kSeconds / 2) {
            udpAtHalf = fleetCount("request", "lbs", "udp");
            tcpAtHalf = fleetCount("request", "lbs", "tcp");
        }
        ASSERT_TRUE(step([&] { return lines(kDiscoveryTick) > ticks; })) << "no discovery tick in second " << i;
    }
    const size_t udpLate = fleetCount("request", "lbs", "udp") - udpAtHalf;
    const size_t tcpLate = fleetCount("request", "lbs", "tcp") - tcpAtHalf;
    const int64_t elapsed = kSeconds + secondsSince(begin);
    EXPECT_LE(fleetCount("request", "lbs", "udp"), fastestStarts(elapsed, 5));
    EXPECT_LE(fleetCount("request", "lbs", "tcp"), fastestStarts(elapsed, 2));
    // Less one for the first wait cut by the window's start, one for a request still on its way.
    EXPECT_GE(udpLate, static_cast<size_t>(kSeconds / 2 / 6 - 2));
    EXPECT_GE(tcpLate, static_cast<size_t>(kSeconds / 2 / 3 - 2));
    EXPECT_EQ(fleetCount("accept", "ap"), 0u);
    EXPECT_EQ(svc::state(), NIMBRA_CONNECTING);
    EXPECT_EQ(m_journal.events(), (Events{"conn CONNECTING", "state UNAVAILABLE->CONNECTING"}));

    fleet::LbsConfig answering = m_fleet->lbsConfig(0);
    answering.silent = false;
    m_fleet->setLbs(0, answering);
    // Seconds pass until a channel may ask again; then the link races in real time, where a
    // moved clock cannot cut its connect short.
    for (int i = 0; i < 10 && fleetCount("accept", "ap") == 0; ++i) {
        const size_t ticks = lines(kDiscoveryTick);
        step([&] { return lines(kDiscoveryTick) > ticks || fleetCount("accept", "ap") > 0; });
    }
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN"));
    EXPECT_EQ(m_journal.events(),
              (Events{"conn CONNECTING", "state UNAVAILABLE->CONNECTING", "conn CONNECTED",
                      "state CONNECTING->LOGGING_IN", "complete 200", "state LOGGING_IN->LOGGED_IN"}));
}

TEST_F(LinkFaults, AnLbsNameThatNeverResolvesIsRetriedOnceASecondAndDeinitIsPrompt) {
    // Without test addresses the library resolves its built-in test LBS name; only a name that
    // never resolves keeps this test on the machine.
    if (!platform::isNeverResolvedName(svc::LBSAdapterImpl::defaultTestLbsHost()))
        GTEST_SKIP() << "the build names a real test LBS host";
    const auto begin = Clock::now();
    svc::addDelegate(&m_journal);
    ASSERT_EQ(svc::initWithTest("faults", "1.0", SDKInitExParam()), 1);
    ASSERT_NE(svc::login(kUid, &m_provider, &m_journal), 0u);

    constexpr int kSeconds = 30;
    const size_t before = lines(kResolveTick);
    for (int i = 0; i < kSeconds; ++i) {
        const size_t resolves = lines(kResolveTick);
        ASSERT_TRUE(step([&] { return lines(kResolveTick) > resolves; })) << "no resolution in second " << i;
    }
    // One resolution per discovery tick, and a tick a second.
    EXPECT_LE(lines(kResolveTick), static_cast<size_t>(kSeconds + secondsSince(begin)));
    EXPECT_GE(lines(kResolveTick) - before, static_cast<size_t>(kSeconds));
    EXPECT_EQ(lines(kDiscoveryTick), 0u) << "no LBS server to ask";
    EXPECT_EQ(m_journal.events(), (Events{"conn CONNECTING", "state UNAVAILABLE->CONNECTING"}));

    test::endsWithin(3000ms, "deinit while resolving", [] { EXPECT_EQ(svc::deinit(), 0); });
    EXPECT_EQ(m_journal.events(), (Events{"conn CONNECTING", "state UNAVAILABLE->CONNECTING", "conn DISCONNECTED",
                                          "complete 400", "state CONNECTING->UNAVAILABLE"}));
}

TEST_F(LinkFaults, AHalfOpenLinkIsDroppedOnceAtTheTransferTimeOutAndReplacedByAFreshOne) {
    fleet::FleetConfig config;
    config.ap.emplace_back();
    startFleet(config);
    // Everything the library has read of this connection arrived after this moment.
    const auto begin = Clock::now();
    initAndLogin(apParam());
    m_fleet->misbehave(0, fleet::Misbehaviour::Silence);
    ASSERT_TRUE(m_fleet->waitEvent("misbehave").has_value());

    // The transport drops a connection that has read nothing for more than 45 s. Two heartbeat
    // periods pass with pings to the silent AP, then the clock moves to just short of the
    // time-out, counting the real time since the last read: the link stays all along.
    constexpr int64_t kTimeoutMs = 45000;
    const auto quiet = test::scaled(300ms);
    int64_t moved = 0;
    for (int period = 0; period < 2; ++period) {
        const size_t posted = lines(kHeartbeatPosted);
        test::advanceClock(15s);
        moved += 15;
        ASSERT_TRUE(test::waitUntil([&] { return lines(kHeartbeatPosted) > posted; }, 3000ms))
            << "no ping at " << moved;
    }
    const int64_t spentMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    const int64_t shortOf = (kTimeoutMs - spentMs - quiet.count() - 200) / 1000;
    ASSERT_GE(shortOf, moved + 5) << "the session took too long to compare against the time-out";
    test::advanceClock(std::chrono::seconds(shortOf - moved));
    EXPECT_FALSE(m_journal.waitFor("conn DISCONNECTED", 1, quiet / test::kTimeScale)) << "dropped before 45 s";
    EXPECT_EQ(m_journal.events(), Events{});

    test::advanceClock(std::chrono::seconds(kTimeoutMs / 1000 + 1 - shortOf));
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN"));
    // One loss only: the new connection stays.
    EXPECT_FALSE(m_journal.waitFor("conn DISCONNECTED", 2, quiet / test::kTimeScale));
    EXPECT_EQ(m_journal.events(), concat(kLossWithLogin, kBackLoggedIn));
    EXPECT_EQ(m_journal.completions(), 0u);
    EXPECT_EQ(fleetCount("accept", "ap"), 2u);
    const std::vector<fleet::FleetEvent> events = m_fleet->events();
    std::vector<uint64_t> loginConns;
    for (const fleet::FleetEvent& e : events)
        if (e.event == "login") loginConns.push_back(e.conn);
    ASSERT_EQ(loginConns.size(), 2u);
    EXPECT_NE(loginConns[0], loginConns[1]) << "the session came back on a fresh connection";
}

// Fault: an AP that took the connection and never sent its key exchange held the link in
// CONNECTING for the 45 s of a live link's silence; a lone silent AP now costs 10 s.
TEST_F(LinkFaults, AnApThatNeverSendsItsKeyExchangeIsGivenUpAfterTenSeconds) {
    fleet::FleetConfig config;
    fleet::ApConfig silent;
    silent.keyExchange = fleet::KeyExchange::Never;
    config.ap.push_back(silent);
    startFleet(config);
    svc::addDelegate(&m_journal);
    ASSERT_EQ(svc::initWithTest("faults", "1.0", apParam()), 1);
    ASSERT_NE(svc::login(kUid, &m_provider, &m_journal), 0u);
    ASSERT_TRUE(m_fleet->waitEvent("accept").has_value());
    // The silence counts from the moment the transport saw the TCP connect complete.
    ASSERT_TRUE(test::waitUntil([&] { return lines(kTcpConnected) > 0; }, 5000ms));
    const auto quiet = test::scaled(300ms);
    // Real time runs on as well, slower under Wine and the thread sanitizer: leave it a margin.
    const std::chrono::seconds margin(test::kTimeScale);
    test::advanceClock(10s - margin);
    EXPECT_FALSE(test::waitUntil([&] { return lines(kTransTimedOut) > 0; }, quiet / test::kTimeScale))
        << "given up before 10 s";
    fleet::ApConfig answering = silent;
    answering.keyExchange = fleet::KeyExchange::OnAccept;
    m_fleet->setAp(0, answering);
    test::advanceClock(margin + 1s);
    ASSERT_TRUE(test::waitUntil([&] { return lines(kTransTimedOut) > 0; }, 3000ms)) << "still waiting after 11 s";
    // The fixed test AP is tried again a second later, and answers this time.
    for (int i = 0; i < 5 && fleetCount("accept", "ap") < 2; ++i) step([&] { return fleetCount("accept", "ap") >= 2; });
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN"));
    EXPECT_EQ(fleetCount("accept", "ap"), 2u);
    EXPECT_EQ(m_journal.completions(), 1u);
}

// Fault: an AP that answered the login and closed at once made the library reconnect as fast as
// it could, thousands of connects in ten seconds. A link that ends that soon is a failure of its
// AP, and the next round waits for longer after each; a behaving AP is back within 35 s.
TEST_F(LinkFaults, AnApThatClosesRightAfterEveryLoginIsReconnectedToWithBackOff) {
    fleet::FleetConfig config;
    fleet::ApConfig closing;
    closing.closeAfterLogin = true;
    config.ap.push_back(closing);
    startFleet(config);
    svc::addDelegate(&m_journal);
    ASSERT_EQ(svc::initWithTest("faults", "1.0", apParam()), 1);
    ASSERT_NE(svc::login(kUid, &m_provider, &m_journal), 0u);
    ASSERT_TRUE(m_fleet->waitEvent("login").has_value());

    // Ten seconds of the test clock, a second at a time, each with real time to storm in.
    constexpr size_t kMaxConnects = 30;
    const auto window = test::scaled(300ms) / test::kTimeScale;
    for (int i = 0; i < 10; ++i) {
        test::advanceClock(1s);
        test::waitUntil([&] { return fleetCount("accept", "ap") > kMaxConnects; }, window);
    }
    const size_t connects = fleetCount("accept", "ap");
    EXPECT_LE(connects, kMaxConnects) << "reconnected without pause";
    EXPECT_GE(connects, 3u) << "gave up on the AP";
    EXPECT_GE(lines(kBackoffWait), 1u);

    fleet::ApConfig behaving = closing;
    behaving.closeAfterLogin = false;
    m_fleet->setAp(0, behaving);
    const size_t loginsBefore = m_journal.count("state LOGGING_IN->LOGGED_IN");
    int seconds = 0;
    for (; seconds < 35 && m_journal.count("state LOGGING_IN->LOGGED_IN") <= loginsBefore; ++seconds)
        step([&] { return m_journal.count("state LOGGING_IN->LOGGED_IN") > loginsBefore; }, window);
    ASSERT_TRUE(m_journal.waitFor("state LOGGING_IN->LOGGED_IN", loginsBefore + 1, 3000ms))
        << "not logged in again within 35 s of the AP behaving";
    // And it stays: the connection that logged in last is left open.
    const size_t closes = m_fleet->count("close");
    EXPECT_FALSE(test::waitUntil([&] { return m_fleet->count("close") > closes; }, window));
    EXPECT_EQ(svc::state(), NIMBRA_LOGGED_IN);
}

}  // namespace
}  // namespace nimbra
