#pragma once
// Small synchronisation wrappers over the platform's event and critical section. Safe from any
// thread. Neither can be copied.
#include <cstdint>

#include "common/platform/Platform.h"

namespace TransCommonV3 {

// Auto-reset event: created unsignalled; one successful wait consumes one set().
class AutoResetEvent {
public:
    AutoResetEvent() : m_event(nimbra::platform::createEvent()) {}
    ~AutoResetEvent() { nimbra::platform::destroyEvent(m_event); }
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void set() { nimbra::platform::setEvent(m_event); }
    // 0 when signalled within `timeoutMs`, -1 otherwise.
    int wait(uint32_t timeoutMs) { return nimbra::platform::waitEvent(m_event, timeoutMs); }
    // The threads blocked in wait() now (see platform::eventWaiters); for tests that must know
    // a waiter is blocked before they set.
    int waiters() const { return nimbra::platform::eventWaiters(m_event); }

private:
    nimbra::platform::EventHandle m_event;
};

// A recursive lock: the thread that holds it may enter again.
class CriticalSection {
public:
    CriticalSection() { init(); }
    ~CriticalSection() { destroy(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() { nimbra::platform::enterCriticalSection(m_cs); }
    void leave() { nimbra::platform::leaveCriticalSection(m_cs); }

private:
    void init() { m_cs = nimbra::platform::createCriticalSection(); }
    void destroy() {
        nimbra::platform::deleteCriticalSection(m_cs);
        m_cs = nullptr;
    }
    nimbra::platform::CriticalSectionImpl* m_cs = nullptr;
};

class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& cs) : m_cs(cs) { m_cs.enter(); }
    ~ScopedLock() { m_cs.leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& m_cs;
};

}  // namespace TransCommonV3
