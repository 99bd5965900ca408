#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/LoopClock.h"
#include "common/SelectorEPoll.h"
#include "common/TimerFd.h"
#include "common/UdpSocket.h"
#include "common/WindowPipe.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace TransCommonV3;
using namespace std::chrono_literals;
namespace platform = nimbra::platform;
using nimbra::test::runLoopUntil;
using nimbra::test::scaled;

namespace {

const uint32_t kLoopback = platform::ipv4FromText("127.0.0.1");

// Counts the passes of a loop and waits a fixed time per pass.
class PassCounter : public TimerAlarmCallback {
public:
    explicit PassCounter(uint32_t waitMs) : m_waitMs(waitMs) {}
    uint32_t nextTimeout(uint64_t) override { return m_waitMs; }
    void onTimer(uint64_t) override {
        ++passes;
        if (onPass) onPass();
    }
    std::function<void()> onPass;
    int passes = 0;

private:
    uint32_t m_waitMs;
};

class CountingHandler : public SocketHandler {
public:
    std::pair<uint32_t, uint32_t> onDataRecv(const char*, uint32_t length, SocketBase* s) override {
        reads.push_back(s);
        if (onData) onData(s);
        return {1, length};
    }
    void onClose(SocketBase* s) override { closed.push_back(s); }
    std::function<void(SocketBase*)> onData;
    std::vector<SocketBase*> reads;
    std::vector<SocketBase*> closed;
};

class EventLoop : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(resources.handlesBack()) << "a socket was left open";
        EXPECT_TRUE(resources.threadsBack()) << "a thread was left running";
    }
    nimbra::test::ResourceSnapshot resources;
};

TEST_F(EventLoop, LoopWithNothingToWaitOnSleepsInsteadOfSpinning) {
    SelectorEPoll sel;
    PassCounter counter(0);  // asks for no wait at all
    sel.setTimerAlarm(&counter);
    const auto start = std::chrono::steady_clock::now();
    counter.onPass = [&] {
        if (std::chrono::steady_clock::now() - start >= 200ms) sel.setStopRequested(true);
    };
    sel.run();
    // 20 ms per pass: about 10 passes in 200 ms; a spinning loop would make thousands.
    EXPECT_LE(counter.passes, 12);
    EXPECT_GE(counter.passes, 2);
}

TEST_F(EventLoop, StopRequestedEndsTheLoopAfterThatPassWithTimerWorkDoneOnceMore) {
    SelectorEPoll sel;
    struct Interval : TimerHandler {
        int fired = 0;
        void onTimer() override { ++fired; }
    } interval;
    interval.m_interval = 0;  // due on every check
    sel.addTimerHandler(&interval);
    PassCounter counter(1);
    counter.onPass = [&] {
        if (counter.passes == 3) sel.setStopRequested(true);
    };
    sel.setTimerAlarm(&counter);
    sel.run();
    EXPECT_EQ(counter.passes, 3);
    // The first pass checks the interval timers; the stopping pass checks them once more.
    EXPECT_EQ(interval.fired, 2);
    EXPECT_FALSE(sel.running());
}

TEST_F(EventLoop, IntervalTimersFireOnTheMovedClockWithinTheCheckPeriod) {
    SelectorEPoll sel;
    struct Interval : TimerHandler {
        std::vector<uint64_t> at;
        void onTimer() override { at.push_back(loopMillis()); }
    } t;
    t.m_interval = 10000;
    sel.addTimerHandler(&t);
    WindowPipe pipe;  // something to wait on, so each pass takes the alarm's 1 ms, not 20 ms
    ASSERT_TRUE(pipe.init(&sel));
    int step = 0;
    PassCounter counter(1);
    counter.onPass = [&] {
        // Move the clock 300 ms per pass: the timer fires every 10 s of loop time, late by at
        // most the 500 ms check period plus one step.
        nimbra::test::advanceClock(300ms);
        if (++step == 150) sel.setStopRequested(true);
    };
    sel.setTimerAlarm(&counter);
    sel.run();
    ASSERT_GE(t.at.size(), 4u);
    for (size_t i = 1; i < t.at.size(); ++i) {
        EXPECT_GE(t.at[i] - t.at[i - 1], 10000u);
        EXPECT_LE(t.at[i] - t.at[i - 1], 10000u + 500u + 300u + 200u);
    }
}

