#pragma once
// One interface's event queue: the transport thread pushes, the interface's owner waits (one
// waiter at a time). Safe from any thread.
#include <cstdint>
#include <deque>

#include "common/Sync.h"
#include "sarnic/SarnicTransDefs.h"

namespace SarnicTrans {

class SarnicTransWaitEvent {
public:
    static constexpr int kSpinRounds = 64;

    void push(const SarnicEvent& event);
    // Puts an event back in front, to be taken next.
    void pushFront(const SarnicEvent& event);
    // The oldest event within timeoutMs (UINT32_MAX: no time-out); false on time-out, on a
    // signal() with nothing queued, or when the queue was closed. After a wait that found an
    // event it looks again kSpinRounds times, yielding, before it blocks; after one that found
    // none it blocks at once, so that an idle reader costs nothing between its waits.
    bool wait(SarnicEvent* out, uint32_t timeoutMs);
    void clear();
    // Wakes a blocked wait.
    void signal() { m_event.set(); }
    // The waits blocked on the event now; for tests that must know a wait is blocked.
    int blockedWaiters() const { return m_event.waiters(); }
    void setClosed(bool closed);

private:
    bool _pop(SarnicEvent* out);

    TransCommonV3::CriticalSection m_lock;
    std::deque<SarnicEvent> m_queue;
    TransCommonV3::AutoResetEvent m_event;
    bool m_blocking = true;
    bool m_closed = false;
    bool m_waiting = false;
    bool m_lastFound = false;  // the last wait returned an event
};

}  // namespace SarnicTrans
