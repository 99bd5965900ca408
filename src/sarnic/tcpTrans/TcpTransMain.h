#pragma once
// The transport thread and its owner. TcpTransThread runs the engine's selector loop;
// TcpTransMain initialises it once per process and starts and joins it. start/stop/join come
// from the thread that starts the transport (the facade, under its init lock).
#include <atomic>
#include <cstdint>

#include "common/ISingleton.h"
#include "common/SelectorEPoll.h"
#include "common/ThreadBase.h"

namespace TcpTransV1 {

class TcpTransThread : public TransCommonV3::ThreadBase {
public:
    // After a pass with I/O the loop looks this long for the next readiness before it blocks: a
    // send's answer on loopback, or the next command, comes within it.
    static constexpr uint32_t kSpinAfterReadyMicros = 100;

    // The selector, alarm, session manager, command queue, statistics and pipe; once.
    bool init();
    bool start() override;
    void stop() override;
    void threadExecute() override;
    TransCommonV3::SelectorEPoll& selector() { return m_threadEpoll; }

private:
    TransCommonV3::SelectorEPoll m_threadEpoll;
    bool m_inited = false;
};

class TcpTransMain : public TransCommonV3::ISingleton<TcpTransMain> {
public:
    bool init();
    bool start();
    // Asks the loop to end after its current pass and wakes it.
    void requestStop();
    // Waits for the thread to end; from the thread that started it.
    void join();
    bool threadRunning() const { return m_thread.running(); }
    bool started() const { return m_started.load(); }
    TcpTransThread& thread() { return m_thread; }

private:
    friend class TransCommonV3::ISingleton<TcpTransMain>;
    TcpTransMain() = default;

    std::atomic<bool> m_started{false};
    bool m_inited = false;
    TcpTransThread m_thread;
};

}  // namespace TcpTransV1
