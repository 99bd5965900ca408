#include "common/platform/Platform.h"

#include <windows.h>

namespace nimbra {
namespace platform {

uint64_t systemTicks100ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER v;
    v.LowPart = ft.dwLowDateTime;
    v.HighPart = ft.dwHighDateTime;
    // FILETIME counts from 1601-01-01; move the origin to 1970-01-01.
    return v.QuadPart - 116444736000000000ull;
}

uint64_t steadyRawMicros() {
    static const uint64_t freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const uint64_t ticks = static_cast<uint64_t>(c.QuadPart);
    // Split to keep ticks * 1e6 from overflowing.
    return (ticks / freq) * 1000000ull + (ticks % freq) * 1000000ull / freq;
}

uint32_t processId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

}  // namespace platform
}  // namespace nimbra
