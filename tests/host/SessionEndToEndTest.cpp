// A host's whole session against the fleet simulator on loopback, through the exported API only:
// discovery from the test LBS, the connection race, the key exchange and the login all run for
// real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/Fleet.h"
#include "nimbra/Nimbra.h"

#if defined(NIMBRA_TEST_ASAN)
// The address sanitizer's count of bytes allocated and not yet freed (freed blocks waiting in its
// quarantine are not counted, unlike the resident size).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace nimbra;
using Clock = std::chrono::steady_clock;

constexpr int kScale = NIMBRA_TEST_TIME_SCALE;  // slower under Wine and ThreadSanitizer

// Everything the host is told, in order, from whichever thread tells it.
class Journal : public Delegate, public Completion, public NimbraLogger {
public:
    Journal() { addNimbraLogger(this); }
    ~Journal() override { removeNimbraLogger(this); }

    void onNimbraStateChanged(State from, State to) override { note("state " + name(from) + "->" + name(to)); }
    void onNimbraConnectionChanged(ConnectionStatus s) override {
        static const char* names[] = {"DISCONNECTED", "CONNECTING", "CONNECTED"};
        note(std::string("conn ") + names[s]);
    }
    void onNimbraKicked(const Code& c) override { note("kicked " + std::to_string(c.value()) + " " + c.desc()); }
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t) override {}
    void onNimbraReAuth() override { note("reauth"); }
    void onComplete(uint64_t id, const Code& c) override {
        completedId = id;
        note("complete " + std::to_string(c.value()));
    }
    void log(int, const char* text) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.emplace_back(text);
    }

    static std::string name(State s) {
        static const char* names[] = {"UNAVAILABLE", "CONNECTING", "ANONYMOUS", "LOGGING_IN", "LOGGED_IN"};
        return names[s];
    }
    bool waitFor(const std::string& entry, int seconds = 20) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(seconds * kScale), [&] {
            for (const auto& e : m_events)
                if (e == entry) return true;
            return false;
        });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.clear();
    }
    uint64_t completedId = 0;

private:
    void note(const std::string& e) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back(e);
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
    std::vector<std::string> m_lines;
};

struct Provider : APLoginTokenProvider {
    APLoginToken getToken() override {
        APLoginToken t;
        t.uid = 1001;
        t.ticket = "TICKET-e2e-s3cr3t";
        t.tokenStr2 = "TOKEN2-e2e-s3cr3t";
        t.tokenStr4 = "TOKEN4-e2e-s3cr3t";
        t.strAccount = "alice";
        return t;
    }
};

class SessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { startFleet(true); }
    void startFleet(bool keepEvents) {
        if (m_fleet) m_fleet->stop();
        fleet::FleetConfig config;
        config.lbs.emplace_back();
        fleet::ApConfig ap;
        ap.fernoId = "4242";
        config.ap.push_back(ap);
        config.keepEvents = keepEvents;
        config.onEvent = [this](const fleet::FleetEvent& e) {
            if (e.event == "login") m_logins.fetch_add(1);
        };
        m_fleet.reset(new fleet::Fleet(config));
        ASSERT_TRUE(m_fleet->start());
        param.lbsTestIP = "127.0.0.1";
        param.lbsTestPort = m_fleet->lbsPorts().at(0);
    }
    void TearDown() override {
        while (svc::deinit() > 0) {
        }
        m_fleet->stop();
    }
    // Polls `done` until it holds or the (scaled) limit passes.
    template <typename Pred> static bool waitFor(Pred done, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds * kScale);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool waitState(State s, int seconds = 20) {
        return waitFor([&] { return svc::state() == s; }, seconds);
    }

    std::atomic<size_t> m_logins{0};  // before the fleet, whose events count it
    std::unique_ptr<fleet::Fleet> m_fleet;
    SDKInitExParam param;
    Journal journal;
    Provider provider;
};

