#include "nimbra/internal/core/PortableDispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/Clock.h"
#include "common/SpinLook.h"
#include "common/platform/Platform.h"
#include "nimbra/NimbraException.h"
#include "nimbra/internal/core/FunctionName.h"
#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {
namespace {

std::atomic<Dispatcher*> g_current{nullptr};
// The dispatcher whose SDK thread this is; set by the thread itself before its first step.
thread_local const PortableDispatcher* t_ownDispatcher = nullptr;

// The longest single sleep of the SDK thread with a timed job pending (a wait in whole
// milliseconds must fit an int); it wakes earlier for the job, for posted work and for stop.
constexpr uint64_t kLongestWaitMs = 24u * 3600u * 1000u;
// A short-lived dispatcher's destructor gives a solo job this long before leaving its thread.
constexpr int kSoloBoundMs = 2000;
// How long the SDK thread keeps looking for the next job after a round that ran some. A job
// that sent a packet usually has its answer posted back within this (the transport and the
// connection service's hand-overs on loopback take tens of microseconds), and a thread already
// awake takes it without a wake-up of its own. Bounded, and only after work: idle costs nothing.
constexpr uint64_t kSpinAfterWorkMicros = 100;
// How long a host thread in sync looks for its job's end before it blocks: a short job on an
// awake SDK thread ends within it, and the host then goes on without a wake-up.
constexpr uint64_t kSyncLookMicros = 50;
constexpr const char* kReentrantSync = "Nimbra调度是串行化的，不应该在工作队列中重入SYNC";
constexpr const char* kStopOnSdkThread = "不可以在Nimbra线程调用PortableDispatcher::stop";
constexpr const char* kWrongThread = "当前线程并非Nimbra线程，存在极大风险";

[[noreturn]] void throwHere(int line, const char* signature, const char* message) {
    throw NimbraException(__FILE__, line, qualifiedFunctionName(signature).c_str(), message);
}

}  // namespace

// ---- Dispatcher helpers -------------------------------------------------------------------

Dispatcher* Dispatcher::current() { return g_current.load(std::memory_order_acquire); }
void Dispatcher::setCurrent(Dispatcher* dispatcher) { g_current.store(dispatcher, std::memory_order_release); }

void Dispatcher::sync(const char* name, std::function<void()> run) {
    if (Dispatcher* d = current()) d->sync(Action{name, std::move(run)});
}

void Dispatcher::async(const char* name, std::function<void()> run) {
    if (Dispatcher* d = current()) d->async(Action{name, std::move(run)});
}

void Dispatcher::asyncAfter(int seconds, const char* name, std::function<void()> run) {
    if (Dispatcher* d = current()) d->asyncAfter(seconds, Action{name, std::move(run)});
}

void checkSdkThread(const char* file, int line, const char* function) {
    Dispatcher* d = Dispatcher::current();
    if (d != nullptr && !d->isCurrentThread())
        throw NimbraException(file, line, qualifiedFunctionName(function).c_str(), kWrongThread);
}

bool onSdkThread() {
    Dispatcher* d = Dispatcher::current();
    return d != nullptr && d->isOwnThread();
}

// ---- WakeSignal ---------------------------------------------------------------------------

void WakeSignal::notify() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_count;
    m_cv.notify_one();
}

void WakeSignal::wait(int ms) {
    if (ms < 0) return wait();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_count > 0; });
    if (m_count > 0) --m_count;
}

void WakeSignal::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

void WakeSignal::notifyAll() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_count;
    m_cv.notify_all();
}

void WakeSignal::reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_count = 0;
}

// ---- PortableDispatcher -------------------------------------------------------------------

template <typename A> bool PortableDispatcher::_enqueue(A&& action) {
    // The SDK thread takes the whole queue each round, so only the first job of a round needs to
    // wake it: later ones are collected by the wake-up still pending. One wake-up per job would
    // make the thread spin through empty rounds.
    const bool wasEmpty = m_queue.empty();
    m_queue.push_back(std::forward<A>(action));
    m_pending.store(true, std::memory_order_release);
    return wasEmpty;
}

PortableDispatcher::PortableDispatcher(const char* name)
    : m_name(std::string(name ? name : "") + "-" + "Dispatcher"), m_solo(std::make_shared<Solo>()) {}