TEST_F(EventLoop, RemovedTimerHandlerIsNotCalledByTheSameCheck) {
    SelectorEPoll sel;
    struct Interval : TimerHandler {
        std::function<void()> body;
        int fired = 0;
        void onTimer() override {
            ++fired;
            if (body) body();
        }
    } a, b;
    sel.addTimerHandler(&a);
    sel.addTimerHandler(&b);
    // Whichever runs first removes the other.
    a.body = [&] { sel.removeTimerHandler(&b); };
    b.body = [&] { sel.removeTimerHandler(&a); };
    PassCounter counter(1);
    counter.onPass = [&] { sel.setStopRequested(true); };
    sel.setTimerAlarm(&counter);
    sel.run();
    EXPECT_EQ(a.fired + b.fired, 2);  // the survivor, in the first check and the stopping one
    EXPECT_TRUE(a.fired == 0 || b.fired == 0);
}

// A socket with a real UDP handle that records what the loop calls on it.
class ProbeSocket : public SocketBase {
public:
    explicit ProbeSocket(SocketHandler* h) : SocketBase(kSocketTcp, h) {
        m_handle = platform::openDatagram(platform::Family::V4);
        platform::bindTo(m_handle, nimbra::test::loopback(platform::Family::V4, 0));
        platform::setNonBlocking(m_handle, true);
    }
    int onReadSocket() override {
        ++readCalls;
        char buf[16];
        platform::recvSome(m_handle, buf, sizeof buf);
        if (onRead) onRead();
        return 0;
    }
    int onWriteSocket() override {
        ++writeCalls;
        return 0;
    }
    void poke() {
        const char byte = 'x';
        const SocketHandle s = platform::openDatagram(platform::Family::V4);
        platform::sendDatagram(s, &byte, 1, nimbra::test::loopback(platform::Family::V4, localPort()));
        platform::closeSocket(s);
    }
    void dropHandleBehindTheLoopsBack() { platform::closeSocket(m_handle); }
    std::function<void()> onRead;
    int readCalls = 0;
    int writeCalls = 0;
};

TEST_F(EventLoop, SocketRemovedDuringDispatchIsNotCalledAgainInThatPass) {
    SelectorEPoll sel;
    CountingHandler handler;
    ProbeSocket a(&handler), b(&handler);
    // Both readable and (being UDP) writable in the same pass.
    sel.addSocket(&a, 0, SelectorEPoll::kMaskRead | SelectorEPoll::kMaskWrite);
    sel.addSocket(&b, 0, SelectorEPoll::kMaskRead | SelectorEPoll::kMaskWrite);
    a.poke();
    b.poke();
    // Whichever is read first removes itself and the other.
    auto removeBoth = [&] {
        sel.removeSocket(&a);
        sel.removeSocket(&b);
    };
    a.onRead = removeBoth;
    b.onRead = removeBoth;
    ASSERT_TRUE(runLoopUntil(sel, [&] { return a.readCalls + b.readCalls > 0; }));
    EXPECT_EQ(a.readCalls + b.readCalls, 1);
    EXPECT_EQ(a.writeCalls + b.writeCalls, 0);
    EXPECT_FALSE(sel.isRegistered(&a));
    EXPECT_FALSE(sel.isRegistered(&b));
}

TEST_F(EventLoop, MoreThan64ReadersAreServedAtMost64PerPassAndNoneIsStarved) {
    SelectorEPoll sel;
    CountingHandler handler;
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    for (int i = 0; i < 65; ++i) {
        sockets.emplace_back(new UdpSocket(&handler));
        ASSERT_NE(sockets.back()->Bind(kLoopback, 0, false), 0);
        sel.addSocket(sockets.back().get(), 0, SelectorEPoll::kMaskRead);
    }
    UdpSocket sender(nullptr);
    ASSERT_NE(sender.Bind(kLoopback, 0, false), 0);
    // Two datagrams each, so a socket served in the first pass is readable in the second too.
    for (int round = 0; round < 2; ++round)
        for (auto& s : sockets) ASSERT_EQ(sender.SendBin(kLoopback, s->localPort(), "p", 1), 1);
    std::vector<size_t> perPass;
    PassCounter counter(20);
    size_t seen = 0;
    counter.onPass = [&] {
        perPass.push_back(handler.reads.size() - seen);
        seen = handler.reads.size();
        if (counter.passes == 2) sel.setStopRequested(true);
    };
    sel.setTimerAlarm(&counter);
    sel.run();
    ASSERT_EQ(perPass.size(), 2u);
    EXPECT_EQ(perPass[0], 64u * 2);  // each served socket reads both datagrams (up to 5)
    const std::set<SocketBase*> served(handler.reads.begin(), handler.reads.end());
    EXPECT_EQ(served.size(), 65u) << "a socket was left out of every pass";
    EXPECT_EQ(sel.socketCount(), 65u);
    for (auto& s : sockets) sel.removeSocket(s.get());
}

