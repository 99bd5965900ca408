#pragma once
// Bounds the received bytes on their way from the connection service's thread to the SDK
// thread: a reader waits while the bytes taken in and not yet given back reach the cap, which
// holds the stream back in the transport. Owns only its counts. Safe from any thread.
//
// The count and its generation share one atomic word, so that taking below the cap and giving
// back take no lock; only a reader that must wait, and a give-back that finds one waiting and
// brings the count below the cap, take the lock.
#include <atomic>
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
    // The word: the generation's low kGenerationBits bits above the bytes in flight. A give-back
    // that late would come 2^24 runs of the link after its bytes were taken, which none does.
    static constexpr unsigned kBytesBits = 40;
    static constexpr uint64_t kBytesMask = (uint64_t{1} << kBytesBits) - 1;
    static uint64_t _bytesOf(uint64_t word) { return word & kBytesMask; }
    static uint64_t _generationOf(uint64_t word) { return word >> kBytesBits; }
    // Counts the bytes in under whatever generation is current; that generation.
    uint64_t _add(size_t bytes);
    void _restart(bool open);

    const size_t m_cap;
    const ConsumerRunning m_consumerRunning;
    std::atomic<uint64_t> m_word{0};
    std::atomic<bool> m_open{false};
    std::atomic<int> m_waiting{0};
    std::atomic<size_t> m_peak{0};
    mutable std::mutex m_lock;  // for waiting only
    std::condition_variable m_cv;
};

}  // namespace svc
}  // namespace nimbra
