/*
 * Measures the current process's handles, threads and CPU time through separate Win32 queries that
 * share no state, with -1 for a query that fails.
 */
#include "common/platform/Platform.h"

#include <windows.h>
#include <tlhelp32.h>

namespace nimbra {
namespace platform {

int openHandleCount() {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

int threadCount() {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check below.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 e;
    // Thread32First fails unless dwSize is set beforehand.
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == self) ++n;
    CloseHandle(snap);
    return n;
}

int64_t processCpuMicros() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    // FILETIME counts 100 ns units.
    auto ticks = [](const FILETIME& t) { return (int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // Adding before dividing loses less: 15 + 15 ticks give 3 microseconds, not 1 + 1.
    return (ticks(kernel) + ticks(user)) / 10;
}

// Windows has no network namespaces.
bool inOwnNetworkNamespace() { return false; }

}  // namespace platform
}  // namespace nimbra
