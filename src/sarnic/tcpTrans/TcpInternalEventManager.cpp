/*
 * Carries commands from other threads to the transport thread. The post functions fill an
 * InternalEvent, queue it under the lock and notify the loop; process takes the whole queue on a
 * loop pass and _handle passes each command to TcpSessionManager. Session work thus stays on one
 * thread, and a caller learns from the return value only that its command was queued. A failed
 * connect is reported later as an event.
 */
#include "sarnic/tcpTrans/TcpInternalEventManager.h"

#include <cstring>

#include "common/SocketAddress.h"
#include "common/TransLog.h"
#include "common/WindowPipe.h"
#include "sarnic/tcpTrans/TcpHighAccuTimerManager.h"
#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"
#include "sarnic/tcpTrans/TcpSessionManager.h"
#include "sarnic/tcpTrans/TcpTransEventManager.h"

namespace TcpTransV1 {

using TransCommonV3::ScopedLock;

bool TcpInternalEventManager::init() {
    ScopedLock lock(m_lock);
    if (m_inited) return true;
    // The flag above keeps a repeated init from registering process a second time.
    TcpHighAccuTimerManager::getInstance()->addLoopTimer(this, &TcpInternalEventManager::process);
    m_inited = true;
    return true;
}

bool TcpInternalEventManager::post(const InternalEvent& event) {
    {
        // The lock ends before the notification, and the command is in the queue by then, so a
        // loop that wakes at once finds it and need not wait for this thread.
        ScopedLock lock(m_lock);
        // False means that the command was dropped and will not run.
        if (m_maxCount != 0 && m_queue.size() >= m_maxCount) return false;
        m_queue.push_back(event);
    }
    // A loop that is awake takes the command in its next pass without a wake-up.
    TransCommonV3::TcpPipe::getInstance()->notifyWork();
    return true;
}

bool TcpInternalEventManager::postConnect(uint32_t sessionId, const char* address, uint16_t port, bool ipv4,
                                          uint16_t prototype, uint8_t waitForKeyExchange) {
    InternalEvent e;
    e.type = kCmdConnect;
    e.sessionId = sessionId;
    copyAddressText(e.address, address);
    e.port = port;
    e.ipv4 = ipv4 ? 1 : 0;
    e.prototype = prototype;
    e.waitForKeyExchange = waitForKeyExchange;
    return post(e);
}

namespace {
InternalEvent command(uint32_t type, uint32_t sessionId) {
    InternalEvent e;
    e.type = type;
    e.sessionId = sessionId;
    return e;
}
}  // namespace

bool TcpInternalEventManager::postSend(uint32_t sessionId) { return post(command(kCmdSend, sessionId)); }
bool TcpInternalEventManager::postClose(uint32_t sessionId) { return post(command(kCmdClose, sessionId)); }
// TcpMutexTransactionManager posts this when a session whose received data was held back has room
// again.
bool TcpInternalEventManager::postResumeRecv(uint32_t sessionId) { return post(command(kCmdResumeRecv, sessionId)); }

bool TcpInternalEventManager::postConfig(uint32_t sessionId, ConfigKey key, uint32_t value) {
    InternalEvent e = command(kCmdConfig, sessionId);
    e.key = key;
    e.value = value;
    return post(e);
}

// Drops only what is still queued; a batch that process has already taken runs to its end.
void TcpInternalEventManager::clear() {
    ScopedLock lock(m_lock);
    m_queue.clear();
}

void TcpInternalEventManager::process() {
    // Comes before the check for an empty queue, so pending sends are retried on passes without
    // commands too.
    TcpSessionManager::getInstance()->retryPendingSends();
    {
        ScopedLock lock(m_lock);
        if (m_queue.empty()) return;
        // m_batch is empty here, so the swap empties the queue and lets both vectors keep their
        // storage. The commands then run without the lock, and a handler may post: if A and B are
        // taken and A posts C, B still runs in this pass and C waits for the next.
        m_batch.swap(m_queue);
    }
    for (const InternalEvent& e : m_batch) _handle(e);
    m_batch.clear();
}

void TcpInternalEventManager::_handle(const InternalEvent& e) {
    TcpSessionManager* sessions = TcpSessionManager::getInstance();
    switch (e.type) {
        case kCmdConnect: {
            if (sessions->hasSession(e.sessionId)) {
                // Not ours to fail: the live session keeps its queues and its events.
                SARNIC_LOG(3) << "connect with sessionId:" << e.sessionId << " in use";
                break;
            }
            uint32_t id;
            if (e.ipv4 == 1) {
                id = sessions->tcpConnect(e.sessionId, nimbra::platform::ipv4FromText(e.address), e.port, e.prototype,
                                          e.waitForKeyExchange, e.address);
            } else {
                id = sessions->tcpConnect(e.sessionId, TransCommonV3::SocketAddress(e.address, e.port), e.prototype,
                                          e.waitForKeyExchange);
            }
            if (id == SESSION_NONE) {
                // Removing the record also frees the session id, and it is done before the event
                // goes out: whoever handles the failure no longer finds a record for this session.
                TcpMutexTransactionManager::getInstance()->remove(e.sessionId);
                TransEvent ev;
                ev.code = kEventConnectFailed;
                ev.sessionId = e.sessionId;
                ev.closeReason = sessions->lastCloseReason();
                ev.error = sessions->lastError();
                TcpTransEventManager::getInstance()->post(ev);
            }
            break;
        }
        // The command names only the session and carries no bytes, so the data must be queued
        // before the command is posted.
        case kCmdSend: sessions->drainSend(e.sessionId); break;
        case kCmdClose: sessions->closeTcpSession(e.sessionId, true); break;
        case kCmdConfig: sessions->setConfig(e.sessionId, e.key, e.value); break;
        case kCmdResumeRecv: sessions->resumeRecv(e.sessionId); break;
        default: break;  // listening sockets are not taken over: nothing listens
    }
}

}  // namespace TcpTransV1