TEST_F(EventLoop, HandleThatIsNoLongerValidIsHandedToItsHandler) {
    SelectorEPoll sel;
    CountingHandler handler;
    ProbeSocket probe(&handler);
    sel.addSocket(&probe, 0, SelectorEPoll::kMaskRead);
    probe.dropHandleBehindTheLoopsBack();
    handler.closed.clear();
    ASSERT_TRUE(runLoopUntil(
        sel, [&] { return !handler.closed.empty(); }, 2000ms));
    EXPECT_EQ(handler.closed.front(), &probe);
    sel.removeSocket(&probe);
}

TEST_F(EventLoop, FailedUdpSocketIsClosedThroughItsHandlerAndNotPolled) {
    SelectorEPoll sel;
    CountingHandler handler;
    UdpSocket udp(&handler);
    ASSERT_NE(udp.Bind(kLoopback, 0, false), 0);
    sel.addSocket(&udp, 0, SelectorEPoll::kMaskRead);
    EXPECT_FALSE(sel.requestClose(&udp)) << "an alive socket is not closed";
    // A hard receive error (not interrupted, not would-block) fails the socket.
    EXPECT_FALSE(udp.checkRecvErrorDisConnect(0));
    EXPECT_TRUE(udp.alive());
    // A connection-reset report (an earlier datagram was refused) loses that datagram only.
    EXPECT_FALSE(udp.checkRecvErrorDisConnect(platform::connectionResetError()));
    EXPECT_TRUE(udp.alive());
    EXPECT_TRUE(udp.checkRecvErrorDisConnect(platform::badHandleError()));
    EXPECT_FALSE(udp.alive());
    EXPECT_EQ(udp.closeReason(), kCloseReadFailed);
    handler.onData = nullptr;
    bool closedOnce = false;
    CountingHandler* h = &handler;
    ASSERT_TRUE(runLoopUntil(sel, [&] {
        if (!h->closed.empty() && !closedOnce) {
            closedOnce = true;
            sel.removeSocket(&udp);
        }
        return closedOnce;
    }));
    EXPECT_EQ(handler.closed.size(), 1u);
    EXPECT_TRUE(handler.reads.empty());
}

TEST_F(EventLoop, PipeWakesALoopBlockedInALongWaitFromAnotherThread) {
    SelectorEPoll sel;
    WindowPipe pipe;
    ASSERT_TRUE(pipe.init(&sel));
    PassCounter counter(10000);  // 10 s per wait unless woken
    sel.setTimerAlarm(&counter);
    std::atomic<bool> stopped{false};
    std::thread other([&] {
        // Wait for the loop to run, then ask it to stop and wake it.
        nimbra::test::waitUntil([&] { return sel.running(); });
        std::this_thread::sleep_for(50ms);
        sel.setStopRequested(true);
        pipe.notify();
        stopped = true;
    });
    const auto start = std::chrono::steady_clock::now();
    sel.run();
    const auto took = std::chrono::steady_clock::now() - start;
    other.join();
    EXPECT_TRUE(stopped);
    EXPECT_LT(took, scaled(2000ms));
}

// Both kinds of pipe: the platform's wake-up handle (an eventfd on Linux; on Windows it falls
// back to the pair) and the loopback UDP pair, which Windows always uses.
struct PipeKindCase {
    const char* name;
    WindowPipe::Kind kind;
};
void PrintTo(const PipeKindCase& c, std::ostream* os) { *os << c.name; }
class PipeKinds : public EventLoop, public ::testing::WithParamInterface<PipeKindCase> {};

