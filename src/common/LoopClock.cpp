#include "common/LoopClock.h"

#include <atomic>

#include "common/Clock.h"

namespace TransCommonV3 {
namespace {
// Several loop threads refresh these; relaxed atomics keep each value whole.
std::atomic<uint64_t> g_micros{0};
std::atomic<uint64_t> g_millis{0};
std::atomic<uint32_t> g_seconds{0};
}  // namespace

void refreshLoopClock() {
    const uint64_t us = nimbra::steadyMicros();
    g_micros.store(us, std::memory_order_relaxed);
    g_millis.store(us / 1000u, std::memory_order_relaxed);
    g_seconds.store(static_cast<uint32_t>(us / 1000000u), std::memory_order_relaxed);
}

uint64_t loopMicros() { return g_micros.load(std::memory_order_relaxed); }
uint64_t loopMillis() { return g_millis.load(std::memory_order_relaxed); }
uint32_t loopSeconds() { return g_seconds.load(std::memory_order_relaxed); }

}  // namespace TransCommonV3
