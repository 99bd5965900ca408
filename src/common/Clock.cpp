#include "common/Clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "common/NeverDestroyed.h"

#include "common/platform/Platform.h"

namespace nimbra {
namespace {

std::atomic<uint64_t> g_offsetMicros{0};
std::atomic<int64_t> g_wallStepMicros{0};

uint64_t steadyStart() {
    static const uint64_t start = platform::steadyRawMicros();
    return start;
}

// The system time in 100-ns ticks since 1970-01-01 UTC, moved by the test offset and steps.
uint64_t nowTicks100ns() {
    // Both offsets are in microseconds, so 5 of them add 50 ticks. A step of -5 becomes a huge
    // unsigned value, and the wrapping sum then takes off 50.
    return platform::systemTicks100ns() + g_offsetMicros.load(std::memory_order_relaxed) * 10u +
           static_cast<uint64_t>(g_wallStepMicros.load(std::memory_order_relaxed) * 10);
}

struct AdvanceHooks {
    std::mutex lock;
    std::vector<std::pair<clock::AdvanceHook, void*>> hooks;
};

// Never destroyed: a thread may still register or remove its hook while the process exits.
AdvanceHooks& advanceHooks() {
    static TransCommonV3::NeverDestroyed<AdvanceHooks> hooks;
    return hooks.get();
}

}  // namespace

uint64_t now() { return nowTicks100ns() / 10000u; }

uint64_t steadyMicros() {
    const uint64_t start = steadyStart();
    return platform::steadyRawMicros() - start + 100000000ull + g_offsetMicros.load(std::memory_order_relaxed);
}

uint64_t steadyMillis() { return steadyMicros() / 1000u; }

namespace clock {
void advanceForTest(uint64_t micros) {
    g_offsetMicros.fetch_add(micros, std::memory_order_relaxed);
    AdvanceHooks& h = advanceHooks();
    std::lock_guard<std::mutex> guard(h.lock);
    for (const auto& hook : h.hooks) hook.first(hook.second);
}

void addAdvanceHook(AdvanceHook hook, void* context) {
    AdvanceHooks& h = advanceHooks();
    std::lock_guard<std::mutex> guard(h.lock);
    h.hooks.emplace_back(hook, context);
}

void removeAdvanceHook(AdvanceHook hook, void* context) {
    AdvanceHooks& h = advanceHooks();
    std::lock_guard<std::mutex> guard(h.lock);
    auto it = std::find(h.hooks.begin(), h.hooks.end(), std::make_pair(hook, context));
    if (it != h.hooks.end()) h.hooks.erase(it);
}
void stepWallForTest(int64_t micros) { g_wallStepMicros.fetch_add(micros, std::memory_order_relaxed); }
uint64_t testOffsetMicros() { return g_offsetMicros.load(std::memory_order_relaxed); }
}  // namespace clock

}  // namespace nimbra