// Fault: notifications that are never taken off the pipe keep it readable, and the loop spins.
TEST_P(PipeKinds, NotificationsWakeTheLoopOnceTakenAndTheReceiverIsNoConnection) {
    SelectorEPoll sel;
    WindowPipe pipe;
    ASSERT_TRUE(pipe.init(&sel, GetParam().kind));
    const platform::SocketHandle probe = platform::openWakeHandle();
    const bool wakeHandle = probe != platform::kInvalidSocket;
    platform::closeWakeHandle(probe);
    if (GetParam().kind == WindowPipe::Kind::SocketPair || !wakeHandle) {
        EXPECT_FALSE(pipe.usesWakeHandle());
        EXPECT_NE(pipe.port(), 0);
    } else {
        EXPECT_TRUE(pipe.usesWakeHandle());
    }
    for (int i = 0; i < 20; ++i) pipe.notify();
    PassCounter counter(10000);  // 10 s per wait unless woken
    std::atomic<bool> firstPass{false};
    // Once the notifications are taken, each wait lasts its 10 s unless the pipe is still
    // readable.
    counter.onPass = [&] { firstPass = true; };
    sel.setTimerAlarm(&counter);
    std::thread other([&] {
        nimbra::test::waitUntil([&] { return firstPass.load(); });
        std::this_thread::sleep_for(100ms);  // the window in which a pipe left readable would spin
        sel.setStopRequested(true);
        pipe.notify();
    });
    const auto start = std::chrono::steady_clock::now();
    sel.run();
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(2000ms));
    // At worst a pass per notification (the pair reads a few datagrams a pass); a pipe that
    // stayed readable would make thousands in the 100 ms.
    EXPECT_LE(counter.passes, 25) << "the pipe stayed readable";
    EXPECT_FALSE(sel.existUdpOrTcpConnect()) << "the pipe's receiver counts as neither UDP nor TCP";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PipeKinds,
                         ::testing::Values(PipeKindCase{"Best", WindowPipe::Kind::Best},
                                           PipeKindCase{"SocketPair", WindowPipe::Kind::SocketPair}),
                         [](const ::testing::TestParamInfo<PipeKindCase>& p) { return std::string(p.param.name); });

// An alarm with no timer of its own that counts the passes.
class NeverDue : public TimerAlarmCallback {
public:
    uint32_t nextTimeout(uint64_t) override { return UINT32_MAX; }
    void onTimer(uint64_t) override { passes.fetch_add(1); }
    std::atomic<int> passes{0};
};

// Fault: a loop that waits a fixed period wakes for nothing in between; one that waits on its
// alarm alone misses its interval timers and its second tick. The wait lasts until the next of
// them, and a test moving the clock wakes it to look again.
TEST_F(EventLoop, AWaitLastsUntilTheNextIntervalTimerAndMovingTheClockEndsIt) {
    SelectorEPoll sel;
    struct Interval : TimerHandler {
        std::atomic<int> fired{0};
        void onTimer() override { fired.fetch_add(1); }
    } t;
    t.m_interval = 60000;
    sel.addTimerHandler(&t);
    WindowPipe pipe;
    ASSERT_TRUE(pipe.init(&sel));
    NeverDue alarm;
    sel.setTimerAlarm(&alarm);
    std::thread loop([&] { sel.run(); });
    ASSERT_TRUE(nimbra::test::waitUntil([&] { return t.fired.load() == 1; })) << "fires at the first look";
    // Idle, the loop does not wake: no socket has a time-out for its tick.
    const int before = alarm.passes.load();
    std::this_thread::sleep_for(300ms);  // an idle window: a wake-up that does not come shows nothing
    EXPECT_LE(alarm.passes.load() - before, 2) << "the loop woke without anything due";
    // In real time it would sleep on; the moved clock wakes it and the timer fires.
    nimbra::test::advanceClock(60s);
    EXPECT_TRUE(nimbra::test::waitUntil([&] { return t.fired.load() == 2; }, 1000ms));
    const auto stopAt = std::chrono::steady_clock::now();
    sel.setStopRequested(true);
    pipe.notify();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, scaled(100ms)) << "stop waited for a period";
}

// Runs the loop on a thread of its own; stops it and joins at the latest when it goes away, so
// that a failed assertion does not leave the thread running.
class RunningLoop {
public:
    RunningLoop(SelectorEPoll& sel, WindowPipe& pipe) : m_sel(sel), m_pipe(pipe), m_thread([&sel] { sel.run(); }) {}
    ~RunningLoop() { stop(); }
    void stop() {
        if (!m_thread.joinable()) return;
        m_sel.setStopRequested(true);
        m_pipe.notify();
        m_thread.join();
    }

private:
    SelectorEPoll& m_sel;
    WindowPipe& m_pipe;
    std::thread m_thread;
};

