// What the entry functions leave inside the library, where the host cannot look: the discovery
// and test flags of the session, the analytics proxy, and the SDK thread's solo thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/platform/Platform.h"
#include "nimbra/Nimbra.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "nimbra/internal/discovery/LBSService.h"
#include "nimbra/internal/session/LoadStep.h"
#include "nimbra/internal/session/Runtime.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"

namespace nimbra {
namespace test {
namespace {

using svc::Runtime;

SDKInitExParam testLbs() {
    SDKInitExParam p;
    p.lbsTestIP = "127.0.0.1";
    p.lbsTestPort = 1;  // never answered; only the choice of discovery matters here
    return p;
}

TEST(EntryFunctionsCore, TestModeBelongsToTheSessionThatAskedForIt) {
    const SDKInitExParam plain;
    ASSERT_EQ(svc::init("app", "1.0", plain), 1);
    LBSService* standard = LBSService::instance();
    EXPECT_FALSE(Runtime::instance().testMode());
    // While initialised, initWithTest only counts: the running discovery stays.
    EXPECT_EQ(svc::initWithTest("app", "1.0", testLbs()), 2);
    EXPECT_EQ(LBSService::instance(), standard);
    EXPECT_FALSE(Runtime::instance().testMode());
    EXPECT_EQ(svc::deinit(), 1);
    EXPECT_EQ(svc::deinit(), 0);

    ASSERT_EQ(svc::initWithTest("app", "1.0", testLbs()), 1);
    EXPECT_NE(LBSService::instance(), standard);
    EXPECT_TRUE(Runtime::instance().testMode());
    EXPECT_FALSE(Runtime::instance().isApDEBUG());
    EXPECT_EQ(svc::deinit(), 0);
    // A later plain init is a plain session again.
    ASSERT_EQ(svc::init("app", "1.0", plain), 1);
    EXPECT_EQ(LBSService::instance(), standard);
    EXPECT_FALSE(Runtime::instance().testMode());
    EXPECT_EQ(svc::deinit(), 0);

    SDKInitExParam unusable;
    ASSERT_EQ(svc::initWithTest("app", "1.0", unusable), 1);
    EXPECT_TRUE(Runtime::instance().testMode());  // still test mode, standard discovery
    EXPECT_EQ(LBSService::instance(), standard);
    EXPECT_EQ(svc::deinit(), 0);
}

struct Proxy : svc::TalvoEventProxy {
    void reportStat(uint64_t, const char*, const char*, uint32_t) override {}
    void reportUriStat(uint64_t, const char*, uint64_t, const char*) override {}
    void reportEvent(const char*, const Dictionary&) override {}
};

TEST(EntryFunctionsCore, TheProxyCanBeWithdrawnAndEndsWithTheSession) {
    Proxy proxy;
    ASSERT_EQ(svc::init("app", "1.0", SDKInitExParam()), 1);
    svc::TalvoEventProxy* dummy = Runtime::instance().talvoProxy();
    svc::setTalvoEventProxy(&proxy);
    EXPECT_EQ(Runtime::instance().talvoProxy(), &proxy);
    svc::setTalvoEventProxy(nullptr);
    EXPECT_EQ(Runtime::instance().talvoProxy(), dummy);
    svc::setTalvoEventProxy(&proxy);
    EXPECT_EQ(svc::deinit(), 0);
    ASSERT_EQ(svc::init("app", "1.0", SDKInitExParam()), 1);
    EXPECT_EQ(Runtime::instance().talvoProxy(), dummy);  // not the freed proxy of before
    EXPECT_EQ(svc::deinit(), 0);
}

// Told to end, the solo thread still runs its last steps (and the library's code) for a moment:
// the last deinit joins it, so that not even those are left when it returns.
TEST(EntryFunctionsCore, NoThreadOfTheDispatcherOutlivesTheLastDeinit) {
    // The first thread started brings up the thread sanitizer's own thread, which stays.
    std::thread([] {}).join();
    const int threadsBefore = platform::threadCount();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(svc::init("app", "1.0", SDKInitExParam()), 1);
        ASSERT_EQ(svc::deinit(), 0);
        // Counted at once: a thread still ending is a thread left behind.
        EXPECT_EQ(platform::threadCount(), threadsBefore) << "cycle " << i;
        EXPECT_EQ(svc::loadProcessObjects().dispatcher->liveSoloThreads(), 0);
        EXPECT_FALSE(svc::loadProcessObjects().dispatcher->isRunning());
    }
}

// A gate the test opens; a waiter gives up after a bound, so that nothing hangs if a check fails.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false};

    void release() {
        std::lock_guard<std::mutex> g(mutex);
        open = true;
        cv.notify_all();
    }
    void pass() {
        entered = true;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, scaled(std::chrono::milliseconds(10000)), [this] { return open; });
    }
};

// A host may unload the library as soon as the last deinit has returned: no solo thread may still
// be running a job then, nor be about to run the library's code after it.
TEST(EntryFunctionsCore, TheLastDeinitWaitsForARunningSoloJob) {
    using namespace std::chrono_literals;
    LogCapture log;
    PortableDispatcher* dispatcher = svc::loadProcessObjects().dispatcher;
    ASSERT_EQ(svc::initWithTest("app", "1.0", testLbs()), 1);
    // Shared with the job, which would outlive this test's frame if the deinit did not wait.
    auto gate = std::make_shared<Gate>();
    dispatcher->asyncSolo(Action{"hold", [gate] { gate->pass(); }});
    ASSERT_TRUE(waitUntil([&] { return gate->entered.load(); }));

    std::atomic<bool> returned{false};
    std::atomic<int> soloAtReturn{-1};
    std::thread host([&] {
        EXPECT_EQ(svc::deinit(), 0);
        soloAtReturn = dispatcher->liveSoloThreads();
        returned = true;
    });
    // The SDK thread has ended, so the stop is all but done; a deinit that does not wait for the
    // solo thread returns at once from here.
    const bool sdkEnded = waitUntil([&] { return log.contains("[SVC-Dispatcher] runMain | finished"); });
    const bool returnedWhileHeld = waitUntil([&] { return returned.load(); }, 100ms);
    gate->release();
    const bool returnedAfter = waitUntil([&] { return returned.load(); });
    host.join();

    EXPECT_TRUE(sdkEnded);
    EXPECT_FALSE(returnedWhileHeld) << "the last deinit returned while a solo job was still running";
    EXPECT_TRUE(returnedAfter);
    EXPECT_EQ(soloAtReturn.load(), 0) << "a solo thread was still alive when the last deinit returned";
    EXPECT_TRUE(log.contains("[SVC-Dispatcher] runSolo | finished"));
    // Whatever the outcome, the job's thread is gone before the next test starts.
    EXPECT_TRUE(waitUntil([&] { return dispatcher->liveSoloThreads() == 0; }));
}

}  // namespace
}  // namespace test
}  // namespace nimbra
