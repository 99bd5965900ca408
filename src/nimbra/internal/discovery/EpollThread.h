#pragma once
// The discovery network thread: one event loop carrying the request channels, the discovery
// timer and a wake-up pipe. Owned by the discovery service, which calls init, start, stop, join
// and uninit on the SDK thread (checked through the adapter); the loop runs on the thread.
#include <atomic>
#include <memory>
#include <string>

#include "common/HighAccuTimerAlarm.h"
#include "common/SelectorEPoll.h"
#include "common/ThreadBase.h"
#include "common/WindowPipe.h"

namespace nimbra {

class LBSAdapter;

class EpollThread : public TransCommonV3::ThreadBase {
public:
    TransCommonV3::SelectorEPoll& selector() { return m_selector; }

protected:
    TransCommonV3::SelectorEPoll m_selector;
};

class EpollThreadImpl : public EpollThread, private TransCommonV3::TimerAlarmCallback {
public:
    EpollThreadImpl(const std::string& name, std::shared_ptr<LBSAdapter> adapter);
    // Stops and joins a thread still running.
    ~EpollThreadImpl() override;

    // Readies the loop and its wake-up pipe once; true when ready.
    bool init();
    void uninit();
    // False when the thread cannot be created (then it also reads as finished) or is running.
    bool start() override;
    // Asks the loop to end after its pass and wakes it; does not wait.
    void stop() override;
    // Waits for the thread to end: call after isFinished, or the wait is one loop pass.
    void join();
    bool isFinished() const { return m_finished.load() != 0; }
    void threadExecute() override;

    // Wakes the loop from any thread.
    void wake() { m_pipe.notify(); }
    const std::string& threadName() const { return m_name; }
    bool inited() const { return m_inited != 0; }
    // Passes the loop has made so far (each ends with the alarm's look). Safe from any thread.
    uint64_t passes() const { return m_passes.load(); }
    void setAdapter(std::shared_ptr<LBSAdapter> adapter) { m_adapter = std::move(adapter); }

private:
    // The loop's alarm: every pass looks at the stop wish, so that a stop asked before the loop
    // started (which the loop's start would erase) still ends it; the pipe notify that came with
    // it is still pending then, so the first wait returns at once.
    uint32_t nextTimeout(uint64_t nowMs) override;
    void onTimer(uint64_t nowMs) override;
    void checkThread();

    uint8_t m_inited = 0;
    std::atomic<uint8_t> m_finished{0};
    std::atomic<uint8_t> m_stopWanted{0};
    std::atomic<uint64_t> m_passes{0};
    std::string m_name;
    std::shared_ptr<LBSAdapter> m_adapter;
    TransCommonV3::WindowPipe m_pipe;  // declared after the selector: destroyed before it
};

}  // namespace nimbra