// A due time the loop must wake for, set from the test's thread: a socket's time-out for the
// per-socket tick, or an interval timer's own due time.
class DueSource {
public:
    virtual ~DueSource() = default;
    virtual void registerWith(SelectorEPoll& sel) = 0;
    virtual void unregisterFrom(SelectorEPoll& sel) = 0;
    void setDue(uint64_t ms) { due.store(ms); }
    // The loop milliseconds at which the work ran; 0 while it has not.
    std::atomic<uint64_t> ranAt{0};
    std::atomic<int> runs{0};

protected:
    void ran() {
        ranAt.store(loopMillis());
        runs.fetch_add(1);
        due.store(UINT64_MAX);
    }
    std::atomic<uint64_t> due{UINT64_MAX};
};

class TimeoutSocket : public SocketBase, public DueSource {
public:
    TimeoutSocket() : SocketBase(kSocketTcp, nullptr) {}
    void registerWith(SelectorEPoll& sel) override { sel.addSocket(this, 0, SelectorEPoll::kMaskRead); }
    void unregisterFrom(SelectorEPoll& sel) override { sel.removeSocket(this); }
    uint64_t tickDueMs() const override { return due.load(); }
    void CloseTimeout(uint32_t, uint32_t) override {
        if (loopMillis() >= due.load()) ran();
    }
    int onReadSocket() override { return 0; }
    int onWriteSocket() override { return 0; }
};

class LateTimer : public TimerHandler, public DueSource {
public:
    void registerWith(SelectorEPoll& sel) override { sel.addTimerHandler(this); }
    void unregisterFrom(SelectorEPoll& sel) override { sel.removeTimerHandler(this); }
    uint64_t dueMs() override { return due.load(); }
    void onTimer() override {
        if (loopMillis() >= due.load()) ran();
    }
};

struct DueCase {
    const char* name;
    std::function<std::unique_ptr<DueSource>()> make;
    // How late the work may run past its due time (the test's own 50 ms and a loaded machine's
    // wake-up); the interval timers' look comes at most every 500 ms.
    uint64_t slackMs;
};
void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }
class DueTimes : public EventLoop, public ::testing::WithParamInterface<DueCase> {};

// Fault: a loop that wakes on a fixed period for work that only exists in some states costs an
// idle process its wake-ups; one that waits past the due time it was told fires the work late.
// With nothing due the loop stays asleep; told a due time, it runs the work then, not later,
// and then sleeps again.
TEST_P(DueTimes, TheLoopSleepsWhileNothingIsDueAndWakesForTheDueTime) {
    const DueCase& c = GetParam();
    SelectorEPoll sel;
    WindowPipe pipe;
    ASSERT_TRUE(pipe.init(&sel));
    NeverDue alarm;
    sel.setTimerAlarm(&alarm);
    std::unique_ptr<DueSource> source = c.make();
    source->registerWith(sel);
    RunningLoop running(sel, pipe);
    ASSERT_TRUE(nimbra::test::waitUntil([&] { return sel.running(); })) << c.name;
    const int before = alarm.passes.load();
    std::this_thread::sleep_for(300ms);  // an idle window: a wake-up that does not come shows nothing
    EXPECT_LE(alarm.passes.load() - before, 1) << c.name << ": the loop woke with nothing due";

    // A due time a minute ahead, told from another thread with a wake-up (as the owners do).
    // On the steady clock: the loop's cached clock is as old as its last wake-up.
    const uint64_t due = nimbra::steadyMillis() + 60000;
    const int told = alarm.passes.load();
    source->setDue(due);
    pipe.notify();
    // The pass that the wake-up ends has seen the due time.
    ASSERT_TRUE(nimbra::test::waitUntil([&] { return alarm.passes.load() > told; })) << c.name;
    EXPECT_EQ(source->runs.load(), 0) << c.name << ": ran before it was due";
    nimbra::test::advanceClock(60s);
    ASSERT_TRUE(nimbra::test::waitUntil([&] { return source->runs.load() == 1; }, 2000ms)) << c.name;
    EXPECT_GE(source->ranAt.load(), due) << c.name;
    EXPECT_LE(source->ranAt.load(), due + c.slackMs) << c.name << ": ran late";

    const int after = alarm.passes.load();
    std::this_thread::sleep_for(300ms);  // an idle window, as above
    EXPECT_LE(alarm.passes.load() - after, 1) << c.name << ": the loop kept waking after the work";
    running.stop();
    source->unregisterFrom(sel);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DueTimes,
    ::testing::Values(DueCase{"SocketTimeout", [] { return std::unique_ptr<DueSource>(new TimeoutSocket); }, 300},
                      DueCase{"IntervalTimer", [] { return std::unique_ptr<DueSource>(new LateTimer); }, 800}),
    [](const ::testing::TestParamInfo<DueCase>& p) { return std::string(p.param.name); });

