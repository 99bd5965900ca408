#pragma once
// Moves the library's wall and steady clocks forward together, instead of sleeping.
#include <chrono>
#include <cstdint>

#include "common/Clock.h"

namespace nimbra {
namespace test {

inline void advanceClock(std::chrono::microseconds by) { clock::advanceForTest(static_cast<uint64_t>(by.count())); }

// Scales a real-time limit for slow runs (Wine, ThreadSanitizer).
constexpr int kTimeScale = NIMBRA_TEST_TIME_SCALE;
// Wine reads a loopback peer's abortive close (RST) as an orderly one, where Linux reports the reset.
constexpr bool kResetReadsAsClose = NIMBRA_TEST_UNDER_WINE != 0;
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) { return limit * kTimeScale; }

// Waits until `done()` holds, polling every millisecond, for at most `limit` (scaled).
template <typename Pred> bool waitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace test
}  // namespace nimbra

#include <thread>

template <typename Pred> bool nimbra::test::waitUntil(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
