#pragma once
// The process-wide clocks. Every clock read of the library goes through these functions. Every
// timer and time-out is due on the steady clock; the wall clock only stamps what is wall time
// (log lines, server time stamps, record fields). Tests move both clocks forward together with
// the test offset instead of sleeping, and step the wall clock alone as a user setting the
// system time does.
#include <cstdint>

namespace nimbra {

// Wall clock: milliseconds since 1970-01-01 UTC. Not monotonic.
uint64_t now();
// Monotonic clock: microseconds since the first call of either steady helper, plus 100 s,
// so that the first value is 100,000,000 and no value is ever 0.
uint64_t steadyMicros();
// steadyMicros() / 1000.
uint64_t steadyMillis();

namespace clock {
// Moves both clocks forward by `micros`. For tests: code that keeps waking in real time
// sees the moved clock at its next read.
void advanceForTest(uint64_t micros);
// The total offset applied so far.
uint64_t testOffsetMicros();
// Steps the wall clock alone by `micros` (either way), as a user setting the system time does;
// the steady clock does not move.
void stepWallForTest(int64_t micros);

// Threads that sleep until their next due time register a wake-up here, so that a test moving
// the clocks wakes them to look again at once (in real time they would sleep on). Safe from any
// thread. The hook runs on the thread that moves the clock, with the registry's lock held: it
// only wakes its thread, never blocks and never registers. Removing a hook waits for a call of
// it still running, so that its context may go away after the removal.
using AdvanceHook = void (*)(void* context);
void addAdvanceHook(AdvanceHook hook, void* context);
void removeAdvanceHook(AdvanceHook hook, void* context);
}  // namespace clock

}  // namespace nimbra
