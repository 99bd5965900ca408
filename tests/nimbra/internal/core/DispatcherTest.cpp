// The SDK thread: ordering, timers on the test clock, sync, stop draining, thread checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/NimbraException.h"
#include "nimbra/NimbraLogger.h"
#include "nimbra/internal/core/FunctionName.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "support/Bounded.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

// A gate the SDK thread can be parked on, so that several posts land in one round.
class Gate {
public:
    // An opened gate stays open, so a pass that comes after the open returns at once.
    void open() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> l(m_mutex);
        // The wait is bounded and its result dropped: if a test fails before opening the gate, the
        // parked thread goes on after the limit instead of blocking the shutdown for good.
        m_cv.wait_for(l, test::scaled(5000ms), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Releases a fixed number of threads at once, so that their calls race as closely as possible.
class Barrier {
public:
    explicit Barrier(int count) : m_left(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> l(m_mutex);
        // With a count of 2, the first arrival leaves 1 and waits; the second reaches 0, wakes the
        // first and finds its own condition already true.
        if (--m_left == 0) m_cv.notify_all();
        m_cv.wait_for(l, test::scaled(5000ms), [this] { return m_left <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_left;
};

class DispatcherTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A failed assertion can leave a test early with the dispatcher still running, so it is
        // stopped here, while the fixture's members that its jobs use still exist.
        if (m_d.isRunning()) m_d.stop();
        // Told to end, the solo thread ends by itself; the destructor joins it.
        EXPECT_TRUE(test::waitUntil([&] { return m_d.liveSoloThreads() == 0; }, 2000ms));
    }

    Action record(const std::string& name) {
        return Action{name, [this, name] {
                          std::lock_guard<std::mutex> g(m_mutex);
                          m_ran.push_back(name);
                      }};
    }
    std::vector<std::string> ran() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_ran;
    }
    // Holds the SDK thread in a job until the gate opens; true once it is held there, so that
    // whatever is posted next lands in one later round.
    bool park(Gate& gate) {
        auto parked = std::make_shared<std::atomic<bool>>(false);
        m_d.async(Action{"park", [parked, &gate] {
                             *parked = true;
                             gate.pass();
                         }});
        return test::waitUntil([&] { return parked->load(); });
    }
    // Runs an empty sync job: everything posted before it has run once it returns.
    void flush() {
        m_d.sync(Action{"flush", [] {}});
    }

    // Declared before the dispatcher and so destroyed after it: the log capture is there for the
    // dispatcher's whole life.
    test::LogCapture m_log;
    PortableDispatcher m_d{"SVC"};
    // This mutex and the list below are destroyed before the dispatcher, so recorded jobs have to
    // be finished by the end of TearDown and cannot be left to the dispatcher's destructor.
    std::mutex m_mutex;
    std::vector<std::string> m_ran;
};

TEST_F(DispatcherTest, StartAndStopTwice) {
    // The constructor's "SVC" gets a suffix, and the result is the tag in brackets that the tests
    // look for in the log.
    EXPECT_EQ(m_d.name(), "SVC-Dispatcher");
    ASSERT_TRUE(m_d.start());
    EXPECT_TRUE(m_d.isRunning());
    // A second start reports false, logs that it was skipped and leaves the current run alone.
    EXPECT_FALSE(m_d.start());
    EXPECT_TRUE(m_log.contains("[SVC-Dispatcher] start | SKIPPED"));
    m_d.stop();
    EXPECT_FALSE(m_d.isRunning());
    // Stopping a stopped dispatcher returns normally and leaves a line in the log; it does not
    // throw.
    m_d.stop();
    EXPECT_TRUE(m_log.contains("[SVC-Dispatcher] stop | IGNORED"));
    EXPECT_TRUE(test::waitUntil([&] { return m_log.contains("[SVC-Dispatcher] runMain | finished"); }));
    EXPECT_TRUE(m_log.contains("[SVC-Dispatcher] runMain | begin"));
}

TEST_F(DispatcherTest, RestartCreatesFreshThreads) {
    ASSERT_TRUE(m_d.start());
    std::thread::id first;
    m_d.sync(Action{"id", [&] { first = std::this_thread::get_id(); }});
    m_d.stop();
    ASSERT_TRUE(m_d.start());
    std::thread::id second;
    m_d.sync(Action{"id", [&] { second = std::this_thread::get_id(); }});
    // A default id means that the job did not store one. The two ids are not compared with each
    // other, because the system may reuse an id after the thread was joined.
    EXPECT_NE(first, std::thread::id());
    EXPECT_NE(second, std::thread::id());
    m_d.stop();
    // Both runs' solo threads end; none picks up the other's queue.
    EXPECT_TRUE(test::waitUntil([&] { return m_d.liveSoloThreads() == 0; }, 2000ms));
}

TEST_F(DispatcherTest, StartRacingAJoiningStopWaitsForTheJoin) {
    // Without one lifecycle the old SDK thread sees the new run's flag and never ends, so the
    // stop never returns.
    test::endsWithin(30000ms, "stop racing start", [&] {
        for (int round = 0; round < 200; ++round) {
            // A round has to begin stopped, or this start would be refused; the stop at the end of
            // the round sees to that.
            ASSERT_TRUE(m_d.start());
            Barrier barrier(2);
            std::thread stopper([&] {
                barrier.arriveAndWait();
                m_d.stop();
            });
            std::thread starter([&] {
                barrier.arriveAndWait();
                // The result is ignored because both orders are valid. If start comes first it is
                // refused and the stop ends the run; if stop comes first, a new run is left
                // behind.
                m_d.start();
            });
            stopper.join();
            starter.join();
            // Whichever came first, the dispatcher is usable: a sync runs when it is running.
            if (m_d.isRunning()) {
                // A plain bool is enough, since sync returns after the job has finished.
                bool ran = false;
                m_d.sync(Action{"after race", [&] { ran = true; }});
                ASSERT_TRUE(ran) << "round " << round;
                m_d.stop();
            }
        }
    });
    // An SDK thread that began but did not end would leave the first count higher than the second.
    EXPECT_EQ(m_log.matching("runMain | begin").size(), m_log.matching("runMain | finished").size());
}

TEST_F(DispatcherTest, AJobDrainedByStopCanNeitherRestartNorStopIt) {
    ASSERT_TRUE(m_d.start());
    Gate gate;
    ASSERT_TRUE(park(gate));
    // Begins as true, so the final check proves both that the drained job ran and that its start
    // was refused.
    bool restarted = true;
    m_d.async(Action{"restart", [&] {
                         restarted = m_d.start();
                         m_d.stop();
                     }});
    test::endsWithin(10000ms, "stop draining a job that restarts", [&] {
        // The stop blocks until the parked job is done, so it needs its own thread while this one
        // opens the gate.
        std::thread stopper([&] { m_d.stop(); });
        // The gate may open only after the stop has begun. Otherwise the job could run in a normal
        // round, where start is refused merely because the dispatcher is running.
        EXPECT_TRUE(test::waitUntil([&] { return !m_d.isRunning(); }));
        gate.open();
        stopper.join();
    });
    EXPECT_FALSE(restarted);
    EXPECT_FALSE(m_d.isRunning());
}

// The waiting entry functions refuse a call on the SDK thread by this answer, so it must also
// hold for the jobs a stop runs after the thread has been taken out of the dispatcher.
TEST_F(DispatcherTest, OnlyTheSdkThreadIsItsOwnAlsoWhileAStopDrainsIt) {
    EXPECT_FALSE(m_d.isOwnThread());
    ASSERT_TRUE(m_d.start());
    EXPECT_FALSE(m_d.isOwnThread());
    bool inRound = false;
    m_d.sync(Action{"round", [&] { inRound = m_d.isOwnThread(); }});
    EXPECT_TRUE(inRound);
    Gate gate;
    ASSERT_TRUE(park(gate));
    bool inDrain = false;
    bool runningInDrain = true;
    m_d.async(Action{"drained", [&] {
                         inDrain = m_d.isOwnThread();
                         runningInDrain = m_d.isRunning();
                     }});
    test::endsWithin(10000ms, "stop draining a job", [&] {
        std::thread stopper([&] { m_d.stop(); });
        EXPECT_TRUE(test::waitUntil([&] { return !m_d.isRunning(); }));
        gate.open();
        stopper.join();
    });
    EXPECT_FALSE(runningInDrain);
    EXPECT_TRUE(inDrain);
    EXPECT_FALSE(m_d.isOwnThread());
}

// Calls back into the dispatcher from every line it writes, as a host sink that posts would.
class ReentrantSink : public NimbraLogger {
public:
    explicit ReentrantSink(PortableDispatcher& d) : m_d(d) {}
    void log(int, const char* text) override {
        // The calls below write log lines themselves, which come back here on the same thread;
        // without the flag they would recurse endlessly. It is kept per thread, so a line from
        // another thread is still handled.
        thread_local bool inside = false;
        if (inside || std::string(text).find("[SVC-Dispatcher]") == std::string::npos) return;
        inside = true;
        // The result does not matter. The call is made to show that it can finish from inside a
        // log line, which would block if the writer held a lock that the call needs.
        m_d.isCurrentThread();
        // Matching this one job keeps the posting finite: the line for the job posted here carries
        // another name and so posts nothing more.
        if (std::string(text).find("async(act:first)") != std::string::npos)
            m_d.async(Action{"posted by the sink", [this] { postedRan = true; }});
        inside = false;
    }
    // Set by the job and polled by the test thread, hence atomic.
    std::atomic<bool> postedRan{false};

private:
    PortableDispatcher& m_d;
};

TEST_F(DispatcherTest, SinksAreCalledWithNoDispatcherLockHeld) {
    ReentrantSink sink(m_d);
    addNimbraLogger(&sink);
    test::endsWithin(10000ms, "a sink calling into the dispatcher", [&] {
        ASSERT_TRUE(m_d.start());
        EXPECT_FALSE(m_d.start());
        m_d.async(Action{"first", [] {}});
        EXPECT_TRUE(test::waitUntil([&] { return sink.postedRan.load(); }));
        m_d.stop();
        m_d.stop();
    });
    removeNimbraLogger(&sink);
    EXPECT_TRUE(sink.postedRan.load());
    // The texts are unchanged.
    for (const char* line :
         {"[SVC-Dispatcher] start", "[SVC-Dispatcher] start | SKIPPED", "[SVC-Dispatcher] async(act:first)",
          "[SVC-Dispatcher] stop", "[SVC-Dispatcher] stop | IGNORED"})
        EXPECT_TRUE(m_log.contains(line)) << line;
}

TEST_F(DispatcherTest, ImmediateJobsRunInOrderAndDueTimersAfterThem) {
    ASSERT_TRUE(m_d.start());
    Gate gate;
    ASSERT_TRUE(park(gate));
    m_d.asyncAfter(1, record("timer"));
    // Makes the one-second timer due while the thread is still parked. It was posted first and is
    // due, yet it must run after A, B and C.
    test::advanceClock(2s);
    m_d.async(record("A"));
    m_d.async(record("B"));
    m_d.async(record("C"));
    gate.open();
    ASSERT_TRUE(test::waitUntil([&] { return ran().size() == 4; }));
    EXPECT_EQ(ran(), (std::vector<std::string>{"A", "B", "C", "timer"}));
    EXPECT_TRUE(m_log.contains("[SVC-Dispatcher] async(act:A)"));
    EXPECT_TRUE(m_log.contains("[SVC-Dispatcher] asyncAfter(after:1, act:timer)"));
}

TEST_F(DispatcherTest, TimersRunInDueOrderWhateverThePostingOrder) {
    ASSERT_TRUE(m_d.start());
    m_d.asyncAfter(15, record("15s"));
    m_d.asyncAfter(1, record("1s"));
    // Gives the SDK thread a round with both timers pending. The test clock has not moved, so
    // neither may run.
    flush();
    EXPECT_TRUE(ran().empty());
    // At 1.5 s the 1 s timer is due and the other is not; the later step of 14 s brings the clock
    // to 15.5 s, past the second. Waiting between the steps shows that one step releases one
    // timer.
    test::advanceClock(1500ms);
    ASSERT_TRUE(test::waitUntil([&] { return ran().size() == 1; }));
    test::advanceClock(14s);
    ASSERT_TRUE(test::waitUntil([&] { return ran().size() == 2; }));
    EXPECT_EQ(ran(), (std::vector<std::string>{"1s", "15s"}));
}

// Fault: timed jobs fell due on the wall clock, so setting the system time an hour ahead ran
// every pending one at once, and an hour back held them all for that hour.
TEST_F(DispatcherTest, PendingTimersAreUnmovedByAWallClockStepEitherWay) {
    for (const int hours : {1, -1}) {
        const std::string where = hours > 0 ? "wall an hour ahead" : "wall an hour back";
        ASSERT_TRUE(m_d.start()) << where;
        m_d.asyncAfter(15, record("15s"));
        flush();
        test::stepWallClock(std::chrono::hours(hours));
        // Two thirds of the way, and two polls of the SDK thread (with real time to spare).
        test::advanceClock(10s);
        flush();
        std::this_thread::sleep_for(450ms);
        EXPECT_TRUE(ran().empty()) << where;
        test::advanceClock(6s);
        EXPECT_TRUE(test::waitUntil([&] { return ran().size() == 1; }, 2000ms)) << where;
        m_d.stop();
        m_ran.clear();
    }
}

// Fault: an idle SDK thread that sleeps until its next timed job (an hour away here) must still
// wake at once for everything else: a job posted from another thread, a timed job due sooner than
// the one it sleeps for, a solo job, and stop, which also ends the solo thread at once.
TEST_F(DispatcherTest, AThreadAsleepUntilItsNextTimedJobWakesAtOnceForAnythingSooner) {
    struct Case {
        const char* name;
        std::function<void(PortableDispatcher&, std::function<void()>)> post;
    };
    const Case cases[] = {
        {"posted job",
         [](PortableDispatcher& d, std::function<void()> f) {
             d.async(Action{"posted", f});
         }},
        {"timed job due now",
         [](PortableDispatcher& d, std::function<void()> f) {
             d.asyncAfter(0, Action{"now", f});
         }},
        {"solo job",
         [](PortableDispatcher& d, std::function<void()> f) {
             d.asyncSolo(Action{"solo", f});
         }},
    };
    ASSERT_TRUE(m_d.start());
    m_d.asyncAfter(3600, record("an hour"));
    flush();
    for (const Case& c : cases) {
        // Long enough for the thread to be asleep in its wait.
        std::this_thread::sleep_for(50ms);
        std::atomic<bool> ran{false};
        const auto posted = std::chrono::steady_clock::now();
        c.post(m_d, [&ran] { ran = true; });
        ASSERT_TRUE(test::waitUntil([&] { return ran.load(); }, 2000ms)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - posted, test::scaled(100ms)) << c.name;
    }
    std::this_thread::sleep_for(50ms);
    const auto stopAt = std::chrono::steady_clock::now();
    m_d.stop();
    EXPECT_TRUE(test::waitUntil([&] { return m_d.liveSoloThreads() == 0; }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, test::scaled(100ms)) << "stop waited for a period";
    EXPECT_TRUE(ran().empty()) << "the hour's job ran";
}

TEST_F(DispatcherTest, AJobPostedByAJobRunsInALaterRound) {
    ASSERT_TRUE(m_d.start());
    std::atomic<bool> innerRan{false};
    // Begins as true, so the check below fails if the outer job never stored its reading.
    bool innerRanDuringOuter = true;
    m_d.sync(Action{"outer", [&] {
                        // On the SDK thread async must queue and return. Run in place, the inner
                        // job would have set the flag before the next line reads it.
                        m_d.async(Action{"inner", [&] { innerRan = true; }});
                        innerRanDuringOuter = innerRan.load();
                    }});
    EXPECT_FALSE(innerRanDuringOuter);
    EXPECT_TRUE(test::waitUntil([&] { return innerRan.load(); }));
}

TEST_F(DispatcherTest, SyncRunsOnTheSdkThreadAndWaits) {
    ASSERT_TRUE(m_d.start());
    EXPECT_FALSE(m_d.isCurrentThread());
    // Both variables are written on the SDK thread and need no lock, because they are read after
    // sync has returned.
    bool onSdk = false;
    int value = 0;
    m_d.sync(Action{"job", [&] {
                        onSdk = m_d.isCurrentThread();
                        value = 42;
                    }});
    EXPECT_TRUE(onSdk);
    EXPECT_EQ(value, 42);
}

TEST_F(DispatcherTest, ReentrantSyncAndStopOnTheSdkThreadThrow) {
    ASSERT_TRUE(m_d.start());
    std::string syncWhat, stopWhat;
    // Both calls must be made from inside a job to be refused. The exceptions are caught there and
    // their texts carried out, so the outer job itself ends normally.
    m_d.sync(Action{"outer", [&] {
                        try {
                            m_d.sync(Action{"inner", [] {}});
                        } catch (const NimbraException& e) {
                            syncWhat = e.what();
                        }
                        try {
                            m_d.stop();
                        } catch (const NimbraException& e) {
                            stopWhat = e.what();
                        }
                    }});
    // The file relative to the source tree and the qualified name, without signature decoration.
    const std::string file = "src/nimbra/internal/core/PortableDispatcher.cpp: [";
    // Searching from position 0 and expecting 0 is a prefix test. The source line number that
    // follows is not compared, so edits to the dispatcher do not break the test.
    EXPECT_EQ(syncWhat.rfind(file, 0), 0u) << syncWhat;
    EXPECT_NE(syncWhat.find(" | nimbra::PortableDispatcher::sync] Nimbra调度是串行化的，不应该在工作队列中重入SYNC"),
              std::string::npos)
        << syncWhat;
    EXPECT_EQ(stopWhat.rfind(file, 0), 0u) << stopWhat;
    EXPECT_NE(stopWhat.find(" | nimbra::PortableDispatcher::stop] 不可以在Nimbra线程调用PortableDispatcher::stop"),
              std::string::npos)
        << stopWhat;
    // The refused stop must leave the run untouched.
    EXPECT_TRUE(m_d.isRunning());
}

TEST_F(DispatcherTest, NothingRunsOrQueuesWhileStopped) {
    // The four ways to hand over a job are tried before start, and none may run its job now or
    // keep it for the coming run.
    bool ran = false;
    m_d.sync(Action{"before start", [&] { ran = true; }});
    m_d.async(Action{"before start", [&] { ran = true; }});
    m_d.asyncSolo(Action{"before start", [&] { ran = true; }});
    m_d.asyncAfter(1, Action{"before start", [&] { ran = true; }});
    EXPECT_FALSE(ran);
    ASSERT_TRUE(m_d.start());
    flush();
    // Moves past the one second asked for above, so a timer that had been kept would now be due.
    test::advanceClock(2s);
    flush();
    std::this_thread::sleep_for(300ms);  // one more 200 ms round: the dropped timer must not appear
    flush();
    EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, StopDrainsQueuedJobsButNeverRunsPendingTimers) {
    ASSERT_TRUE(m_d.start());
    Gate gate;
    ASSERT_TRUE(park(gate));
    m_d.async(record("q1"));
    m_d.async(record("q2"));
    m_d.asyncAfter(1, record("timer"));
    // The timer is already due when the stop begins, so what keeps it from running is the stop and
    // not the clock.
    test::advanceClock(5s);
    std::thread stopper([&] { m_d.stop(); });
    // Without this wait the thread could leave the gate in a normal round and take the due timer
    // before the stop starts.
    ASSERT_TRUE(test::waitUntil([&] { return !m_d.isRunning(); }));
    gate.open();
    stopper.join();
    // The drain runs q1 and q2; the due timer is never taken once stop has begun.
    EXPECT_EQ(ran(), (std::vector<std::string>{"q1", "q2"}));
    EXPECT_TRUE(m_log.contains("[SVC-Dispatcher] run | q1"));
    EXPECT_TRUE(m_log.contains("[SVC-Dispatcher] run | q2"));
}

TEST_F(DispatcherTest, SyncNeverHangsWhenStopRaces) {
    ASSERT_TRUE(m_d.start());
    // Counts callers that got through their loop, which happens only if their sync calls returned.
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            // Four threads make 800 calls in total, so the stop is likely to land among them. A
            // call may run its job or be dropped; what matters is that it returns.
            for (int i = 0; i < 200; ++i) {
                try {
                    // This exception is for a sync made on the SDK thread, so catching it here
                    // means that the thread check was wrong.
                    m_d.sync(Action{"s", [] {}});
                } catch (const NimbraException&) {
                    ADD_FAILURE() << "a host thread was taken for the SDK thread";
                }
            }
            ++done;
        });
    std::this_thread::sleep_for(5ms);
    m_d.stop();
    for (auto& c : callers) c.join();
    EXPECT_EQ(done.load(), 4);
}

TEST_F(DispatcherTest, SoloJobsRunOnAnotherThread) {
    ASSERT_TRUE(m_d.start());
    std::thread::id sdk, solo;
    m_d.sync(Action{"id", [&] { sdk = std::this_thread::get_id(); }});
    std::atomic<bool> ran{false};
    // The id is stored before the atomic flag, so once the test has seen the flag it can read the
    // id without a lock.
    m_d.asyncSolo(Action{"solo", [&] {
                             solo = std::this_thread::get_id();
                             ran = true;
                         }});
    ASSERT_TRUE(test::waitUntil([&] { return ran.load(); }));
    EXPECT_NE(solo, sdk);
    EXPECT_NE(solo, std::this_thread::get_id());
    EXPECT_TRUE(m_log.contains("[SVC-Dispatcher] runSolo | begin"));
}

// A solo job that holds its thread past the bound must not hold the caller: the thread is left
// to end by itself, with the module kept loaded for it, and is not waited for again.
TEST_F(DispatcherTest, ASoloJobPastTheBoundIsLeftToEndByItself) {
    ASSERT_TRUE(m_d.start());
    auto gate = std::make_shared<Gate>();  // outlives this test if the thread is never released
    auto entered = std::make_shared<std::atomic<bool>>(false);
    m_d.asyncSolo(Action{"hold", [gate, entered] {
                             *entered = true;
                             gate->pass();
                         }});
    // Makes sure that the job holds its thread before the stop; a job still waiting in the queue
    // would not test the bound.
    ASSERT_TRUE(test::waitUntil([&] { return entered->load(); }));
    m_d.stop();
    // The thread is still behind the gate, so the bounded wait runs out and reports false.
    EXPECT_FALSE(m_d.awaitSoloThreads(50));
    EXPECT_TRUE(m_log.contains(
        "[SVC-Dispatcher] awaitSoloThreads | solo thread did not end in time, left to end by itself, pinned: 1"));
    // Giving up on the join does not hide the thread: it counts as live until the gate opens and
    // it ends.
    EXPECT_EQ(m_d.liveSoloThreads(), 1);
    EXPECT_TRUE(m_d.awaitSoloThreads(0));  // nothing left to join
    gate->open();
    EXPECT_TRUE(test::waitUntil([&] { return m_d.liveSoloThreads() == 0; }));
}

TEST(ThreadCheck, PassesWithoutSdkThreadAndThrowsOffIt) {
    PortableDispatcher d("SVC");
    // The check macro and the static sync take no dispatcher argument, so they work on the one
    // installed here.
    Dispatcher::setCurrent(&d);
    // With no SDK thread running, the calling thread counts as the right one; the same holds again
    // after the stop.
    EXPECT_TRUE(d.isCurrentThread());
    EXPECT_NO_THROW(NIMBRA_CHECK_SDK_THREAD());
    ASSERT_TRUE(d.start());
    std::string what;
    // The text is needed for the checks below, so the exception is caught by hand. If nothing is
    // thrown, the text stays empty and those checks fail.
    try {
        NIMBRA_CHECK_SDK_THREAD();
    } catch (const NimbraException& e) {
        what = e.what();
    }
    EXPECT_EQ(what.rfind("tests/nimbra/internal/core/DispatcherTest.cpp: [", 0), 0u) << what;
    // The class name comes from the test macro, which joins suite and test name and adds _Test;
    // its body is the method TestBody.
    EXPECT_NE(what.find(" | nimbra::{anonymous}::ThreadCheck_PassesWithoutSdkThreadAndThrowsOffIt_Test::TestBody] "),
              std::string::npos)
        << what;
    EXPECT_NE(what.find("] 当前线程并非Nimbra线程，存在极大风险"), std::string::npos) << what;
    bool passedOnSdk = false;
    Dispatcher::sync("check", [&] {
        NIMBRA_CHECK_SDK_THREAD();
        passedOnSdk = true;
    });
    EXPECT_TRUE(passedOnSdk);
    d.stop();
    EXPECT_TRUE(d.isCurrentThread());
    // The dispatcher is a local object, so the global pointer must be cleared before it goes away.
    Dispatcher::setCurrent(nullptr);
}

TEST(NimbraException, WhatJoinsFileLineFunctionAndMessage) {
    NimbraException e("a.cpp", 12, "ns::f", "msg");
    EXPECT_STREQ(e.what(), "a.cpp: [12 | ns::f] msg");
    // Callers that catch the standard base type must get the full text too, not just the message.
    const std::runtime_error& base = e;
    EXPECT_STREQ(base.what(), "a.cpp: [12 | ns::f] msg");
}

TEST(QualifiedFunctionName, DropsReturnTypeParametersAndQualifiers) {
    // The hard cases have spaces and commas inside template arguments, parentheses inside a
    // parameter type, or parentheses that belong to the name, as in operator(). A name without a
    // parameter list and an empty text come back unchanged.
    const struct {
        const char* signature;
        const char* name;
    } cases[] = {
        {"void nimbra::PortableDispatcher::stop()", "nimbra::PortableDispatcher::stop"},
        {"virtual void nimbra::PortableDispatcher::sync(const nimbra::Action&)", "nimbra::PortableDispatcher::sync"},
        {"nimbra::Runtime::Runtime(int)", "nimbra::Runtime::Runtime"},
        {"std::map<int, std::pair<int, int> > ns::C<T>::get(int) const [with T = int]", "ns::C<T>::get"},
        {"void ns::f(std::function<void(int)>)", "ns::f"},
        {"bool ns::Less::operator()(int, int) const", "ns::Less::operator()"},
        {"bool ns::operator<(const ns::A&, const ns::A&)", "ns::operator<"},
        {"nimbra::svc::ConnectionServiceImplAdatper::checkWorkingThread",
         "nimbra::svc::ConnectionServiceImplAdatper::checkWorkingThread"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qualifiedFunctionName(c.signature), c.name) << c.signature;
    // A null signature gives an empty name instead of being read.
    EXPECT_EQ(qualifiedFunctionName(nullptr), "");
}

}  // namespace
}  // namespace nimbra
