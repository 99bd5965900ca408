#include "common/platform/Platform.h"

#include <windows.h>
#include <process.h>

#include <new>

namespace nimbra {
namespace platform {

struct ThreadImpl {
    HANDLE handle;
    unsigned id;
    void (*body)(void*);
    void* arg;
};

namespace {
unsigned __stdcall threadEntry(void* p) {
    auto* t = static_cast<ThreadImpl*>(p);
    t->body(t->arg);
    return 0;
}
}  // namespace

// _beginthreadex rather than CreateThread, so that the C run-time sets itself up for the thread.
ThreadHandle startThread(void (*body)(void*), void* arg) {
    if (takeThreadStartFault()) return nullptr;
    auto* t = new (std::nothrow) ThreadImpl{};
    if (t == nullptr) return nullptr;
    t->body = body;
    t->arg = arg;
    const uintptr_t h = _beginthreadex(nullptr, 0, threadEntry, t, 0, &t->id);
    if (h == 0) {
        delete t;
        return nullptr;
    }
    t->handle = reinterpret_cast<HANDLE>(h);
    return t;
}

bool raiseThreadPriority(ThreadHandle t) {
    return t != nullptr && SetThreadPriority(t->handle, THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

void joinThread(ThreadHandle t) {
    if (t == nullptr) return;
    WaitForSingleObject(t->handle, INFINITE);
    CloseHandle(t->handle);
    delete t;
}

void detachThread(ThreadHandle t) {
    if (t == nullptr) return;
    CloseHandle(t->handle);
    delete t;
}

bool isCurrentThread(ThreadHandle t) { return t != nullptr && t->id == GetCurrentThreadId(); }

bool pinThisModule() {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&pinThisModule), &module) != 0;
}

uint64_t currentThreadId() { return GetCurrentThreadId(); }

// An auto-reset event built like the POSIX one, from a slim lock and a condition variable
// rather than a kernel event: the lock that the wait gives up only while it sleeps is what
// lets eventWaiters() tell a blocked waiter from one that has yet to look.
struct EventImpl {
    SRWLOCK lock;
    CONDITION_VARIABLE cond;
    bool signalled;
    int waiters;  // blocked in waitEvent, under `lock`
};

EventHandle createEvent() {
    auto* e = new EventImpl;
    InitializeSRWLock(&e->lock);
    InitializeConditionVariable(&e->cond);
    e->signalled = false;
    e->waiters = 0;
    return e;
}

void setEvent(EventHandle e) {
    AcquireSRWLockExclusive(&e->lock);
    e->signalled = true;
    ReleaseSRWLockExclusive(&e->lock);
    WakeConditionVariable(&e->cond);
}

int waitEvent(EventHandle e, uint32_t timeoutMs) {
    // The steady tick count, so that a change of the wall clock does not stretch a wait.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    AcquireSRWLockExclusive(&e->lock);
    ++e->waiters;
    while (!e->signalled) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        // A wake-up without a set, or a time-out, is sorted out by the loop's own checks.
        SleepConditionVariableSRW(&e->cond, &e->lock, static_cast<DWORD>(deadline - now), 0);
    }
    --e->waiters;
    const bool got = e->signalled;
    e->signalled = false;  // auto-reset: one wait consumes the signal
    ReleaseSRWLockExclusive(&e->lock);
    return got ? 0 : -1;
}

int eventWaiters(EventHandle e) {
    AcquireSRWLockShared(&e->lock);
    const int n = e->waiters;
    ReleaseSRWLockShared(&e->lock);
    return n;
}

void destroyEvent(EventHandle e) { delete e; }

struct CriticalSectionImpl {
    CRITICAL_SECTION cs;
};

CriticalSectionImpl* createCriticalSection() {
    auto* c = new CriticalSectionImpl;
    InitializeCriticalSection(&c->cs);
    return c;
}

void enterCriticalSection(CriticalSectionImpl* c) { EnterCriticalSection(&c->cs); }
void leaveCriticalSection(CriticalSectionImpl* c) { LeaveCriticalSection(&c->cs); }

void deleteCriticalSection(CriticalSectionImpl* c) {
    if (c == nullptr) return;
    DeleteCriticalSection(&c->cs);
    delete c;
}

// Sleep() rounds to the scheduler tick (often 15.6 ms); a waitable timer with a relative due
// time in 100-ns units is what the loops were tuned with.
void sleepMillis(uint32_t ms) {
    HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    if (timer == nullptr) {
        Sleep(ms);
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // negative: relative to now
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
        WaitForSingleObject(timer, INFINITE);
    else
        Sleep(ms);
    CloseHandle(timer);
}

}  // namespace platform
}  // namespace nimbra
