#include "sarnic/SarnicTransWaitEvent.h"

#include <algorithm>

#include "common/SpinLook.h"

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
        m_size.store(m_queue.size(), std::memory_order_release);
    }
    if (wake) m_event.set();
}

void SarnicTransWaitEvent::pushFront(const SarnicEvent& event) {
    ScopedLock lock(m_lock);
    m_queue.push_front(event);
    m_size.store(m_queue.size(), std::memory_order_release);
}

bool SarnicTransWaitEvent::_pop(SarnicEvent* out) {
    if (m_queue.empty()) return false;
    *out = m_queue.front();
    m_queue.pop_front();
    m_size.store(m_queue.size(), std::memory_order_release);
    return true;
}

bool SarnicTransWaitEvent::wait(SarnicEvent* out, uint32_t timeoutMs) {
    bool spin;
    {
        ScopedLock lock(m_lock);
        if (_pop(out)) return m_lastFound = true;
        if (timeoutMs == 0) return false;
        spin = m_lastFound;
        m_lastFound = false;
    }
    // On a busy stream the next event follows within microseconds: looking again a few times
    // before sleeping spares the pushing thread a wake-up and this one a context switch. Only
    // after an event: a reader that found none blocks at once.
    // The look reads the size alone, so that it does not contend for the pusher's lock.
    if (spin) {
        nimbra::SpinLook look(std::min<uint64_t>(kSpinAfterEventMicros, uint64_t{timeoutMs} * 1000u));
        while (m_size.load(std::memory_order_acquire) == 0 && look.step()) {
        }
    }
    {
        // From here a push sets the event: the last look and the mark are one step.
        ScopedLock lock(m_lock);
        if (_pop(out)) return m_lastFound = true;
        m_waiting = true;
    }
    m_event.wait(timeoutMs);
    ScopedLock lock(m_lock);
    m_waiting = false;
    if (m_closed) {
        m_queue.clear();
        m_size.store(0, std::memory_order_release);
        return false;
    }
    // After a time-out too: an event pushed between the check and the wait has set the event
    // for the next wait; take it now rather than one wait later.
    return m_lastFound = _pop(out);
}

void SarnicTransWaitEvent::clear() {
    ScopedLock lock(m_lock);
    m_queue.clear();
    m_size.store(0, std::memory_order_release);
}

void SarnicTransWaitEvent::setClosed(bool closed) {
    {
        ScopedLock lock(m_lock);
        m_closed = closed;
        if (closed) {
            m_queue.clear();
            m_size.store(0, std::memory_order_release);
        }
    }
    if (closed) m_event.set();
}

}  // namespace SarnicTrans
