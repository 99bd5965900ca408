/*
 * Reads the POSIX clocks and the process id, scaling seconds and nanoseconds to integer units.
 */
#include "common/platform/Platform.h"

#include <time.h>
#include <unistd.h>

namespace nimbra {
namespace platform {

uint64_t systemTicks100ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 1.5 s gives 10000000 + 500000000 / 100 = 15000000 ticks; any remainder below 100 ns is
    // dropped.
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint64_t steadyRawMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

}  // namespace platform
}  // namespace nimbra
