#pragma once
// One interface's event queue: the transport thread pushes, the interface's owner waits (one
// waiter at a time). Safe from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "common/Sync.h"
#include "sarnic/SarnicTransDefs.h"

namespace SarnicTrans {

class SarnicTransWaitEvent {
public:
    // How long a wait after one that found an event looks for the next before it blocks: the
    // next event of a busy stream, or the answer to a request just sent on loopback, comes
    // within it.
    static constexpr uint64_t kSpinAfterEventMicros = 100;

    void push(const SarnicEvent& event);
    // Puts an event back in front, to be taken next.
    void pushFront(const SarnicEvent& event);
    // The oldest event within timeoutMs (UINT32_MAX: no time-out); false on time-out, on a
    // signal() with nothing queued, or when the queue was closed. After a wait that found an
    // event it looks again for up to kSpinAfterEventMicros (see SpinLook) before it blocks;
    // after one that found none it blocks at once, so that an idle reader costs nothing between
    // its waits.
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
    // m_queue's size, written under the lock, read without it by the look before a wait.
    std::atomic<size_t> m_size{0};
    TransCommonV3::AutoResetEvent m_event;
    bool m_blocking = true;
    bool m_closed = false;
    bool m_waiting = false;
    bool m_lastFound = false;  // the last wait returned an event
};

}  // namespace SarnicTrans
