#pragma once
// The thread wrapper the network threads derive from. The object that calls start() owns the
// thread and must call stop() before the object goes away; stop() joins, so a derived class
// first makes its threadExecute() return (stop-requested on its loop and a pipe notify).
#include <atomic>
#include <cstdint>

#include "common/platform/Platform.h"

namespace TransCommonV3 {

class ThreadBase {
public:
    ThreadBase() = default;
    virtual ~ThreadBase();
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    // Starts the thread one priority step above normal. False when it cannot be created or
    // is already started.
    virtual bool start();
    // Marks the thread stopped and waits for threadExecute() to return (unless called on the
    // thread itself, which then runs on to its end alone).
    virtual void stop();
    // The thread's body.
    virtual void threadExecute() = 0;

    bool running() const { return m_running.load() != 0; }
    bool closed() const { return m_closed.load() != 0; }

protected:
    // The first half of stop(): running() reads false from now on. For a thread that sleeps on a
    // wake-up of its own: mark it, then wake it, then stop() joins.
    void markStopping() {
        m_running.store(0);
        m_closed.store(1);
    }

private:
    static void entry(void* self);

    nimbra::platform::ThreadHandle m_thread = nullptr;
    std::atomic<uint8_t> m_running{0};
    std::atomic<uint8_t> m_closed{0};
};

}  // namespace TransCommonV3
