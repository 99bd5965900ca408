// Every timer of the library, while it is pending, against a step of the wall clock by an hour
// either way (a user or a time service setting the system time): none may fire early or late.
// The whole library runs against the fleet simulator; each case brings one timer to where it is
// pending, steps the wall clock, then moves the steady clock: at half the timer's period it has
// not fired, and within a few seconds past its period it has.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "fleet/Fleet.h"
#include "nimbra/Nimbra.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "sarnic/talvoTrans/TalvoReportManager.h"
#include "support/FixedTokenProvider.h"
#include "support/HttpCollector.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

// Loopback, but never an address the library connects from (as in the other fault tests).
constexpr const char* kHost = "127.0.0.2";
constexpr uint64_t kUid = 1001;

class Provider : public test::FixedTokenProvider {
public:
    Provider() : FixedTokenProvider(kUid, "wall-step-ticket", "wallstep") {}
};

class WallStepTimers;

struct TimerCase {
    const char* name;
    // Brings the library to where the timer is pending; returns its period in whole seconds.
    int (WallStepTimers::*arm)();
    // How many times it has fired so far.
    size_t (WallStepTimers::*fired)() const;
};

class WallStepTimers : public ::testing::TestWithParam<std::tuple<TimerCase, int>> {
public:
    // ---- the cases ----

    // A login request the AP never answers is sent again after 15 s.
    int armLoginTimeout() {
        if (!startFleet(fleet::FleetConfig{}) || !init(apParam())) return 0;
        if (!test::waitUntil([] { return svc::state() == NIMBRA_ANONYMOUS; }, 10000ms)) return fail("no link");
        m_fleet->misbehave(0, fleet::Misbehaviour::Silence);
        if (!m_fleet->waitEvent("misbehave").has_value()) return fail("AP not silenced");
        if (svc::login(kUid, &m_provider, nullptr) == 0) return fail("login refused");
        if (!test::waitUntil([&] { return lines("[SVC-Runtime] _login | {") > 0; })) return fail("no login sent");
        settle();
        return 15;
    }
    size_t loginTimeouts() const { return lines("login from user after timeout"); }

    // A re-login answered with an error is sent again after the pacer's delay; its bound
    // doubles with each answer, and the case waits for one of 6 s or more.
    int armPacedRetry() {
        if (!startFleet(fleet::FleetConfig{}) || !init(apParam())) return 0;
        if (svc::login(kUid, &m_provider, nullptr) == 0) return fail("login refused");
        if (!test::waitUntil([] { return svc::state() == NIMBRA_LOGGED_IN; }, 10000ms)) return fail("not logged in");
        fleet::ApConfig ap = m_fleet->apConfig(0);
        ap.loginScript = {500};
        m_fleet->setAp(0, ap);
        m_fleet->misbehave(0, fleet::Misbehaviour::Close);
        for (int i = 0; i < 40; ++i) {
            const uint64_t afterMs = lastPaceMs();
            if (afterMs >= 6000) {
                settle();
                return static_cast<int>((afterMs + 999) / 1000);
            }
            const size_t paced = lines("_paceRetry(");
            test::advanceClock(1s);
            test::waitUntil([&] { return lines("_paceRetry(") > paced; }, 500ms);
        }
        return fail("the pacer's delay never grew to 6 s");
    }
    size_t errorLogins() const { return fleetCount("login", "ap", "", 500); }

    // Pings go out every 15 s while connected.
    int armHeartbeat() {
        if (!startFleet(fleet::FleetConfig{})) return 0;
        if (!initAndLogin(apParam())) return 0;
        if (!test::waitUntil([&] { return fleetCount("ping", "ap") > 0; })) return fail("no first ping");
        settle();
        return 15;
    }
    size_t pings() const { return fleetCount("ping", "ap"); }

    // The first report of the ping delays comes 15 s after the connect.
    int armDelayReport() {
        if (!startFleet(fleet::FleetConfig{})) return 0;
        if (!initAndLogin(apParam())) return 0;
        if (!test::waitUntil([&] { return lines("Receive heartbeat pong package") > 0; })) return fail("no pong");
        settle();
        return 15;
    }
    size_t delayReports() const { return lines("[SVC-APLink] _reportHeartBeatDelay"); }

