#pragma once
// Plays the transport thread for the statistics tests: a selector run on a thread of its own,
// a way to run work there and wait for it, and a count of the selector's timer checks so that
// a test knows every interval timer has had its turn. Starts in the constructor, stops and
// joins in the destructor.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/SelectorEPoll.h"

namespace nimbra {
namespace test {

class ReportLoop {
public:
    ReportLoop();
    ~ReportLoop();
    ReportLoop(const ReportLoop&) = delete;
    ReportLoop& operator=(const ReportLoop&) = delete;

    TransCommonV3::SelectorEPoll& selector() { return m_selector; }

    // Runs `job` on the loop thread and waits (scaled) for it; false when it did not run in time.
    bool call(std::function<void()> job, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    template <typename T> T get(std::function<T()> read) {
        T value{};
        call([&] { value = read(); });
        return value;
    }

    // Waits until the selector has run its interval timers `n` more times. A timer registered
    // before the call has run in full at least n - 1 times when this returns.
    bool timerChecks(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    struct Job {
        std::mutex lock;  // held while the work runs
        std::function<void()> work;
        bool done = false;
    };
    class Alarm;
    class Probe;

    void runJobs();

    TransCommonV3::SelectorEPoll m_selector;
    std::unique_ptr<Alarm> m_alarm;
    std::unique_ptr<Probe> m_probe;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Job>> m_jobs;
    std::atomic<int> m_checks{0};
    std::thread m_thread;
};

}  // namespace test
}  // namespace nimbra