PortableDispatcher::~PortableDispatcher() {
    bool threads;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        threads = m_mainThread != nullptr;
    }
    if (_onSdkThread()) return;
    if (threads) stop();
    awaitSoloThreads(kSoloBoundMs);
}

bool PortableDispatcher::_onSdkThread() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    return m_mainThread && m_mainThread->get_id() == std::this_thread::get_id();
}

bool PortableDispatcher::_isStoppingThread() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    return m_stoppingThread != std::thread::id() && m_stoppingThread == std::this_thread::get_id();
}

bool PortableDispatcher::start() {
    // A job drained by a stop() that is joining its own thread must not wait for that join.
    if (_isStoppingThread()) {
        log::Record(m_name, "start").msg("SKIPPED").warning();
        return false;
    }
    // A start racing a stop waits until the old SDK thread has been joined: the old thread
    // would otherwise see the new run's flag and keep going beside the new thread.
    std::lock_guard<std::mutex> lifecycleGuard(m_lifecycleLock);
    // Solo threads of earlier runs that have ended are not kept waiting for a join.
    _joinEndedSolo();
    // Records are built under the locks and handed to the sinks after them: a sink may post.
    log::Record record(m_name, "start");
    bool started = false;
    {
        std::lock_guard<std::mutex> queueGuard(m_queueLock);
        std::lock_guard<std::mutex> soloGuard(m_solo->lock);
        std::lock_guard<std::mutex> threadGuard(m_threadLock);
        if (!m_mainThread && !m_soloStarted) {
            m_mainSignal.reset();
            m_queue.clear();
            while (!m_timers.empty()) m_timers.pop();

            m_mainThread = std::make_unique<std::thread>([this] {
                t_ownDispatcher = this;
                _runMain();
            });
            m_mainThreadId.store(m_mainThread->get_id(), std::memory_order_release);
            m_running.store(true);

            m_solo->queue.clear();
            // A fresh, non-zero token: a solo thread of an earlier run never takes the new queue.
            uint32_t generation;
            do {
                generation = static_cast<uint32_t>(std::rand());
            } while (generation == 0 || generation == m_solo->generation.load());
            m_solo->generation.exchange(generation);
            m_solo->liveThreads.fetch_add(1);
            auto ended = std::make_shared<std::atomic<bool>>(false);
            m_soloThreads.push_back(
                SoloThread{std::thread(&PortableDispatcher::_runSolo, m_solo, generation, m_name, ended), ended});
            m_soloStarted = true;
            started = true;
        }
    }
    if (!started) {
        record.msg("SKIPPED").warning();
        return false;
    }
    record.debug();
    return true;
}

void PortableDispatcher::stop() {
    // Only the SDK thread itself is refused: a second stop from a host thread is merely ignored.
    if (_onSdkThread()) throwHere(__LINE__, __PRETTY_FUNCTION__, kStopOnSdkThread);
    // A job drained by this very stop: the stop is already under way.
    if (_isStoppingThread()) {
        log::Record(m_name, "stop").msg("IGNORED").warning();
        return;
    }
    // Held through the join, so that a racing start() creates its threads only afterwards.
    std::lock_guard<std::mutex> lifecycleGuard(m_lifecycleLock);
    std::unique_ptr<std::thread> joined;
    log::Record record(m_name, "stop");
    {
        std::lock_guard<std::mutex> queueGuard(m_queueLock);
        std::lock_guard<std::mutex> soloGuard(m_solo->lock);
        std::lock_guard<std::mutex> threadGuard(m_threadLock);
        if (m_mainThread && m_soloStarted) {
            m_running.store(false);
            m_mainSignal.notify();
            joined = std::move(m_mainThread);
            m_mainThreadId.store(std::thread::id(), std::memory_order_release);
            m_stoppingThread = joined->get_id();
            m_solo->generation.exchange(0);
            m_solo->signal.notifyAll();
            m_soloStarted = false;
        }
    }
    if (!joined) {
        record.msg("IGNORED").warning();
        return;
    }
    record.debug();
    joined->join();
    std::lock_guard<std::mutex> threadGuard(m_threadLock);
    m_stoppingThread = std::thread::id();
}

uint64_t PortableDispatcher::now() { return nimbra::now(); }

