#pragma once
// The platform layer: the only place that talks to the operating system. Each function has a
// POSIX implementation under posix/ and a Win32 one under win32/, chosen by the build.
#include <cstdint>

namespace nimbra {
namespace platform {

// System clock as 100-ns ticks since 1970-01-01 UTC. Not monotonic.
uint64_t systemTicks100ns();
// Monotonic clock in microseconds from an arbitrary origin.
uint64_t steadyRawMicros();

// The operating system's id of this process.
uint32_t processId();

}  // namespace platform
}  // namespace nimbra
