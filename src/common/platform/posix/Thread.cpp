#include "common/platform/Platform.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

namespace nimbra {
namespace platform {

struct ThreadImpl {
    pthread_t thread;
    void (*body)(void*);
    void* arg;
};

namespace {
void* threadEntry(void* p) {
    auto* t = static_cast<ThreadImpl*>(p);
    t->body(t->arg);
    return nullptr;
}
}  // namespace

ThreadHandle startThread(void (*body)(void*), void* arg) {
    if (takeThreadStartFault()) return nullptr;
    auto* t = new (std::nothrow) ThreadImpl{};
    if (t == nullptr) return nullptr;
    t->body = body;
    t->arg = arg;
    if (pthread_create(&t->thread, nullptr, threadEntry, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

// Raising the priority of a normal thread needs privileges on Linux; the time-sharing
// scheduler serves our loops well enough, so this succeeds without changing anything.
bool raiseThreadPriority(ThreadHandle) { return true; }

void joinThread(ThreadHandle t) {
    if (t == nullptr) return;
    pthread_join(t->thread, nullptr);
    delete t;
}

void detachThread(ThreadHandle t) {
    if (t == nullptr) return;
    pthread_detach(t->thread);
    delete t;
}

bool isCurrentThread(ThreadHandle t) { return t != nullptr && pthread_equal(t->thread, pthread_self()); }

uint64_t currentThreadId() {
    // pthread_t is opaque; a thread-local's address is unique among living threads.
    static thread_local char marker;
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&marker));
}

struct EventImpl {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
    int waiters;  // blocked in waitEvent, under `mutex`
};

EventHandle createEvent() {
    auto* e = new EventImpl{};
    pthread_mutex_init(&e->mutex, nullptr);
    // The monotonic clock, so that a change of the wall clock does not stretch a wait.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&e->cond, &attr);
    pthread_condattr_destroy(&attr);
    e->signalled = false;
    e->waiters = 0;
    return e;
}

void setEvent(EventHandle e) {
    pthread_mutex_lock(&e->mutex);
    e->signalled = true;
    pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
}

int waitEvent(EventHandle e, uint32_t timeoutMs) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&e->mutex);
    ++e->waiters;
    while (!e->signalled) {
        if (pthread_cond_timedwait(&e->cond, &e->mutex, &deadline) == ETIMEDOUT) break;
    }
    --e->waiters;
    const bool got = e->signalled;
    e->signalled = false;  // auto-reset: one wait consumes the signal
    pthread_mutex_unlock(&e->mutex);
    return got ? 0 : -1;
}

int eventWaiters(EventHandle e) {
    pthread_mutex_lock(&e->mutex);
    const int n = e->waiters;
    pthread_mutex_unlock(&e->mutex);
    return n;
}

void destroyEvent(EventHandle e) {
    if (e == nullptr) return;
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
    delete e;
}

struct CriticalSectionImpl {
    pthread_mutex_t mutex;
};

CriticalSectionImpl* createCriticalSection() {
    auto* cs = new CriticalSectionImpl{};
    // Recursive, as a Win32 critical section is: the owner may enter again.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return cs;
}

void enterCriticalSection(CriticalSectionImpl* cs) { pthread_mutex_lock(&cs->mutex); }
void leaveCriticalSection(CriticalSectionImpl* cs) { pthread_mutex_unlock(&cs->mutex); }

void deleteCriticalSection(CriticalSectionImpl* cs) {
    if (cs == nullptr) return;
    pthread_mutex_destroy(&cs->mutex);
    delete cs;
}

void sleepMillis(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Resume after a signal so the sleep is as long as asked.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
}  // namespace nimbra