void PortableDispatcher::sync(const Action& action) {
    if (!m_running.load()) return;
    // Asked of the thread itself, not isCurrentThread(): a stop racing this call must not make
    // a host thread look like the SDK thread.
    if (_onSdkThread()) throwHere(__LINE__, __PRETTY_FUNCTION__, kReentrantSync);
    struct Done {
        std::atomic<bool> finished{false};
        WakeSignal signal;
    };
    auto done = std::make_shared<Done>();
    Action wrapper{action.name, [run = action.run, done] {
                       if (run) run();
                       done->finished.store(true, std::memory_order_release);
                       done->signal.notify();
                   }};
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_running.load()) {
            wake = _enqueue(std::move(wrapper));
            queued = true;
        }
    }
    if (wake) m_mainSignal.notify();
    if (!queued) return;
    SpinLook look(kSyncLookMicros);
    while (!done->finished.load(std::memory_order_acquire) && look.step()) {
    }
    // The signal is counted: a notify before this wait is not lost.
    if (!done->finished.load(std::memory_order_acquire)) done->signal.wait();
}

void PortableDispatcher::async(const Action& action) {
    if (!m_running.load()) return;
    bool wake;
    const bool logIt = log::wanted(log::kDebug);
    log::Record record(m_name, "async");
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_running.load()) return;
        if (logIt) record.kv("act", action.name);
        wake = _enqueue(action);
    }
    // Outside the lock: a woken SDK thread goes straight for the queue lock, and a sink may post.
    if (wake) m_mainSignal.notify();
    if (logIt) record.debug();
}

void PortableDispatcher::asyncAfter(int seconds, const Action& action) {
    if (!m_running.load()) return;
    // Due on the steady clock: a step of the wall clock neither holds a timer back nor fires it
    // early. A negative delay is due at once.
    const uint64_t due = steadyMillis() + static_cast<uint64_t>(seconds > 0 ? seconds : 0) * 1000u;
    log::Record(m_name, "asyncAfter").kv("after", seconds).kv("act", action.name).debug();
    bool wake;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_timers.push(TimerAction{due, action});
        // The SDK thread sleeps until its earliest timed job: one due sooner than that must wake
        // it to sleep again for the shorter time. On the SDK thread itself the next wait is
        // worked out after this job anyway.
        wake = m_timers.top().due == due && t_ownDispatcher != this;
    }
    if (wake) m_mainSignal.notify();
}

void PortableDispatcher::asyncSolo(const Action& action) {
    if (!m_running.load()) return;
    std::lock_guard<std::mutex> guard(m_solo->lock);
    if (!m_running.load()) return;
    m_solo->queue.push_back(action);
    m_solo->signal.notifyAll();
}

bool PortableDispatcher::isRunning() { return m_running.load(); }

bool PortableDispatcher::isCurrentThread() {
    const std::thread::id main = m_mainThreadId.load(std::memory_order_acquire);
    return main == std::thread::id() || main == std::this_thread::get_id();
}

bool PortableDispatcher::isOwnThread() { return t_ownDispatcher == this; }

void PortableDispatcher::_wakeMainForClock(void* self) {
    static_cast<PortableDispatcher*>(self)->m_mainSignal.notify();
}

int PortableDispatcher::_msUntilNextTimer() {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_timers.empty()) return -1;
    const uint64_t due = m_timers.top().due, nowMs = steadyMillis();
    if (due <= nowMs) return 0;
    return static_cast<int>(std::min<uint64_t>(due - nowMs, kLongestWaitMs));
}

