/*
 * Runs a selector on its own thread and lets other threads pass work to it. A caller queues a job
 * and polls until it is done; the selector's alarm empties the queue on the loop thread, and a
 * probe timer counts the rounds.
 */
#include "ReportLoop.h"

#include "support/TestClock.h"

namespace nimbra {
namespace test {

class ReportLoop::Alarm : public TransCommonV3::TimerAlarmCallback {
public:
    explicit Alarm(ReportLoop& owner) : m_owner(owner) {}
    // Queueing a job does not wake the selector, so this short timeout is what bounds a job's
    // wait.
    uint32_t nextTimeout(uint64_t) override { return 5; }
    void onTimer(uint64_t) override { m_owner.runJobs(); }

private:
    ReportLoop& m_owner;
};

class ReportLoop::Probe : public TransCommonV3::TimerHandler {
public:
    explicit Probe(std::atomic<int>& checks) : m_checks(checks) { m_interval = 0; }
    void onTimer() override { m_checks.fetch_add(1); }

private:
    std::atomic<int>& m_checks;
};

// The probe only keeps the reference to m_checks, which is constructed after it; counting starts
// with the thread.
ReportLoop::ReportLoop() : m_alarm(new Alarm(*this)), m_probe(new Probe(m_checks)) {
    m_selector.setTimerAlarm(m_alarm.get());
    m_selector.addTimerHandler(m_probe.get());
    m_thread = std::thread([this] { m_selector.run(); });
    // The loop thread owns the selector from here on.
    waitUntil([this] { return m_selector.running(); });
}

ReportLoop::~ReportLoop() {
    // The probe is taken out on the thread that uses the timers, the alarm only after the join,
    // when nobody calls it.
    call([this] { m_selector.removeTimerHandler(m_probe.get()); });
    m_selector.setStopRequested(true);
    m_thread.join();
    m_selector.setTimerAlarm(nullptr);
}

// Not for use on the loop thread itself: the job could not start while this waits, and the result
// would be false.
bool ReportLoop::call(std::function<void()> work, std::chrono::milliseconds limit) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(job);
    }
    const auto done = [&] {
        std::lock_guard<std::mutex> lock(job->lock);
        return job->done;
    };
    if (waitUntil(done, limit)) return true;
    // Too late: make sure it never runs once the caller's references are gone (and wait for
    // it when it is running now).
    std::lock_guard<std::mutex> lock(job->lock);
    // The job may have finished between the last poll and this lock.
    if (job->done) return true;
    job->work = nullptr;
    return false;
}

void ReportLoop::runJobs() {
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out in one go so that m_mutex is free while the jobs run and callers can queue
        // more.
        jobs.swap(m_jobs);
    }
    for (auto& j : jobs) {
        std::lock_guard<std::mutex> lock(j->lock);
        if (j->work) j->work();
        j->done = true;
    }
}

bool ReportLoop::timerChecks(int n, std::chrono::milliseconds limit) {
    const int target = m_checks.load() + n;
    return waitUntil([&] { return m_checks.load() >= target; }, limit * n);
}

}  // namespace test
}  // namespace nimbra
