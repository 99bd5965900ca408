#include "common/LoopClock.h"

#include <atomic>

#include "common/Clock.h"

namespace TransCommonV3 {
namespace {
// Several loop threads refresh these; relaxed atomics keep each value whole.
std::atomic<uint64_t> g_micros{0};
std::atomic<uint64_t> g_millis{0};
std::atomic<uint32_t> g_seconds{0};

// Two loop threads may read the clock in one order and store in the other; keeping the larger
// value stops the cached clock from stepping back, which unsigned "now - last" tests would
// read as a huge interval.
template <typename T> void storeMax(std::atomic<T>& cell, T value) {
    T seen = cell.load(std::memory_order_relaxed);
    while (value > seen && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

void refreshLoopClock() {
    const uint64_t us = nimbra::steadyMicros();
    storeMax(g_micros, us);
    storeMax(g_millis, us / 1000u);
    storeMax(g_seconds, static_cast<uint32_t>(us / 1000000u));
}

uint64_t loopMicros() { return g_micros.load(std::memory_order_relaxed); }
uint64_t loopMillis() { return g_millis.load(std::memory_order_relaxed); }
uint32_t loopSeconds() { return g_seconds.load(std::memory_order_relaxed); }

}  // namespace TransCommonV3