void PortableDispatcher::_runMain() {
    log::Record(m_name, "runMain").msg("begin").info();
    // A test that moves the clock wakes the thread to look at its timed jobs again.
    clock::addAdvanceHook(&PortableDispatcher::_wakeMainForClock, this);
    // Swapped with the queue each round; both keep their capacity, so a busy queue stops
    // allocating once it has grown.
    std::vector<Action> batch;
    bool busy = false;
    for (;;) {
        // While the last round found work, look again before sleeping for a short while
        // (kSpinAfterWorkMicros) for the next job: a thread that falls asleep between the jobs of
        // a burst, or just before the answer to the packet it sent, makes every poster pay for a
        // wake-up. The spin is bounded and only follows a round that ran jobs.
        if (busy) {
            SpinLook look(kSpinAfterWorkMicros);
            while (!m_pending.load(std::memory_order_acquire) && look.step()) {
            }
            // Let the burst grow a little: fewer, larger rounds take the queue lock less often.
            if (m_pending.load(std::memory_order_acquire)) std::this_thread::yield();
        }
        // Asleep until posted work, stop, or the earliest timed job falls due (-1: none).
        if (!busy || !m_pending.load(std::memory_order_acquire)) m_mainSignal.wait(_msUntilNextTimer());
        batch.clear();
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            batch.swap(m_queue);
            m_pending.store(false, std::memory_order_relaxed);
            // The clock is read only when a timer could be due: a busy queue runs many rounds.
            const uint64_t nowMs = m_timers.empty() ? 0 : steadyMillis();
            while (!m_timers.empty() && m_timers.top().due <= nowMs) {
                batch.push_back(m_timers.top().action);
                m_timers.pop();
            }
        }
        busy = !batch.empty();
        for (auto& job : batch)
            if (job.run) job.run();
        batch.clear();
        if (!m_running.load()) {
            for (;;) {
                std::vector<Action> rest;
                {
                    std::lock_guard<std::mutex> guard(m_queueLock);
                    rest.swap(m_queue);
                }
                if (rest.empty()) break;
                for (auto& job : rest) {
                    log::Record(m_name, "run").msg(job.name).debug();
                    if (job.run) job.run();
                }
            }
            break;
        }
    }
    clock::removeAdvanceHook(&PortableDispatcher::_wakeMainForClock, this);
    log::Record(m_name, "runMain").msg("finished").info();
}

void PortableDispatcher::_joinEndedSolo() {
    for (auto it = m_soloThreads.begin(); it != m_soloThreads.end();) {
        if (it->ended->load()) {
            it->thread.join();
            it = m_soloThreads.erase(it);
        } else {
            ++it;
        }
    }
}

bool PortableDispatcher::awaitSoloThreads(int boundMs) {
    if (_onSdkThread()) throwHere(__LINE__, __PRETTY_FUNCTION__, kStopOnSdkThread);
    int left = 0;
    bool pinned = false;
    {
        std::lock_guard<std::mutex> lifecycleGuard(m_lifecycleLock);
        // The solo thread of a run still going (always the last one) was not told to end.
        const size_t told = m_soloThreads.size() - (m_soloStarted ? 1 : 0);
        auto running = [&] {
            for (size_t i = 0; i < told; ++i)
                if (!m_soloThreads[i].ended->load()) return true;
            return false;
        };
        // Told to end, a solo thread ends at once unless a job of its own holds it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (size_t i = 0; i < told; ++i) {
            SoloThread& t = m_soloThreads[i];
            if (t.ended->load()) {
                t.thread.join();
            } else {
                // Its job may run the library's code whenever it returns.
                t.thread.detach();
                pinned = platform::pinThisModule();
                ++left;
            }
        }
        m_soloThreads.erase(m_soloThreads.begin(), m_soloThreads.begin() + static_cast<std::ptrdiff_t>(told));
    }
    if (left > 0)
        log::Record(m_name, "awaitSoloThreads")
            .msg("solo thread did not end in time, left to end by itself, pinned: ")
            .msg(pinned ? "1" : "0")
            .warning();
    return left == 0;
}

void PortableDispatcher::_runSolo(std::shared_ptr<Solo> solo, uint32_t generation, std::string tag,
                                  std::shared_ptr<std::atomic<bool>> ended) {
    log::Record(tag, "runSolo").msg("begin").info();
    bool stopped = false;
    while (solo->generation.load() == generation) {
        // Nothing is timed here: asleep until a job is posted or stop() wakes it. The solo thread
        // of the next run shares the signal and may take stop()'s wake-up first: the changed
        // generation, looked at under the signal's lock, ends this wait whoever took it.
        solo->signal.waitOr([&] { return solo->generation.load() != generation; });
        std::list<Action> batch;
        {
            std::lock_guard<std::mutex> guard(solo->lock);
            if (solo->generation.load() != generation) {
                stopped = true;
                break;
            }
            batch.swap(solo->queue);
        }
        for (auto& job : batch)
            if (job.run) job.run();
    }
    if (!stopped) log::Record(tag, "runSolo").msg("finished").info();
    solo->liveThreads.fetch_sub(1);
    ended->store(true);
}

}  // namespace nimbra
