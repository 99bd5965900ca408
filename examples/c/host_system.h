/* What a C99 host needs from its system and C99 does not have: a lock for what its callbacks
 * share with its main thread (they come on the library's threads), a sleep, and the number of
 * threads of the process (to see that the library left none behind). Include it first: it
 * asks for the POSIX calls before any system header is read. */
#ifndef NIMBRA_EXAMPLE_HOST_SYSTEM_H
#define NIMBRA_EXAMPLE_HOST_SYSTEM_H

#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <pthread.h>
#endif

#if defined(_WIN32)
static CRITICAL_SECTION g_lock;
static inline void lock_init(void) { InitializeCriticalSection(&g_lock); }
static inline void lock(void) { EnterCriticalSection(&g_lock); }
static inline void unlock(void) { LeaveCriticalSection(&g_lock); }
static inline void sleep_ms(int ms) { Sleep((DWORD)ms); }
static inline int thread_count(void) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 e;
    BOOL ok;
    int n = 0;
    if (snap == INVALID_HANDLE_VALUE) return -1;
    e.dwSize = sizeof e;
    for (ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}
#else
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static inline void lock_init(void) {}
static inline void lock(void) { pthread_mutex_lock(&g_lock); }
static inline void unlock(void) { pthread_mutex_unlock(&g_lock); }
static inline void sleep_ms(int ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
static inline int thread_count(void) {
    char line[256];
    int n = -1;
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "Threads:", 8) == 0) n = atoi(line + 8);
    fclose(f);
    return n;
}
#endif

#endif /* NIMBRA_EXAMPLE_HOST_SYSTEM_H */