TEST_F(SessionEndToEnd, InitLoginLogoutDeinit) {
    svc::addDelegate(&journal);
    ASSERT_EQ(svc::initWithTest("app", "1.0", param), 1);
    ASSERT_TRUE(waitState(NIMBRA_ANONYMOUS));
    const uint64_t id = svc::login(1001, &provider, &journal);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(journal.waitFor("complete 200"));
    EXPECT_EQ(journal.completedId, id);
    // The user id is stored after onComplete returns; the state change is told after that.
    ASSERT_TRUE(journal.waitFor("state LOGGING_IN->LOGGED_IN"));
    EXPECT_EQ(svc::state(), NIMBRA_LOGGED_IN);
    EXPECT_EQ(svc::userId(), 1001u);
    EXPECT_EQ(svc::fernoId(), 4242u);
    ASSERT_TRUE(m_fleet->waitEvent("login").has_value());

    EXPECT_NE(svc::logout(), 0u);
    EXPECT_EQ(svc::state(), NIMBRA_ANONYMOUS);
    EXPECT_TRUE(m_fleet->waitEvent("logout").has_value());
    EXPECT_EQ(svc::deinit(), 0);
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"conn CONNECTING", "state UNAVAILABLE->CONNECTING", "conn CONNECTED",
                                        "state CONNECTING->ANONYMOUS", "state ANONYMOUS->LOGGING_IN", "complete 200",
                                        "state LOGGING_IN->LOGGED_IN", "state LOGGED_IN->ANONYMOUS",
                                        "conn DISCONNECTED", "state ANONYMOUS->UNAVAILABLE"}));
    // Neither the ticket nor a token reaches any line of the whole session.
    const auto lines = journal.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) ASSERT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(SessionEndToEnd, KickedAndBackAfterALinkLoss) {
    svc::addDelegate(&journal);
    ASSERT_EQ(svc::initWithTest("app", "1.0", param), 1);
    svc::login(1001, &provider, &journal);
    ASSERT_TRUE(journal.waitFor("state LOGGING_IN->LOGGED_IN"));

    // The link is lost and comes back: the session returns without a second completion.
    journal.clear();
    m_fleet->misbehave(0, fleet::Misbehaviour::Reset);
    ASSERT_TRUE(journal.waitFor("state LOGGING_IN->LOGGED_IN"));
    const std::vector<std::string> back = journal.events();
    const std::vector<std::string> expected = {"conn DISCONNECTED",
                                               "conn CONNECTING",
                                               "state LOGGED_IN->CONNECTING",
                                               "conn CONNECTED",
                                               "state CONNECTING->LOGGING_IN",
                                               "state LOGGING_IN->LOGGED_IN"};
    EXPECT_EQ(back, expected);

    journal.clear();
    m_fleet->forceOut(0, 0, 1004, "Token expired");
    ASSERT_TRUE(journal.waitFor("state LOGGED_IN->ANONYMOUS"));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"kicked 1004 Token expired", "state LOGGED_IN->ANONYMOUS"}));
    EXPECT_EQ(svc::userId(), 0u);
}

TEST_F(SessionEndToEnd, AServerErrorEndsAFreshLoginAfterFiveRetries) {
    fleet::ApConfig ap = m_fleet->apConfig(0);
    ap.loginScript = {500};
    m_fleet->setAp(0, ap);
    svc::addDelegate(&journal);
    ASSERT_EQ(svc::initWithTest("app", "1.0", param), 1);
    svc::login(1001, &provider, &journal);
    ASSERT_TRUE(journal.waitFor("complete 500"));
    EXPECT_EQ(svc::state(), NIMBRA_ANONYMOUS);
    EXPECT_EQ(m_fleet->count("login"), 6u);
}

// Threads and descriptors of this process (Linux); -1 where they cannot be counted.
int countUnder(const char* dir) {
#if defined(NIMBRA_HOST_PROC)
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return ec ? -1 : n;
#else
    (void)dir;
    return -1;
#endif
}

// Bytes the process has allocated and not freed; 0 where nobody counts them.
size_t liveHeapBytes() {
#if defined(NIMBRA_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    return 0;
#endif
}

TEST_F(SessionEndToEnd, ManyCyclesLeaveNothingBehind) {
    // Fewer under Wine and ThreadSanitizer, where each cycle is several times slower.
    const int cycles = kScale == 1 ? 1000 : 100;
    // After these the caches and pools of the library and the test have reached their size.
    const int warmUp = cycles / 10;
    // Nothing here may grow with the cycles but the library: the fleet keeps no events, and the
    // fixture's journal, which keeps every log line, is not registered.
    startFleet(false);
    removeNimbraLogger(&journal);
    // The fleet's own thread runs all along; every thread of the library must be gone again.
    const int threadsBefore = countUnder("/proc/self/task");
    int fdsAfterFirst = -1;
    size_t heapAtWarmUp = 0;
    for (int i = 0; i < cycles; ++i) {
        {
            Journal cycle;
            ASSERT_EQ(svc::initWithTest("app", "1.0", param), 1) << "cycle " << i;
            const uint64_t id = svc::login(1001, &provider, &cycle);
            ASSERT_TRUE(cycle.waitFor("complete 200")) << "cycle " << i;
            ASSERT_EQ(cycle.completedId, id);
            ASSERT_NE(svc::logout(), 0u);
            ASSERT_EQ(svc::deinit(), 0) << "cycle " << i;
        }
        if (i == 0) fdsAfterFirst = countUnder("/proc/self/fd");
        if (i + 1 == warmUp) heapAtWarmUp = liveHeapBytes();
    }
    // A thread that ends by itself after the last deinit (the dispatcher's solo thread) gets a
    // bounded moment to finish on a loaded machine; one that leaked is still there after it.
    waitFor([&] { return countUnder("/proc/self/task") <= threadsBefore; }, 5);
    EXPECT_EQ(countUnder("/proc/self/task"), threadsBefore);
    EXPECT_EQ(countUnder("/proc/self/fd"), fdsAfterFirst);
    EXPECT_GE(m_logins.load(), static_cast<size_t>(cycles));
    // Keeping as little as one pointer a cycle, even in a vector that grows by doubling, adds more
    // than 4 bytes a cycle over these cycles; the live heap moves by a few hundred bytes otherwise.
    const size_t heapAtEnd = liveHeapBytes();
    const long long growth = static_cast<long long>(heapAtEnd) - static_cast<long long>(heapAtWarmUp);
    const long long bound = 4LL * (cycles - warmUp);
    RecordProperty("liveHeapAtWarmUp", std::to_string(heapAtWarmUp));
    RecordProperty("liveHeapAtEnd", std::to_string(heapAtEnd));
    EXPECT_LT(growth, bound) << "live heap from cycle " << warmUp << " to " << cycles << ": " << heapAtWarmUp << " -> "
                             << heapAtEnd << " bytes";
}

}  // namespace
