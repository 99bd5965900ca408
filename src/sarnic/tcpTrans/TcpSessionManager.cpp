#include "sarnic/tcpTrans/TcpSessionManager.h"

#include <algorithm>
#include <vector>

#include "common/LoopClock.h"
#include "common/SelectorEPoll.h"
#include "common/SocketAddress.h"
#include "common/TcpSocket.h"
#include "common/TransLog.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "sarnic/tcpTrans/TcpHighAccuTimerManager.h"
#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"
#include "sarnic/tcpTrans/TcpTransEventManager.h"

namespace TcpTransV1 {

using TransCommonV3::loopMillis;
using TransCommonV3::SocketBase;
using TransCommonV3::TcpSocket;

const TransCommonV3::ThreadOwner& TcpSessionManager::_owner() const {
    // Without a selector nothing runs the manager yet: no owner to check.
    static const TransCommonV3::ThreadOwner kNone;
    return m_selector != nullptr ? m_selector->owner() : kNone;
}

void TcpSessionManager::setSelector(TransCommonV3::SelectorEPoll* selector) {
    // Checked against the selector being replaced; on the first call there is none, so any thread
    // passes.
    NIMBRA_CHECK_OWNER(_owner());
    m_selector = selector;
}

bool TcpSessionManager::hasSession(uint32_t sessionId) const {
    NIMBRA_CHECK_OWNER(_owner());
    return m_sessions.count(sessionId) != 0;
}

size_t TcpSessionManager::sessionCount() const {
    NIMBRA_CHECK_OWNER(_owner());
    return m_sessions.size();
}

uint8_t TcpSessionManager::lastCloseReason() const {
    NIMBRA_CHECK_OWNER(_owner());
    return m_lastCloseReason;
}

uint32_t TcpSessionManager::lastError() const {
    NIMBRA_CHECK_OWNER(_owner());
    return m_lastError;
}

bool TcpSessionManager::start() {
    NIMBRA_CHECK_OWNER(_owner());
    if (m_started) return true;
    TcpHighAccuTimerManager::getInstance()->addLoopTimer(this, &TcpSessionManager::checkTcpSession,
                                                         &TcpSessionManager::msUntilCheck);
    m_interval = kCheckIntervalMs;
    if (m_selector != nullptr) m_selector->addTimerHandler(this);
    m_started = true;
    return true;
}

// Hands the flag to the selector and nothing more; sessions stay registered until closeAll or
// their own end.
void TcpSessionManager::stop(bool flag) {
    if (m_selector != nullptr) m_selector->setStopRequested(flag);
}

// Adapters are made on first use and shared by the sessions of a prototype, which works because
// they hold no state. A prototype that is neither registered nor the default gives null, and the
// connect then fails.
std::shared_ptr<TcpProtoAdapter> TcpSessionManager::adapterFor(uint16_t prototype) {
    NIMBRA_CHECK_OWNER(_owner());
    auto it = m_adapters.find(prototype);
    if (it != m_adapters.end()) return it->second;
    if (prototype != kPrototypeDefault) return nullptr;
    auto adapter = std::make_shared<svc::TcpProtoAdapterImpl>();
    m_adapters[prototype] = adapter;
    return adapter;
}

// The pointer is good until onClose erases the session, so a caller must not use it after anything
// that may close.
TcpSession* TcpSessionManager::_find(uint32_t sessionId) {
    NIMBRA_CHECK_OWNER(_owner());
    auto it = m_sessions.find(sessionId);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

uint32_t TcpSessionManager::tcpConnect(uint32_t sessionId, uint32_t ipv4, uint16_t port, uint16_t prototype,
                                       uint8_t waitForKeyExchange, const char* addressText) {
    NIMBRA_CHECK_OWNER(_owner());
    // An id in use is refused before a socket is created, which leaves the running session
    // untouched.
    if (m_sessions.count(sessionId) != 0) return SESSION_NONE;
    auto* socket = new TcpSocket(m_selector, this);
    const bool ok = socket->Connect(ipv4, port, true);
    // _connected takes over the socket: it ends up in a session or is deleted there.
    return _connected(sessionId, socket, ok, prototype, waitForKeyExchange, addressText ? addressText : "", port);
}

uint32_t TcpSessionManager::tcpConnect(uint32_t sessionId, const TransCommonV3::SocketAddress& address,
                                       uint16_t prototype, uint8_t waitForKeyExchange) {
    NIMBRA_CHECK_OWNER(_owner());
    if (m_sessions.count(sessionId) != 0) return SESSION_NONE;
    auto* socket = new TcpSocket(m_selector, this);
    const bool ok = socket->Connect(address, true);
    return _connected(sessionId, socket, ok, prototype, waitForKeyExchange, address.addressText(), address.port());
}

uint32_t TcpSessionManager::_connected(uint32_t sessionId, TcpSocket* socket, bool ok, uint16_t prototype,
                                       uint8_t waitForKeyExchange, const std::string& addressText, uint16_t port) {
    NIMBRA_CHECK_OWNER(_owner());
    std::shared_ptr<TcpProtoAdapter> adapter = adapterFor(prototype);
    if (!ok || adapter == nullptr) {
        m_lastCloseReason = socket->closeReason();
        m_lastError = socket->closeError();
        delete socket;
        SARNIC_LOG(3) << "fail to connect to " << addressText << ":" << port << " sessionId:" << sessionId
                      << " prototype:" << prototype;
        TalvoTrans::StatReportManager::getInstance()->incTcpConnectApiFail();
        return SESSION_NONE;
    }
    socket->setSessionId(sessionId);
    socket->setUserData(prototype, waitForKeyExchange != 0);
    auto session = std::make_unique<TcpSession>(sessionId, adapter, socket, true, loopMillis());
    // A peer that takes the connection and never answers the key exchange is no AP to wait 45 s for.
    if (waitForKeyExchange != 0) session->connection().m_transTimeout = kKeyExchangeTimeoutMs;
    const uint32_t transTimeout = session->connection().m_transTimeout;
    m_sessions[sessionId] = std::move(session);
    // Kept current here and at a close: the check that also sets it no longer runs each second.
    TalvoTrans::StatReportManager::getInstance()->setTcpSessionCount(static_cast<uint32_t>(m_sessions.size()));
    SARNIC_LOG(5) << "tcp connect to " << addressText << ":" << port << " sessionId:" << sessionId
                  << " prototype:" << prototype << " transTimeout:" << transTimeout << " socketId:" << socket->handle();
    // A loopback connect may complete at once; the socket then reports no write readiness for it.
    if (socket->connected()) onConnected(socket);
    return sessionId;
}

int TcpSessionManager::send(uint32_t sessionId, const char* data, uint32_t length) {
    NIMBRA_CHECK_OWNER(_owner());
    if (sessionId == SESSION_NONE || data == nullptr || length == 0) {
        SARNIC_LOG(3) << "SESSION_NONE == sessionId || NULL == data || 0 == len";
        // Bad arguments give 0, which drainSend does not take for a failure; an unknown session
        // gives -1, like a missing connection.
        return 0;
    }
    TcpSession* s = _find(sessionId);
    if (s == nullptr) return -1;
    return s->connection().sendData(data, length);
}

// Moves queued outgoing bytes to the socket in pieces of at most kSendPiece, until the queue is
// empty, the socket is near its limit or a send fails.
void TcpSessionManager::drainSend(uint32_t sessionId) {
    NIMBRA_CHECK_OWNER(_owner());
    TcpSession* s = _find(sessionId);
    TcpMutexTransactionManager* txn = TcpMutexTransactionManager::getInstance();
    if (s == nullptr) return;
    TcpSocket* socket = s->connection().m_socket;
    char piece[kSendPiece];
    // Room is checked before every piece because takeSend removes the bytes from the queue. With a
    // limit of 64 blocks, 61 in use still lets a piece through (61 + 3 = 64), while 62 puts the
    // session in m_pendingSends.
    for (;;) {
        // A socket at its output limit refuses a write and the bytes would be lost: leave them
        // queued and try again on a later pass, once the kernel has taken some.
        if (socket == nullptr || socket->blockLimit() < 4 || socket->outputBlocks() + 3 > socket->blockLimit()) {
            m_pendingSends.insert(sessionId);
            return;
        }
        const size_t n = txn->takeSend(sessionId, piece, sizeof piece);
        if (n == 0) break;
        if (send(sessionId, piece, static_cast<uint32_t>(n)) < 0) break;
    }
    // Reached when the queue is empty or a send failed; in neither case is there a reason to come
    // back on a later pass.
    m_pendingSends.erase(sessionId);
}

void TcpSessionManager::retryPendingSends() {
    NIMBRA_CHECK_OWNER(_owner());
    if (m_pendingSends.empty()) return;
    // The ids are copied because drainSend inserts into and erases from m_pendingSends, which
    // would upset a loop over the set itself.
    const std::vector<uint32_t> ids(m_pendingSends.begin(), m_pendingSends.end());
    for (uint32_t id : ids) drainSend(id);
}

void TcpSessionManager::resumeRecv(uint32_t sessionId) {
    NIMBRA_CHECK_OWNER(_owner());
    TcpSession* s = _find(sessionId);
    if (s == nullptr) return;
    // False means the held packets can never be delivered, for instance because the queue is gone.
    // Closing with isUserClose false leaves the state open, so onClose still posts an end event.
    if (!s->flushHeld()) {
        closeTcpSession(sessionId, false);
        return;
    }
    // If the queue filled up again, part of the packets is still held and reading stays off;
    // switching it on would only make m_held grow.
    if (!s->holding() && s->connection().m_socket != nullptr) s->connection().m_socket->setReadInterest(true);
}

bool TcpSessionManager::closeTcpSession(uint32_t sessionId, bool isUserClose) {
    NIMBRA_CHECK_OWNER(_owner());
    TcpSession* s = _find(sessionId);
    if (s == nullptr) {
        SARNIC_LOG(5) << "close sessionId:" << sessionId << " is not exist";
        // Already ended: what it left unread has no reader any more.
        if (isUserClose) TcpMutexTransactionManager::getInstance()->remove(sessionId);
        return false;
    }
    // The state changes before onClose, which then posts no event and removes the queue at once
    // instead of keeping it for a reader.
    if (isUserClose) s->changeCloseState(TcpSession::kClosedByUser);
    SARNIC_LOG(5) << "close sessionId:" << sessionId << " isUserClose:" << (isUserClose ? 1 : 0);
    // This call destroys the session, so s is invalid afterwards.
    onClose(s->connection().m_socket);
    return true;
}

void TcpSessionManager::closeAll() {
    NIMBRA_CHECK_OWNER(_owner());
    // closeTcpSession erases from m_sessions, so the ids are gathered first and the map is not
    // walked while it shrinks.
    std::vector<uint32_t> ids;
    for (const auto& kv : m_sessions) ids.push_back(kv.first);
    for (uint32_t id : ids) closeTcpSession(id, true);
    m_pendingSends.clear();
}

void TcpSessionManager::setConfig(uint32_t sessionId, ConfigKey key, uint32_t value) {
    NIMBRA_CHECK_OWNER(_owner());
    TcpSession* s = _find(sessionId);
    if (s == nullptr) {
        SARNIC_LOG(5) << "tcp sessionId:" << sessionId << " is not exist";
        return;
    }
    s->setConfig(key, value);
}

void TcpSessionManager::onConnected(SocketBase* base) {
    NIMBRA_CHECK_OWNER(_owner());
    auto* socket = static_cast<TcpSocket*>(base);
    TcpSession* s = _find(socket->sessionId());
    if (s == nullptr) {
        // A socket whose session is gone has no other owner to clean it up; onClose finds no match
        // and just deletes it.
        onClose(socket);
        return;
    }
    const uint64_t now = loopMillis();
    SARNIC_LOG(5) << "sessionId:" << s->sessionId() << " onConnected, delay:" << (now - s->connection().m_connectStart)
                  << " size:" << m_sessions.size() << " socketId:" << socket->handle();
    // The silence limit counts from the TCP connect, not from the session's creation.
    s->connection().m_lastRecv = now;
    if (socket->userData().waitsForKeyExchange) return;  // connected once the key exchange is answered
    s->markConnected(socket->address().addressText().c_str());
}

std::pair<uint32_t, uint32_t> TcpSessionManager::onDataRecv(const char* data, uint32_t length, SocketBase* socket) {
    NIMBRA_CHECK_OWNER(_owner());
    TcpSession* s = _find(socket->sessionId());
    if (s == nullptr) {
        SARNIC_LOG(5) << "session " << socket->sessionId() << " is not exist";
        return {0, kCloseRequest};
    }
    // This call can post the connected event, fill the queue or ask to close, all through the
    // session passed along.
    auto res = s->connection().m_adapter->onData(data, length, s);
    // The unfinished packet at the end moves to the receive queue's span when it can, so that
    // the next read lands there.
    if (res.second != kCloseRequest && res.second < length && s->keepTail(data + res.second, length - res.second))
        res.second = length;
    // With 1000 bytes given and 900 consumed, a tail of 100 that moved to the span is reported as
    // consumed too, giving 1000, so the socket does not keep a second copy. If keepTail declines,
    // 900 goes back and the tail waits in the input buffer.
    return res;
}

char* TcpSessionManager::directReadTarget(SocketBase* socket, size_t* room) {
    NIMBRA_CHECK_OWNER(_owner());
    *room = 0;
    TcpSession* s = _find(socket->sessionId());
    // Null, with a room of 0, means that the next read goes through the input buffer.
    return s == nullptr ? nullptr : s->directTarget(room);
}

bool TcpSessionManager::onDirectRecv(size_t n, SocketBase* socket) {
    NIMBRA_CHECK_OWNER(_owner());
    TcpSession* s = _find(socket->sessionId());
    if (s == nullptr) {
        SARNIC_LOG(5) << "session " << socket->sessionId() << " is not exist";
        return false;
    }
    return s->onDirectRecv(n);
}

void TcpSessionManager::onClose(SocketBase* base) {
    NIMBRA_CHECK_OWNER(_owner());
    if (base == nullptr || base->type() != TransCommonV3::kSocketTcp) return;
    auto* socket = static_cast<TcpSocket*>(base);
    const uint32_t id = socket->sessionId();
    auto it = m_sessions.find(id);
    if (it != m_sessions.end() && it->second->connection().m_socket == socket) {
        TcpSession* s = it->second.get();
        if (s->closeState() == TcpSession::kOpen) {
            TransEvent e;
            // A session that never announced itself failed to connect, whatever ended it.
            e.code = s->connectedPosted() ? kEventClosed : kEventConnectFailed;
            e.sessionId = id;
            // The socket only knows that its handler asked to close; the session knows why.
            e.closeReason =
                s->framingError() ? static_cast<uint8_t>(TransCommonV3::kCloseFramingError) : socket->closeReason();
            e.error = socket->closeError();
            TcpTransEventManager::getInstance()->post(e);
        }
        // Bytes received before the end stay readable until the reader has taken the end
        // (TcpTransIf::release); a session its user closed has no reader left.
        TcpMutexTransactionManager* txn = TcpMutexTransactionManager::getInstance();
        if (s->closeState() == TcpSession::kClosedByUser || !txn->hasRecord(id))
            txn->remove(id);
        else
            txn->markEnded(id);
        m_sessions.erase(it);
        m_pendingSends.erase(id);
        TalvoTrans::StatReportManager::getInstance()->setTcpSessionCount(static_cast<uint32_t>(m_sessions.size()));
    }
    SARNIC_LOG(5) << "onClose sessionId:" << id << " ipport:" << socket->address().addressText() << ":"
                  << socket->peerPort() << " size:" << m_sessions.size() << " socketId" << socket->handle();
    delete socket;
}

uint32_t TcpSessionManager::msUntilCheck(uint64_t nowMs) {
    NIMBRA_CHECK_OWNER(_owner());
    // The check has work only once a session can time out (or send its heartbeat); it runs at
    // most once per kCheckIntervalMs, and the loop does not wake for it while no session can.
    uint64_t due = UINT64_MAX;
    for (const auto& kv : m_sessions)
        if (kv.second->closeState() == TcpSession::kOpen) due = std::min(due, kv.second->connection().nextCheckDueMs());
    uint64_t wait = TransCommonV3::HighAccuTimerBase::kNever;
    if (due != UINT64_MAX) {
        due = std::max(due, m_lastCheck + kCheckIntervalMs);
        wait = due > nowMs ? std::min<uint64_t>(due - nowMs, TransCommonV3::HighAccuTimerBase::kNever - 1) : 1;
    }
    // Sends held back at a socket's output limit are retried on every pass; the socket's own
    // write readiness usually brings the pass, this bounds it.
    if (!m_pendingSends.empty()) wait = std::min<uint64_t>(wait, kPendingSendRetryMs);
    return static_cast<uint32_t>(wait);
}

void TcpSessionManager::checkTcpSession() {
    NIMBRA_CHECK_OWNER(_owner());
    const uint64_t now = loopMillis();
    // The loop timer may call more often than sessions need checking; calls that come within
    // kCheckIntervalMs of the last check return here.
    if (now - m_lastCheck < kCheckIntervalMs) return;
    m_lastCheck = now;
    // Sockets are collected first and closed after the loop, since onClose erases map entries and
    // would invalidate the running iteration.
    std::vector<TcpSocket*> closing;
    for (auto& kv : m_sessions) {
        TcpSession* s = kv.second.get();
        TcpConnection& c = s->connection();
        if (s->closeState() != TcpSession::kOpen) continue;
        TransEvent e;
        e.sessionId = s->sessionId();
        e.closeReason = c.m_socket ? c.m_socket->closeReason() : 0;
        e.error = c.m_socket ? c.m_socket->closeError() : 0;
        // The two limits exclude each other: the first needs a socket that is not yet connected,
        // the second one that is.
        if (c.isConnectTimeout(now)) {
            SARNIC_LOG(5) << "connect is timeout, sessionId:" << s->sessionId() << " timeout:" << c.m_connectTimeout;
            s->changeCloseState(TcpSession::kConnectTimeoutReported);
            e.code = kEventConnectFailed;
        } else if (c.isTransTimeout(now)) {
            SARNIC_LOG(5) << "trans is timeout, sessionId:" << s->sessionId() << " timeout:" << c.m_transTimeout;
            // Leaving the open state here makes onClose skip its own event. Because the state is
            // not kClosedByUser, bytes already queued stay readable after the time-out.
            s->changeCloseState(TcpSession::kTransTimeoutReported);
            e.code = kEventTransTimeout;
        } else {
            c.heartbeatTick(now);
            continue;
        }
        TcpTransEventManager::getInstance()->post(e);
        closing.push_back(c.m_socket);
    }
    for (TcpSocket* socket : closing) onClose(socket);
    // Counted after the closes, so the figure covers the sessions that remain.
    TalvoTrans::StatReportManager::getInstance()->setTcpSessionCount(static_cast<uint32_t>(m_sessions.size()));
}

uint64_t TcpSessionManager::dueMs() {
    return std::max(TimerHandler::dueMs(), TalvoTrans::StatReportManager::getInstance()->ratesDueMs());
}

// Driven by the selector through addTimerHandler, separately from checkTcpSession, which the loop
// timer calls.
void TcpSessionManager::onTimer() {
    NIMBRA_CHECK_OWNER(_owner());
    TalvoTrans::StatReportManager::getInstance()->updateRates(loopMillis());
}

}  // namespace TcpTransV1