    // With its only AP refusing, the link tries it again after a one-second reload.
    int armReload() {
        if (!startFleet(fleet::FleetConfig{})) return 0;
        if (!initAndLogin(apParam())) return 0;
        m_fleet->stopAp(0);
        if (!test::waitUntil([] { return svc::state() == NIMBRA_CONNECTING; }, 10000ms)) return fail("link stayed");
        // Nothing in flight: the reload after the last refusal is pending.
        if (!test::waitUntil([&] { return lines("onConnectFailed | ") > 0 && refusalsSettled(); }, 10000ms))
            return fail("connects still in flight");
        settle();
        return 1;
    }
    size_t reloads() const { return lines("reloadLBS(isApDEBUG:"); }

    // A silent LBS is asked again over UDP once the channel's back-off has passed: after n
    // starts it waits min(n, 5) whole seconds, then starts at the next discovery tick. The case
    // drives it to the five-second wait.
    int armLbsChannelRestart() {
        fleet::FleetConfig config;
        fleet::LbsConfig lbs;
        lbs.silent = true;
        config.lbs.push_back(lbs);
        config.ap.emplace_back();
        if (!startFleet(config) || !init(lbsParam())) return 0;
        if (!test::waitUntil([&] { return udpRequests() > 0; }, 10000ms)) return fail("no first LBS request");
        for (int i = 0; i < 30 && udpRequests() < 5; ++i) {
            const size_t sent = udpRequests();
            test::advanceClock(1s);
            test::waitUntil([&] { return udpRequests() > sent; }, 500ms);
        }
        if (udpRequests() < 5) return fail("the channel was not restarted four times");
        return 6;
    }
    size_t udpRequests() const { return fleetCount("request", "lbs", "udp"); }

    // The transport's statistics go to the collector once a minute.
    int armStatistics() {
        fleet::FleetConfig config;
        config.ap.emplace_back();
        config.collector = true;
        if (!startFleet(config)) return 0;
        // The fleet's collector listens on 127.0.0.1 whatever the fleet's host.
        if (!TalvoTrans::TalvoReportManager::setCollector("127.0.0.1", m_fleet->collectorPort()))
            return fail("collector refused");
        if (!initAndLogin(apParam())) return 0;
        auto* stats = TalvoTrans::StatReportManager::getInstance();
        if (!test::waitUntil([&] { return stats->lastReportSec() != 0; })) return fail("reporter not running");
        return 60;
    }
    size_t reports() const { return m_fleet->collector()->requests().size(); }

    // The connection service's statistics line comes at most every 5 s while there is traffic.
    int armConnectionStatistics() {
        if (!startFleet(fleet::FleetConfig{})) return 0;
        if (!initAndLogin(apParam())) return 0;
        for (int i = 0; i < 10 && transLogs() == 0; ++i) {
            test::advanceClock(1s);
            test::waitUntil([&] { return transLogs() > 0; }, 500ms);
        }
        if (transLogs() == 0) return fail("no statistics line");
        return 5;
    }
    size_t transLogs() const { return lines("[SVC-ConnectionService] transLog"); }

protected:
    void TearDown() override {
        while (svc::deinit() > 0) {
        }
        if (m_fleet) m_fleet->stop();
    }

    int fail(const char* what) {
        ADD_FAILURE() << what;
        return 0;
    }
    bool startFleet(fleet::FleetConfig config) {
        config.host = kHost;
        if (config.ap.empty()) config.ap.emplace_back();
        m_fleet.reset(new fleet::Fleet(config));
        return m_fleet->start() || fail("the fleet did not start") != 0;
    }
    SDKInitExParam apParam() const {
        SDKInitExParam p;
        p.apTestIP = kHost;
        p.apTestPort = m_fleet->apPorts().at(0);
        return p;
    }
    SDKInitExParam lbsParam() const {
        SDKInitExParam p;
        p.lbsTestIP = kHost;
        p.lbsTestPort = m_fleet->lbsPorts().at(0);
        return p;
    }
    bool init(const SDKInitExParam& param) {
        return svc::initWithTest("wallstep", "1.0", param) == 1 || fail("init failed") != 0;
    }
    bool initAndLogin(const SDKInitExParam& param) {
        if (svc::initWithTest("wallstep", "1.0", param) != 1) return fail("init failed") != 0;
        if (svc::login(kUid, &m_provider, nullptr) == 0) return fail("login refused") != 0;
        if (!test::waitUntil([] { return svc::state() == NIMBRA_LOGGED_IN; }, 10000ms))
            return fail("not logged in") != 0;
        return true;
    }
    // Waits until the SDK thread has finished the job it is running: a timer that job posts is
    // then in place.
    static void settle() {
        Dispatcher::sync("settle", [] {});
    }

