#pragma once
// Bounds the received bytes on their way from the connection service's thread to the SDK
// thread: a reader waits while the bytes taken in and not yet given back reach the cap, which
// holds the stream back in the transport. Owns only its counts. Safe from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace nimbra {
namespace svc {

class RecvGate {
public:
    // Whether the thread that gives the bytes back still runs: a waiter stops waiting when not.
    using ConsumerRunning = std::function<bool()>;
    // How often a waiter asks whether the consumer still runs.
    static constexpr std::chrono::milliseconds kRecheck{200};

    RecvGate(size_t cap, ConsumerRunning consumerRunning);
    RecvGate(const RecvGate&) = delete;
    RecvGate& operator=(const RecvGate&) = delete;

    // A new run: a new generation, nothing in flight, waiting allowed.
    void open();
    // Lets every waiter go and lets no one wait again until open; a new generation, nothing
    // in flight.
    void close();
    // Waits while the gate is open and the cap is reached, then counts `bytes` in; the
    // generation they were counted under.
    uint64_t take(size_t bytes);
    // Counts bytes taken under `generation` out again; those of an earlier generation were
    // forgotten with it.
    void giveBack(uint64_t generation, size_t bytes);

    size_t inFlight() const;
    // The most that were ever in flight at once.
    size_t peak() const;

private:
    const size_t m_cap;
    const ConsumerRunning m_consumerRunning;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    size_t m_inFlight = 0;
    size_t m_peak = 0;
    uint64_t m_generation = 0;
    bool m_open = false;
};

}  // namespace svc
}  // namespace nimbra
