#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/ISingleton.h"
#include "common/Sync.h"
#include "common/ThreadBase.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace TransCommonV3;
using namespace std::chrono_literals;

namespace {

TEST(AutoResetEvent, OneSetReleasesOneWait) {
    AutoResetEvent e;
    EXPECT_EQ(e.wait(0), -1) << "created unsignalled";
    e.set();
    e.set();  // not counted twice
    EXPECT_EQ(e.wait(0), 0);
    EXPECT_EQ(e.wait(10), -1) << "the first wait reset it";
}

TEST(AutoResetEvent, WakesAWaiterOnAnotherThread) {
    AutoResetEvent e;
    std::atomic<int> result{1};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        result = e.wait(10000);
        returned = true;
    });
    // A set that comes before the wait would pass without waking anyone.
    const bool blocked = nimbra::test::waitUntil([&] { return e.waiters() == 1; });
    e.set();
    // Well before the wait's own time-out, which would also report the set.
    const bool woke = nimbra::test::waitUntil([&] { return returned.load(); }, 2000ms);
    waiter.join();
    EXPECT_TRUE(blocked) << "the waiter never blocked";
    EXPECT_TRUE(woke) << "the set did not wake the blocked waiter";
    EXPECT_EQ(result.load(), 0);
}

TEST(CriticalSection, OwnerMayEnterAgainAndOthersWait) {
    CriticalSection cs;
    cs.enter();
    cs.enter();  // a second entry by the owner does not deadlock
    std::atomic<bool> entered{false};
    std::thread other([&] {
        ScopedLock lock(cs);
        entered = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(entered.load());
    cs.leave();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(entered.load()) << "released after one of two entries";
    cs.leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

struct Counted : ISingleton<Counted> {
    Counted() { ++constructed; }
    static std::atomic<int> constructed;
};
std::atomic<int> Counted::constructed{0};

TEST(ISingleton, ConcurrentFirstUseCreatesOneInstance) {
    std::vector<std::thread> threads;
    std::vector<Counted*> seen(16, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = Counted::getInstance(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Counted::constructed.load(), 1);
    for (Counted* p : seen) EXPECT_EQ(p, seen.front());
}

class Worker : public ThreadBase {
public:
    void threadExecute() override {
        while (!quit.load()) std::this_thread::sleep_for(1ms);
        ran = true;
    }
    std::atomic<bool> quit{false};
    std::atomic<bool> ran{false};
};

TEST(ThreadBase, StartRunsTheBodyAndStopJoinsIt) {
    nimbra::test::ResourceSnapshot before;
    {
        Worker w;
        ASSERT_TRUE(w.start());
        EXPECT_FALSE(w.start()) << "started twice";
        EXPECT_TRUE(w.running());
        w.quit = true;
        w.stop();
        // stop() waited: the body has finished.
        EXPECT_TRUE(w.ran.load());
        EXPECT_TRUE(w.closed());
        EXPECT_FALSE(w.running());
        w.stop();  // a second stop does nothing
    }
    EXPECT_TRUE(before.threadsBack());
}

TEST(ThreadBase, AStartTheSystemRefusesLeavesItStoppedAndStartableAgain) {
    Worker w;
    {
        nimbra::test::ThreadStartFaults faults(0, 1);
        EXPECT_FALSE(w.start());
    }
    // No body runs that could clear it: an owner waiting for it to stop running would wait forever.
    EXPECT_FALSE(w.running());
    ASSERT_TRUE(w.start()) << "the refused start left something behind";
    w.quit = true;
    w.stop();
    EXPECT_TRUE(w.ran.load());
}

}  // namespace