    size_t lines(const char* needle) const { return m_log.matching(needle).size(); }
    size_t fleetCount(const std::string& event, const std::string& role, const std::string& transport = "",
                      int64_t code = -1) const {
        size_t n = 0;
        for (const fleet::FleetEvent& e : m_fleet->events())
            n += e.event == event && e.role == role && (transport.empty() || e.transport == transport) &&
                         (code < 0 || e.code == code)
                     ? 1
                     : 0;
        return n;
    }
    // The delay of the last paced retry, 0 before the first.
    uint64_t lastPaceMs() const {
        const std::vector<test::LogCapture::Line> paced = m_log.matching("_paceRetry(");
        if (paced.empty()) return 0;
        const std::string& text = paced.back().text;
        const size_t at = text.find("afterMs:");
        return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 8, nullptr, 10);
    }
    // Every connect handed to the transport since the link was up has been reported failed.
    bool refusalsSettled() const {
        auto ids = [&](const char* needle, const char* key) {
            std::set<uint64_t> out;
            for (const test::LogCapture::Line& l : m_log.matching(needle)) {
                const size_t at = l.text.find(key);
                if (at != std::string::npos)
                    out.insert(std::strtoull(l.text.c_str() + at + std::string(key).size(), nullptr, 10));
            }
            return out;
        };
        const std::set<uint64_t> failed = ids("onConnectFailed | ", "connId: ");
        const std::set<uint64_t> up = ids("activeLink: ", "ConnId: ");
        const uint64_t lastUp = up.empty() ? 0 : *up.rbegin();
        for (uint64_t id : ids("connectip: ", "connId: "))
            if (id > lastUp && failed.count(id) == 0) return false;
        return true;
    }

    test::LogCapture m_log;
    std::unique_ptr<fleet::Fleet> m_fleet;
    Provider m_provider;
};

void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

const TimerCase kCases[] = {
    {"LoginTimeout", &WallStepTimers::armLoginTimeout, &WallStepTimers::loginTimeouts},
    {"PacedRetry", &WallStepTimers::armPacedRetry, &WallStepTimers::errorLogins},
    {"Heartbeat", &WallStepTimers::armHeartbeat, &WallStepTimers::pings},
    {"DelayReport", &WallStepTimers::armDelayReport, &WallStepTimers::delayReports},
    {"Reload", &WallStepTimers::armReload, &WallStepTimers::reloads},
    {"LbsChannelRestart", &WallStepTimers::armLbsChannelRestart, &WallStepTimers::udpRequests},
    {"StatisticsReport", &WallStepTimers::armStatistics, &WallStepTimers::reports},
    {"ConnectionStatisticsLine", &WallStepTimers::armConnectionStatistics, &WallStepTimers::transLogs},
};

TEST_P(WallStepTimers, NeitherEarlyNorLate) {
    const TimerCase& c = std::get<0>(GetParam());
    const int stepHours = std::get<1>(GetParam());
    const int period = (this->*c.arm)();
    ASSERT_GT(period, 0) << c.name << ": not armed";
    const size_t before = (this->*c.fired)();
    test::stepWallClock(std::chrono::hours(stepHours));

    // Half the period: not yet. A poll of every loop (200 ms, 300 ms, 50 ms) passes meanwhile,
    // in real time, which the moved clock runs on with.
    const int half = period / 2;
    if (half >= 1) {
        test::advanceClock(std::chrono::seconds(half));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ((this->*c.fired)(), before) << c.name << ": fired early, " << half << " s of " << period;
    }
    // Short of the period, then a second at a time: it fires at the period, give or take the
    // real time the case took and a poll.
    if (period - 1 > half) test::advanceClock(std::chrono::seconds(period - 1 - half));
    int moved = std::max(half, period - 1);
    while ((this->*c.fired)() == before && moved < period + 3) {
        test::advanceClock(1s);
        ++moved;
        test::waitUntil([&] { return (this->*c.fired)() > before; }, 700ms);
    }
    EXPECT_GT((this->*c.fired)(), before) << c.name << ": not fired " << moved << " s into a " << period << " s period";
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<TimerCase, int>>& info) {
    const int hours = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + (hours > 0 ? "_WallForward" : "_WallBack");
}

INSTANTIATE_TEST_SUITE_P(Timers, WallStepTimers,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, -1)), caseName);

}  // namespace
}  // namespace nimbra
