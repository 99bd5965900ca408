#pragma once
// CPU time of one thread of this process, for the benchmarks that split a path's cost by thread:
// the scheduler's count on Linux, the system's thread times on Windows. The platform layer has
// the process's total only; a thread's is a benchmark's question, so it lives here. Header-only,
// so it is no benchmark of its own.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace benchsupport {

// The calling thread's id as threadCpuSeconds takes it (never 0).
inline long cpuThreadId() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentThreadId());
#else
    return static_cast<long>(gettid());
#endif
}

// CPU seconds the thread `tid` (from cpuThreadId) has used so far; 0 when unknown. On Windows the
// thread times come in the system's clock ticks (about 10 ms under Wine), so read a sum over
// many batches, not one.
inline double threadCpuSeconds(long tid) {
    if (tid <= 0) return 0;
#ifdef _WIN32
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid));
    if (thread == nullptr) return 0;
    FILETIME created, exited, kernel, user;
    const BOOL ok = GetThreadTimes(thread, &created, &exited, &kernel, &user);
    CloseHandle(thread);
    if (!ok) return 0;
    auto ticks = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
#else
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
#endif
}

}  // namespace benchsupport
