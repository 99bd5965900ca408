// The SDK thread's job queue beside a plain mutex-and-condition-variable queue, in one run.
// Each benchmark times both in every iteration and reports lib/base throughput as "ratio".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "nimbra/NimbraLogger.h"
#include "nimbra/internal/core/PortableDispatcher.h"

namespace {

using Clock = std::chrono::steady_clock;

// The baseline: one worker thread draining a locked deque.
class PlainQueue {
public:
    // The worker may enter run() before this constructor returns, so m_worker is declared last:
    // the mutex, condition variable, deque and flag it uses are then already built.
    PlainQueue() : m_worker([this] { run(); }) {}
    // Jobs still queued are run, not dropped: run() returns only when m_stop is set and the deque
    // is empty.
    ~PlainQueue() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_cv.notify_one();
        m_worker.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_cv.notify_one();
    }
    // Runs `job` on the worker and returns once it has finished, and so after every job posted
    // earlier. Calling it from within a job would deadlock, as the worker would wait for itself.
    void sync(std::function<void()> job) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        post([&] {
            job();
            // The notification is sent with `m` held: the caller cannot see `done`, return and
            // destroy `cv` while notify_one is still using it.
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            m_cv.wait(l, [this] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty() && m_stop) return;
            std::deque<std::function<void()>> batch;
            // Takes all waiting jobs under one lock and runs them unlocked, in posting order.
            // Posters are not held up by a running job, and a job may itself post.
            batch.swap(m_jobs);
            l.unlock();
            for (auto& j : batch) j();
            l.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stop = false;
    std::thread m_worker;
};

// Counts lines without keeping them: a registered host sink.
struct CountingSink : nimbra::NimbraLogger {
    void log(int, const char*) override { lines.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<long> lines{0};
};

// The thread counts in use, 1 and 4, divide this evenly (20000 or 5000 jobs each). A count that
// did not would post fewer jobs than asyncThroughput reports.
constexpr int kJobsPerIteration = 20000;

// Times thread start, posting, joining and draining together. `drain` is called after the join, so
// its job is queued behind all the posted ones. The posters share one `post`, which must therefore
// bear concurrent calls.
template <typename Post, typename Drain> double postFrom(int threads, Post post, Drain drain) {
    const auto start = Clock::now();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < kJobsPerIteration / threads; ++i) post();
        });
    for (auto& p : posters) p.join();
    drain();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `lib` and `base` are seconds for the same number of items, so the ratio is base over lib: 0.5 s
// against 1.0 s gives 2, the library being twice as fast.
void report(benchmark::State& state, double lib, double base, double items) {
    state.counters["lib_per_s"] = benchmark::Counter(items / lib);
    state.counters["base_per_s"] = benchmark::Counter(items / base);
    state.counters["ratio"] = benchmark::Counter(base / lib);
}

void asyncThroughput(benchmark::State& state, bool withSink) {
    const int threads = static_cast<int>(state.range(0));
    CountingSink sink;
    // The sink is a local, so it is registered before the dispatcher starts and removed only after
    // it has stopped.
    if (withSink) nimbra::addNimbraLogger(&sink);
    nimbra::PortableDispatcher d("SVC");
    d.start();
    PlainQueue plain;
    std::atomic<long> counter{0};
    double lib = 0, base = 0;
    for (auto _ : state) {
        const double l = postFrom(
            threads,
            [&] {
                d.async(nimbra::Action{"bench", [&] { counter.fetch_add(1, std::memory_order_relaxed); }});
            },
            [&] {
                d.sync(nimbra::Action{"drain", [] {}});
            });
        const double b = postFrom(
            threads, [&] { plain.post([&] { counter.fetch_add(1, std::memory_order_relaxed); }); },
            [&] { plain.sync([] {}); });
        // Only the library's time counts as the iteration's time; the baseline shows up in the
        // counters alone.
        state.SetIterationTime(l);
        lib += l;
        base += b;
    }
    d.stop();
    if (withSink) nimbra::removeNimbraLogger(&sink);
    report(state, lib, base, static_cast<double>(state.iterations()) * kJobsPerIteration);
}

void BM_Async(benchmark::State& state) { asyncThroughput(state, false); }
void BM_AsyncWithSink(benchmark::State& state) { asyncThroughput(state, true); }

// One job is in flight at a time, so this measures the handover to the worker and back rather than
// queue throughput.
void BM_SyncRoundTrip(benchmark::State& state) {
    nimbra::PortableDispatcher d("SVC");
    d.start();
    PlainQueue plain;
    constexpr int kTrips = 2000;
    double lib = 0, base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kTrips; ++i) d.sync(nimbra::Action{"rt", [] {}});
        auto t1 = Clock::now();
        for (int i = 0; i < kTrips; ++i) plain.sync([] {});
        auto t2 = Clock::now();
        const double l = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(l);
        lib += l;
        base += std::chrono::duration<double>(t2 - t1).count();
    }
    d.stop();
    report(state, lib, base, static_cast<double>(state.iterations()) * kTrips);
}

}  // namespace

// Manual time makes the benchmark use the SetIterationTime values; otherwise its own clock would
// cover both queues. Each Arg is a number of posting threads.
BENCHMARK(BM_Async)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsyncWithSink)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
