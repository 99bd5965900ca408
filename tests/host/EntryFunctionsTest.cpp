// The entry functions as a host sees them: only the exported headers and the shared library.
// The plain init asks the built-in LBS names, which never resolve, so nothing leaves the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/Nimbra.h"

namespace {

using namespace nimbra;

class Lines : public NimbraLogger {
public:
    Lines() { addNimbraLogger(this); }
    ~Lines() override { removeNimbraLogger(this); }
    void log(int, const char* text) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.emplace_back(text);
    }
    size_t count(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_mutex);
        return static_cast<size_t>(std::count_if(
            m_lines.begin(), m_lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Keeps the latest result and the number of calls. The tests read the fields without the lock, so
// they do it only once the call is known to be over: after a login that completed on the same
// thread, or after waitCalls.
class RecordingCompletion : public Completion {
public:
    void onComplete(uint64_t id, const Code& code) override {
        std::lock_guard<std::mutex> g(m_mutex);
        lastId = id;
        value = code.value();
        // A std::string must not be built from a null pointer, so a missing description is kept as
        // empty text.
        text = code.desc() ? code.desc() : "";
        thread = std::this_thread::get_id();
        ++calls;
        // Notified under the lock, so a waiter cannot leave waitCalls and destroy this object
        // while the condition variable is still in use.
        m_cv.notify_all();
    }
    // Returns at once if the calls have already happened, and false after 20 seconds without them.
    // More than n calls also satisfy it, so a test for exactly one must check the count as well.
    bool waitCalls(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Starts at a value other than 0, so that a reported id of 0 can be told from no call at all.
    uint64_t lastId = 99;
    unsigned value = 0;
    std::string text;
    std::thread::id thread;
    int calls = 0;
};

struct Provider : APLoginTokenProvider {
    APLoginToken getToken() override {
        APLoginToken t;
        t.uid = 5;
        return t;
    }
};

// Calls back a test function at one state change, on the SDK thread.
class HookDelegate : public DummyDelegate {
public:
    void onNimbraStateChanged(State from, State to) override {
        // Calling an empty std::function throws, so a test may set just the hook it needs.
        if (hook) hook(from, to);
    }
    void onNimbraConnectionChanged(ConnectionStatus s) override {
        if (connectionHook) connectionHook(s);
    }
    std::function<void(State, State)> hook;
    std::function<void(ConnectionStatus)> connectionHook;
};

const SDKInitExParam kPlain;

TEST(EntryFunctions, InitAndDeinitAreCounted) {
    Lines lines;
    EXPECT_EQ(svc::init("app", "1.0", kPlain), 1);
    EXPECT_EQ(svc::state(), NIMBRA_CONNECTING);
    EXPECT_EQ(svc::init("app", "1.0", kPlain), 2);
    EXPECT_EQ(svc::init("other", "1.0", kPlain), -1);  // another application: count unchanged
    EXPECT_EQ(lines.count("ERROR with diff appNameapp"), 1u);
    EXPECT_EQ(svc::deinit(), 1);
    // A deinit that leaves the count above 0 is only logged as ignored; the session stays in the
    // connecting state.
    EXPECT_EQ(lines.count("initCounter:1) | IGNORED"), 1u);
    EXPECT_EQ(svc::state(), NIMBRA_CONNECTING);
    EXPECT_EQ(svc::deinit(), 0);
    EXPECT_EQ(svc::state(), NIMBRA_UNAVAILABLE);
    // The SDK thread has ended before deinit returned.
    EXPECT_EQ(lines.count("runMain | finished"), 1u);
    // At 0 a further deinit returns -1 and logout returns 0, so unbalanced calls are reported to
    // the host.
    EXPECT_EQ(svc::deinit(), -1);
    EXPECT_EQ(lines.count("[ERROR] deinit | Nimbra not ready!"), 1u);
    EXPECT_EQ(svc::logout(), 0u);
}

TEST(EntryFunctions, NullNamesAreTakenAsEmpty) {
    EXPECT_EQ(svc::init(nullptr, nullptr, kPlain), 1);
    EXPECT_EQ(svc::init("", "", kPlain), 2);
    EXPECT_EQ(svc::deinit(), 1);
    EXPECT_EQ(svc::deinit(), 0);
}

TEST(EntryFunctions, InitWithTestWithoutUsableAddressesBehavesAsInit) {
    Lines lines;
    SDKInitExParam p;
    p.lbsTestIP = "127.0.0.1";  // port 0: unusable
    p.apTestPort = 1234;        // no address: unusable
    EXPECT_EQ(svc::initWithTest("app", "1.0", p), 1);
    EXPECT_EQ(lines.count("using LBSServiceImpl_Dbg"), 0u);
    EXPECT_EQ(svc::state(), NIMBRA_CONNECTING);
    EXPECT_EQ(svc::deinit(), 0);
}

TEST(EntryFunctions, LoginBeforeInitCompletesOnTheCallersThread) {
    RecordingCompletion done;
    Provider provider;
    EXPECT_EQ(svc::login(5, &provider, &done), 0u);
    // Reading the fields without waiting works because the completion runs inside login; a queued
    // one could still leave calls at 0 here.
    ASSERT_EQ(done.calls, 1);  // already, before login returned
    EXPECT_EQ(done.lastId, 0u);
    EXPECT_EQ(done.value, 400u);
    EXPECT_EQ(done.text, "Bad Request: SDK not init");
    EXPECT_EQ(done.thread, std::this_thread::get_id());
    EXPECT_EQ(svc::login(5, &provider, nullptr), 0u);  // a null completion is fine too
}

TEST(EntryFunctions, DelegatesBeforeInitStartNoThreadAndCanBeRemoved) {
    Lines lines;
    svc::addDelegate(nullptr);  // the shared do-nothing delegate
    int calls = 0;
    HookDelegate removed;
    removed.hook = [&](State, State) { ++calls; };
    svc::addDelegate(&removed);
    svc::removeDelegate(&removed);  // the host may free it now
    svc::changeNetworkState(NETWORK_NONE, NETWORK_WIFI);
    EXPECT_EQ(lines.count("runMain | begin"), 0u);
    EXPECT_EQ(svc::init("app", "1.0", kPlain), 1);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(svc::deinit(), 0);
    // After the last deinit the same calls must not bring the SDK thread back.
    svc::addDelegate(nullptr);
    svc::changeNetworkState(NETWORK_WIFI, NETWORK_NONE);
    // The single start belongs to the init above: 0 before it, 1 after it, and still 1 after these
    // late calls.
    EXPECT_EQ(lines.count("runMain | begin"), 1u);
    EXPECT_EQ(lines.count("runMain | finished"), 1u);
}

// Each listed call would wait for the SDK thread while running on it and so never return; it has
// to throw instead.
TEST(EntryFunctions, WaitingCallsFromInsideACallbackThrow) {
    struct Call {
        const char* name;
        std::function<void()> call;
    };
    Provider provider;
    const std::vector<Call> calls = {
        {"init", [] { svc::init("app", "1.0", kPlain); }},
        {"initWithTest", [] { svc::initWithTest("app", "1.0", kPlain); }},
        {"deinit", [] { svc::deinit(); }},
        {"login", [&] { svc::login(5, &provider, nullptr); }},
        {"logout", [] { svc::logout(); }},
        {"addDelegate", [] { svc::addDelegate(nullptr); }},
        {"removeDelegate", [] { svc::removeDelegate(nullptr); }},
        {"setTalvoEventProxy", [] { svc::setTalvoEventProxy(nullptr); }},
        {"changeNetworkState", [] { svc::changeNetworkState(NETWORK_NONE, NETWORK_WIFI); }},
    };
    std::vector<std::string> threw;
    bool readersWork = false;
    HookDelegate d;
    d.hook = [&](State, State to) {
        // Runs the list for one state change only; the change made by the final deinit would
        // otherwise add the names again.
        if (to != NIMBRA_CONNECTING) return;
        for (const Call& c : calls) {
            // Caught one by one, so a throw does not skip the later calls, and a call that fails
            // to throw shows up as a name missing from the list.
            try {
                c.call();
            } catch (const NimbraException&) {
                threw.push_back(c.name);
            }
        }
        readersWork = svc::state() == NIMBRA_CONNECTING && svc::userId() == 0 && svc::fernoId() == 0;
        (void)svc::service();
    };
    svc::addDelegate(&d);
    ASSERT_EQ(svc::init("app", "1.0", kPlain), 1);
    std::vector<std::string> expected;
    for (const Call& c : calls) expected.push_back(c.name);
    // Read without a lock, which relies on init returning only after the hook has run.
    EXPECT_EQ(threw, expected);
    EXPECT_TRUE(readersWork);
    EXPECT_EQ(svc::deinit(), 0);
}

TEST(EntryFunctions, AHostExceptionInACallbackIsNotFatal) {
    Lines lines;
    HookDelegate d;
    d.hook = [](State, State) { throw std::runtime_error("host bug"); };
    svc::addDelegate(&d);
    EXPECT_EQ(svc::init("app", "1.0", kPlain), 1);
    EXPECT_EQ(svc::deinit(), 0);
    // At least one, since both the init and the deinit change the state and may each set off the
    // hook.
    EXPECT_GE(lines.count("threw: host bug"), 1u);
}

TEST(EntryFunctions, ConcurrentInitsReturnDistinctCounts) {
    constexpr int kPerThread = 50;
    std::vector<int> a, b;
    std::thread t1([&] {
        for (int i = 0; i < kPerThread; ++i) a.push_back(svc::init("app", "1.0", kPlain));
    });
    std::thread t2([&] {
        for (int i = 0; i < kPerThread; ++i) b.push_back(svc::init("app", "1.0", kPlain));
    });
    t1.join();
    t2.join();
    std::set<int> seen(a.begin(), a.end());
    seen.insert(b.begin(), b.end());
    // 100 distinct values with lowest 1 and highest 100 mean that each count from 1 to 100 was
    // returned exactly once.
    EXPECT_EQ(seen.size(), 2u * kPerThread);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 2 * kPerThread);
    // The matching deinits then return 99 down to 0.
    for (int left = 2 * kPerThread - 1; left >= 0; --left) ASSERT_EQ(svc::deinit(), left);
}

TEST(EntryFunctions, InitRacingDeinitNeverLeavesAStoppedSdkThreadCounted) {
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(svc::init("app", "1.0", kPlain), 1);
        std::atomic<bool> go{false};
        int initResult = 0, deinitResult = 0;
        std::thread t1([&] {
            while (!go) std::this_thread::yield();
            initResult = svc::init("app", "1.0", kPlain);
        });
        std::thread t2([&] {
            while (!go) std::this_thread::yield();
            deinitResult = svc::deinit();
        });
        // Both threads spin until this, so that their calls start close together and the order
        // varies between rounds.
        go = true;
        t1.join();
        t2.join();
        // Either order leaves the count at 1 with a working SDK thread (or, if the init came
        // after the stop, a fresh session).
        EXPECT_TRUE((initResult == 2 && deinitResult == 1) || (deinitResult == 0 && initResult == 1))
            << initResult << " " << deinitResult;
        ASSERT_EQ(svc::state(), NIMBRA_CONNECTING);
        // The state alone could look right with no thread behind it; a nonzero result from logout
        // is the sign that one is running.
        ASSERT_NE(svc::logout(), 0u) << "counted as initialised but the SDK thread does not run";
        ASSERT_EQ(svc::deinit(), 0);
    }
}

TEST(EntryFunctions, ALoginOverlappingTheLastDeinitStillCompletes) {
    Provider provider;
    for (int round = 0; round < 30; ++round) {
        RecordingCompletion done;
        std::thread loginThread;
        HookDelegate d;
        // Started from inside deinit's job, so the login races the SDK thread's stop.
        Lines lines;
        // The logger is new in every round, so the login line polled for below can only come from
        // this round.
        d.connectionHook = [&](ConnectionStatus s) {
            // Only the first disconnect starts a login: assigning to a std::thread that is still
            // joinable would terminate the process.
            if (s != DISCONNECTED || loginThread.joinable()) return;
            loginThread = std::thread([&] { svc::login(5, &provider, &done); });
            // Hold deinit's job until the login is on its way to the SDK thread's queue, so
            // that it reaches the thread only while or after it stops.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The deadline keeps a missing log line from holding deinit's job forever.
            while (lines.count("login from user") == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        };
        svc::addDelegate(&d);
        ASSERT_EQ(svc::init("app", "1.0", kPlain), 1);
        ASSERT_EQ(svc::deinit(), 0);
        // Shows that the hook ran; without it the round would have tested no overlap.
        ASSERT_TRUE(loginThread.joinable());
        loginThread.join();
        ASSERT_TRUE(done.waitCalls(1)) << "round " << round;
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.value, 400u);
    }
}

TEST(EntryFunctions, AccessorsReadWhileTheSdkThreadChangesThem) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const State s = svc::state();
                // Nobody logs in here, so a reader may see only these two states, whichever moment
                // it hits.
                ASSERT_TRUE(s == NIMBRA_UNAVAILABLE || s == NIMBRA_CONNECTING);
                (void)svc::userId();
                (void)svc::fernoId();
                ++reads;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(svc::init("app", "1.0", kPlain), 1);
        ASSERT_EQ(svc::deinit(), 0);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
