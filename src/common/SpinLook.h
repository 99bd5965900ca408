#pragma once
// A bounded look for the next piece of work, taken by a thread that has just done some and would
// otherwise block at once: another thread is often about to post the answer to what it did, and
// a thread still awake takes it without a wake-up of its own. Owned by the looking thread, one
// per look. It pauses the core for the first kPauseMicros (no context switch, so a look that
// finds nothing costs no switch) and yields after that, leaving the core to whoever wants it,
// until the bound; then the caller blocks as it would have.
#include <cstdint>
#include <thread>

#include "common/platform/Platform.h"

namespace nimbra {

class SpinLook {
public:
    // Long enough for a hand-over between two awake threads, short enough that a thread woken
    // onto this core waits little for it: past it the look yields.
    static constexpr uint64_t kPauseMicros = 5;
    static constexpr int kPausesPerStep = 16;

    // Real time, not the test clock: a test moving the clock neither ends nor stretches a look.
    explicit SpinLook(uint64_t boundMicros) : m_start(platform::steadyRawMicros()), m_bound(boundMicros) {}

    // One step of the look; false once the bound has passed (the caller then blocks).
    bool step() {
        const uint64_t elapsed = platform::steadyRawMicros() - m_start;
        if (elapsed >= m_bound) return false;
        if (elapsed < kPauseMicros) {
            for (int i = 0; i < kPausesPerStep; ++i) platform::cpuRelax();
        } else {
            std::this_thread::yield();
        }
        return true;
    }

    uint64_t elapsedMicros() const { return platform::steadyRawMicros() - m_start; }

private:
    uint64_t m_start;
    uint64_t m_bound;
};

}  // namespace nimbra