// Work posted for the loop's next pass: the poster wakes the loop only when it is blocked.
class PostedWork : public TimerAlarmCallback {
public:
    uint32_t nextTimeout(uint64_t) override { return UINT32_MAX; }
    void onTimer(uint64_t) override { taken.store(posted.load()); }
    std::atomic<int> posted{0};
    std::atomic<int> taken{0};
};

struct PostCase {
    const char* name;
    std::chrono::microseconds gap;  // between the loop taking one post and the next post
    uint32_t spinMicros;            // the loop's look after a pass with I/O
};
void PrintTo(const PostCase& c, std::ostream* os) { *os << c.name; }
class PostedWakes : public EventLoop, public ::testing::WithParamInterface<PostCase> {};

// Fault: a post that sees the loop awake and skips the wake-up, while the loop has already made
// its last look and goes on to block, is lost until the loop's next due time (here: never). Posts
// land at every stage of the loop's wait: while it runs its pass, while it looks before blocking
// and while it is blocked; each must be taken.
TEST_P(PostedWakes, EveryPostIsTakenWhateverTheLoopIsDoing) {
    const PostCase& c = GetParam();
    SelectorEPoll sel;
    sel.setSpinAfterReadyMicros(c.spinMicros);
    WindowPipe pipe;
    ASSERT_TRUE(pipe.init(&sel));
    PostedWork work;
    sel.setTimerAlarm(&work);
    RunningLoop running(sel, pipe);
    ASSERT_TRUE(nimbra::test::waitUntil([&] { return sel.running(); })) << c.name;
    const auto deadline = std::chrono::steady_clock::now() + scaled(10000ms);
    int lost = 0;
    for (int i = 1; i <= 300 && lost == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
        work.posted.store(i);
        pipe.notifyWork();
        if (!nimbra::test::waitUntil([&] { return work.taken.load() >= i; }, 1000ms)) lost = i;
        if (c.gap.count() > 0) std::this_thread::sleep_for(c.gap);
    }
    EXPECT_EQ(lost, 0) << c.name << ": post " << lost << " was not taken";
}

INSTANTIATE_TEST_SUITE_P(Stages, PostedWakes,
                         ::testing::Values(PostCase{"BackToBackWithoutLook", 0us, 0},
                                           PostCase{"BackToBackWhileLooking", 0us, 200},
                                           PostCase{"WithinTheLook", 50us, 200}, PostCase{"AfterTheLook", 400us, 100},
                                           PostCase{"Blocked", 2000us, 0}),
                         [](const ::testing::TestParamInfo<PostCase>& p) { return std::string(p.param.name); });

// A timer alarm riding the loop as a socket object, as the transport's timer manager does.
class TimerObject : public HighAccuTimerAlarm, public TimerFd {};

TEST_F(EventLoop, TimerFdBecomesTheAlarmAndDetachesWhenDestroyed) {
    SelectorEPoll sel;
    int fired = 0;
    {
        TimerObject timer;
        timer.attach(&sel);
        EXPECT_EQ(sel.timerAlarm(), static_cast<TimerAlarmCallback*>(&timer));
        timer.addOneShot(0, [&] {
            ++fired;
            sel.setStopRequested(true);
        });
        sel.run();
        EXPECT_TRUE(sel.isRegistered(&timer));
    }
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(sel.timerAlarm(), nullptr);
    EXPECT_EQ(sel.socketCount(), 0u);
}

TEST_F(EventLoop, OneShotTimerDueNowFiresWithinTheOneMillisecondWait) {
    SelectorEPoll sel;
    TimerObject timer;
    timer.attach(&sel);
    WindowPipe pipe;  // something to wait on, so the wait is the alarm's and not the idle sleep
    ASSERT_TRUE(pipe.init(&sel));
    timer.setCoarse(true);
    std::vector<int> order;
    refreshLoopClock();
    const uint64_t now = loopMillis();
    timer.addOneShot(now + 30, [&] { order.push_back(30); });
    timer.addOneShot(now, [&] { order.push_back(0); });
    timer.addOneShot(now + 10, [&] { order.push_back(10); });
    timer.addOneShot(now + 40, [&] { sel.setStopRequested(true); });
    EXPECT_EQ(timer.nextTimeout(now), 1u);
    const auto start = std::chrono::steady_clock::now();
    sel.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(1000ms));
    EXPECT_EQ(order, (std::vector<int>{0, 10, 30}));
}

}  // namespace
