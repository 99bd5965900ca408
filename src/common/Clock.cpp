#include "common/Clock.h"

#include <atomic>

#include "common/platform/Platform.h"

namespace nimbra {
namespace {

std::atomic<uint64_t> g_offsetMicros{0};
std::atomic<int64_t> g_wallStepMicros{0};

uint64_t steadyStart() {
    static const uint64_t start = platform::steadyRawMicros();
    return start;
}

}  // namespace

uint64_t nowTicks100ns() {
    return platform::systemTicks100ns() + g_offsetMicros.load(std::memory_order_relaxed) * 10u +
           static_cast<uint64_t>(g_wallStepMicros.load(std::memory_order_relaxed) * 10);
}

uint64_t now() { return nowTicks100ns() / 10000u; }

uint64_t steadyMicros() {
    const uint64_t start = steadyStart();
    return platform::steadyRawMicros() - start + 100000000ull + g_offsetMicros.load(std::memory_order_relaxed);
}

uint64_t steadyMillis() { return steadyMicros() / 1000u; }

namespace clock {
void advanceForTest(uint64_t micros) { g_offsetMicros.fetch_add(micros, std::memory_order_relaxed); }
void stepWallForTest(int64_t micros) { g_wallStepMicros.fetch_add(micros, std::memory_order_relaxed); }
uint64_t testOffsetMicros() { return g_offsetMicros.load(std::memory_order_relaxed); }
}  // namespace clock

}  // namespace nimbra
