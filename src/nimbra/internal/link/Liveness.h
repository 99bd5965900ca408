#pragma once
// How the AP link tells a live AP from a dead one: it pings every heartbeat period, and a
// connection that stays silent for the liveness time-out is ended by the transport (its
// transfer time-out). Plain constants, read by the heartbeat and the connection service.
#include <cstdint>

namespace nimbra {

constexpr uint32_t kHeartbeatMs = 15000;
constexpr uint32_t kLivenessMs = 45000;

// An AP that answers every ping is never silent for long enough; two answers may go missing
// before a live link is taken for dead.
static_assert(kLivenessMs >= 3 * kHeartbeatMs, "the liveness time-out must cover three heartbeats");
// The heartbeat is a timed job of whole seconds.
static_assert(kHeartbeatMs % 1000 == 0, "the heartbeat period is whole seconds");

}  // namespace nimbra
