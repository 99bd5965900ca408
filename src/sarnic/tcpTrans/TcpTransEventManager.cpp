/*
 * Hands a session event over by one of three routes, tried in order: the callback in mode 1, else
 * the listener, else the queue that waitEvent() empties. The first two run the receiver's code
 * inside post(), on the posting thread and with m_lock released.
 */
#include "sarnic/tcpTrans/TcpTransEventManager.h"

#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"

namespace TcpTransV1 {

using TransCommonV3::ScopedLock;

void TcpTransEventManager::setCallback(Callback callback, void* context) {
    {
        ScopedLock lock(m_lock);
        m_callback = callback;
        m_context = context;
    }
    // Stored after the pair, so a post() that sees the first registration's mode 1 finds the
    // callback in place.
    m_mode.store(callback != nullptr ? 1 : 0);
}

void TcpTransEventManager::post(const TransEvent& event) {
    if (m_mode.load() == 1) {
        Callback cb;
        void* ctx;
        {
            ScopedLock lock(m_lock);
            cb = m_callback;
            ctx = m_context;
        }
        // Cleared between the mode check and the copy: the event is dropped, without trying the
        // listener or the queue.
        if (cb == nullptr) return;
        cb(ctx, event);
        if (event.code == kEventDataReady) {
            // No re-arming event follows in this mode: deliver until the queue is drained, at most
            // a bounded number of times so that a reader that takes nothing cannot hold the loop.
            for (int i = 0; i < 64 && TcpMutexTransactionManager::getInstance()->hasData(event.sessionId); ++i)
                cb(ctx, event);
        }
        return;
    }
    if (TransCommonV3::CallBackBase* l = m_listener.load()) {
        l->onEvent(event, 1);
        return;
    }
    bool wake = false;
    {
        ScopedLock lock(m_lock);
        if (m_maxCount != 0 && m_queue.size() >= m_maxCount) return;
        // Only a push onto an empty queue signals; waitEvent() signals again while events remain.
        // Three events posted before a read give one set() here and two there.
        wake = m_queue.empty() && m_blocking;
        m_queue.push_back(event);
    }
    if (wake) m_signal.set();
}

bool TcpTransEventManager::waitEvent(TransEvent* out, uint32_t timeoutMs) {
    for (int round = 0; round < 2; ++round) {
        {
            ScopedLock lock(m_lock);
            if (!m_queue.empty()) {
                *out = m_queue.front();
                m_queue.pop_front();
                if (!m_queue.empty()) m_signal.set();
                return true;
            }
        }
        if (round == 0 && (timeoutMs == 0 || m_signal.wait(timeoutMs) != 0)) return false;
    }
    return false;
}

void TcpTransEventManager::clear() {
    ScopedLock lock(m_lock);
    m_queue.clear();
}

}  // namespace TcpTransV1
