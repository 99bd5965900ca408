#include "sarnic/SarnicTransWaitEvent.h"

#include <thread>

namespace SarnicTrans {

using TransCommonV3::ScopedLock;

void SarnicTransWaitEvent::push(const SarnicEvent& event) {
    bool wake;
    {
        ScopedLock lock(m_lock);
        // Only a reader that is blocked needs the event; one that is busy or still looking
        // finds the queue non-empty under this lock.
        wake = m_queue.empty() && m_blocking && m_waiting;
        m_queue.push_back(event);
    }
    if (wake) m_event.set();
}

void SarnicTransWaitEvent::pushFront(const SarnicEvent& event) {
    ScopedLock lock(m_lock);
    m_queue.push_front(event);
}

bool SarnicTransWaitEvent::_pop(SarnicEvent* out) {
    if (m_queue.empty()) return false;
    *out = m_queue.front();
    m_queue.pop_front();
    return true;
}

bool SarnicTransWaitEvent::wait(SarnicEvent* out, uint32_t timeoutMs) {
    {
        ScopedLock lock(m_lock);
        if (_pop(out)) return true;
        if (timeoutMs == 0) return false;
    }
    // On a busy stream the next event follows within microseconds: looking again a few times
    // before sleeping spares the pushing thread a wake-up and this one a context switch.
    for (int i = 0; i < kSpinRounds; ++i) {
        std::this_thread::yield();
        ScopedLock lock(m_lock);
        if (_pop(out)) return true;
        if (i + 1 == kSpinRounds) m_waiting = true;
    }
    const bool signalled = m_event.wait(timeoutMs) == 0;
    ScopedLock lock(m_lock);
    m_waiting = false;
    if (!signalled) {
        // An event pushed between the check and the wait has set the event for the next wait;
        // take it now rather than one wait later.
        return _pop(out);
    }
    if (m_closed) {
        m_queue.clear();
        return false;
    }
    return _pop(out);
}

void SarnicTransWaitEvent::clear() {
    ScopedLock lock(m_lock);
    m_queue.clear();
}

void SarnicTransWaitEvent::setClosed(bool closed) {
    {
        ScopedLock lock(m_lock);
        m_closed = closed;
        if (closed) m_queue.clear();
    }
    if (closed) m_event.set();
}

}  // namespace SarnicTrans
