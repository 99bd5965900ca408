#pragma once
// Owns the SDK thread with its FIFO of named jobs and its heap of timed jobs, and a solo thread
// with a queue of its own, which stop() only tells to end: awaitSoloThreads() joins it. Safe from
// any thread, except that stop() must not be called on the SDK thread.
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/internal/core/Dispatcher.h"

namespace nimbra {

// A counting wake-up: notify() adds one, wait() takes one or times out.
class WakeSignal {
public:
    void notify();
    // A negative `ms` waits without a time-out.
    void wait(int ms);
    void wait();
    // Wakes every waiter (each waits with its own condition, see waitOr).
    void notifyAll();
    // Waits for a wake-up, or until `done()` holds, which is looked at under the signal's lock:
    // a notifyAll after done() became true is never missed. Returning for done() takes nothing,
    // so that another waiter still finds the wake-up.
    template <typename Done> void waitOr(Done done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_count > 0 || done(); });
        if (!done()) --m_count;
    }
    void reset();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned m_count = 0;
};

class PortableDispatcher : public Dispatcher {
public:
    explicit PortableDispatcher(const char* name);
    // Stops the threads if still running (only ever reached by short-lived dispatchers).
    ~PortableDispatcher() override;
    PortableDispatcher(const PortableDispatcher&) = delete;
    PortableDispatcher& operator=(const PortableDispatcher&) = delete;

    bool start() override;
    void stop() override;
    uint64_t now() override;
    void sync(const Action& action) override;
    void async(const Action& action) override;
    void asyncAfter(int seconds, const Action& action) override;
    void asyncSolo(const Action& action) override;
    bool isRunning() override;
    // Compares one atomic thread id: no lock, so every thread check may ask it.
    bool isCurrentThread() override;
    bool isOwnThread() override;

    // Joins every solo thread that stop() has told to end, waiting at most `boundMs` for a job
    // still running on one; a thread that outlives the bound is left to end by itself, with this
    // library kept loaded for it. True when none was left. Not on the SDK thread.
    bool awaitSoloThreads(int boundMs);

    const std::string& name() const { return m_name; }

private:
    struct LaterFirst {
        bool operator()(const TimerAction& a, const TimerAction& b) const { return a.due > b.due; }
    };
    // What the detached solo thread touches; shared so that it outlives the dispatcher.
    struct Solo {
        std::atomic<uint32_t> generation{0};
        std::mutex lock;
        WakeSignal signal;
        std::list<Action> queue;
        std::atomic<int> liveThreads{0};
    };

    bool _onSdkThread();
    // True on the SDK thread that a stop() is joining (it runs the last drained jobs).
    bool _isStoppingThread();
    // Appends under m_queueLock; true when the queue was empty and the SDK thread needs waking.
    template <typename A> bool _enqueue(A&& action);
    void _runMain();
    // Milliseconds until the earliest timed job is due (0 when due), -1 when there is none.
    int _msUntilNextTimer();
    static void _wakeMainForClock(void* self);
    static void _runSolo(std::shared_ptr<Solo> solo, uint32_t generation, std::string tag,
                         std::shared_ptr<std::atomic<bool>> ended);
    // Joins the solo threads that have taken their last step; m_lifecycleLock held.
    void _joinEndedSolo();

    // Serialises start() and stop() as a whole, the join included; taken before the others.
    std::mutex m_lifecycleLock;
    std::atomic<bool> m_running{false};
    std::unique_ptr<std::thread> m_mainThread;
    // m_mainThread's id while the field holds the thread, for isCurrentThread.
    std::atomic<std::thread::id> m_mainThreadId{};
    std::mutex m_queueLock;
    std::mutex m_threadLock;
    std::thread::id m_stoppingThread;  // guarded by m_threadLock
    std::string m_name;
    WakeSignal m_mainSignal;
    std::vector<Action> m_queue;
    std::atomic<bool> m_pending{false};  // m_queue is not empty; read without the lock to spin
    std::priority_queue<TimerAction, std::vector<TimerAction>, LaterFirst> m_timers;
    std::shared_ptr<Solo> m_solo;
    bool m_soloStarted = false;
    // A solo thread with the flag its very last step sets; only join() is left after it.
    struct SoloThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<SoloThread> m_soloThreads;  // guarded by m_lifecycleLock

public:
    // Solo threads of this dispatcher not yet ended (stop() wakes them; they end at once unless a
    // job of their own holds them).
    int liveSoloThreads() const { return m_solo->liveThreads.load(); }
};

}  // namespace nimbra
