#pragma once
// The loop clock: the steady clock as the event loops last read it. Every loop refreshes it
// after each wait; timers and time-outs of the transport read these cached values.
#include <cstdint>

namespace TransCommonV3 {

void refreshLoopClock();
uint64_t loopMicros();
uint64_t loopMillis();
uint32_t loopSeconds();

}  // namespace TransCommonV3
