/*
 * Carries one TCP session's bytes between its socket, the protocol adapter and the shared receive
 * queue, and tracks its time-outs, heartbeats and close state. Received packets arrive through the
 * adapter's onData, which calls back into onRawRecv; from there they are copied into the queue, or
 * committed where they lie when the socket was read straight into it. When the queue is full, the
 * rest waits in m_held and socket reading stops until flushHeld succeeds. In-place reading goes in
 * turns: directTarget offers room, the caller fills it, onDirectRecv cuts and commits, and an
 * unfinished packet stays uncommitted at m_spanBase, counted by m_kept. Methods check that they
 * run on the thread that constructed the object.
 */
#include "sarnic/tcpTrans/TcpSession.h"

#include <algorithm>

#include <cstring>

#include "common/LoopClock.h"
#include "common/Request.h"
#include "common/SocketHandler.h"
#include "common/TcpSocket.h"
#include "common/TransLog.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "sarnic/tcpTrans/TcpInternalEventManager.h"
#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"
#include "sarnic/tcpTrans/TcpTransEventManager.h"
#include "sarnic/tcpTrans/TcpTransMessages.h"

namespace TcpTransV1 {

using TransCommonV3::loopMillis;

// ---- TcpConnection ------------------------------------------------------------------------

TcpConnection::TcpConnection(std::shared_ptr<TcpProtoAdapter> adapter, TransCommonV3::TcpSocket* socket, bool outgoing,
                             uint64_t nowMs)
    : m_adapter(std::move(adapter)),
      m_socket(socket),
      m_outgoing(outgoing),
      m_connectStart(nowMs),
      m_transTimeout(m_adapter ? m_adapter->defaultTransTimeout() : svc::TcpProtoAdapterImpl::kDefaultTransTimeout),
      m_lastHeartbeat(nowMs),
      m_lastRecv(nowMs) {
    m_owner.bindToCurrentThread();
}

// Applies to outgoing connections that still wait for the socket to connect. The comparison nowMs
// > m_connectStart comes first because the subtraction is unsigned: a start later than nowMs would
// wrap to a huge elapsed time and expire at once.
bool TcpConnection::isConnectTimeout(uint64_t nowMs) const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_outgoing && m_socket != nullptr && !m_socket->connected() && nowMs > m_connectStart &&
           nowMs - m_connectStart > m_connectTimeout;
}

bool TcpConnection::isTransTimeout(uint64_t nowMs) const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_socket != nullptr && m_socket->connected() && nowMs > m_lastRecv && nowMs - m_lastRecv > m_transTimeout;
}

// Gives the earliest time at which a time-out or heartbeat can act, UINT64_MAX when there is none.
// With m_lastRecv 1000 and the default time-out of 45000 the result is 46001: at 46000 exactly
// 45000 ms have passed, which isTransTimeout does not yet count as expired.
uint64_t TcpConnection::nextCheckDueMs() const {
    NIMBRA_CHECK_OWNER(m_owner);
    uint64_t due = UINT64_MAX;
    if (m_socket == nullptr) return due;
    // Each time-out holds once "now - start > timeout": one millisecond past the sum.
    if (m_socket->connected())
        due = m_lastRecv + m_transTimeout + 1;
    else if (m_outgoing)
        due = m_connectStart + m_connectTimeout + 1;
    // No extra millisecond here: heartbeatTick acts as soon as the elapsed time equals the
    // interval.
    if (m_outgoing && m_adapter != nullptr && m_adapter->heartbeatWanted())
        due = std::min(due, m_lastHeartbeat + m_heartbeatInterval);
    return due;
}

void TcpConnection::heartbeatTick(uint64_t nowMs) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (!m_outgoing || nowMs - m_lastHeartbeat < m_heartbeatInterval) return;
    // The interval restarts before the adapter is asked and whatever sendMessage returns, so a
    // ping that cannot be sent is tried again one interval later, not on the next tick.
    m_lastHeartbeat = nowMs;
    if (m_adapter == nullptr || !m_adapter->heartbeatWanted()) return;
    PTcpPing ping;
    ping.stamp = static_cast<uint32_t>(nowMs);
    sendMessage(ping, PTcpPing::kUri);
}

// Returns -1 without a connected socket and -2 when packing yields nothing, which for the raw
// adapter means length 0; otherwise the result of SendBin. The statistics are counted before
// SendBin, whatever it returns.
int TcpConnection::sendData(const char* data, uint32_t length) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (m_socket == nullptr || !m_socket->connected()) return -1;
    const std::string packed = m_adapter->packRaw(data, length);
    if (packed.empty()) return -2;
    TalvoTrans::StatReportManager::getInstance()->addSendPackets();
    TalvoTrans::StatReportManager::getInstance()->addSendBytes(static_cast<uint32_t>(packed.size()));
    const uint32_t n = static_cast<uint32_t>(packed.size());
    return m_socket->SendBin(m_socket->address(), packed.data(), n);
}

int TcpConnection::sendMessage(const TransCommonV3::Marshallable& message, uint32_t uri) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (m_socket == nullptr || !m_socket->connected()) return -1;
    const std::string packed = m_adapter->packMessage(message, uri);
    if (packed.empty()) return -2;
    TalvoTrans::StatReportManager::getInstance()->addSendPackets();
    TalvoTrans::StatReportManager::getInstance()->addSendBytes(static_cast<uint32_t>(packed.size()));
    return m_socket->SendBin(m_socket->address(), packed.data(), static_cast<uint32_t>(packed.size()));
}

// ---- TcpSession ---------------------------------------------------------------------------

TcpSession::TcpSession(uint32_t sessionId, std::shared_ptr<TcpProtoAdapter> adapter, TransCommonV3::TcpSocket* socket,
                       bool outgoing, uint64_t nowMs)
    : m_sessionId(sessionId), m_connection(std::move(adapter), socket, outgoing, nowMs) {
    m_owner.bindToCurrentThread();
}

TcpConnection& TcpSession::connection() {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_connection;
}

bool TcpSession::hasSocket() const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_connection.m_socket != nullptr;
}

TcpSession::CloseState TcpSession::closeState() const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_closeState;
}

// A session leaves kOpen once and never returns to it, so the first close state set is the one
// that stays. A caller that gets false was not the one that started the close.
bool TcpSession::changeCloseState(CloseState next) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (m_closeState != kOpen || next == kOpen) {
        SARNIC_LOG(3) << "sessionId:" << m_sessionId << " close state " << static_cast<uint32_t>(m_closeState)
                      << " cannot become " << static_cast<uint32_t>(next);
        return false;
    }
    SARNIC_LOG(6) << "sessionId:" << m_sessionId << " close state " << static_cast<uint32_t>(next);
    m_closeState = next;
    return true;
}

// Set where the receive queue fails the session. The adapter's onData reads it after its last run
// and turns it into kCloseRequest, so the close travels back as a return value instead of
// happening in the middle of a scan.
bool TcpSession::closeRequested() const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_closeRequested;
}

void TcpSession::markFramingError() {
    NIMBRA_CHECK_OWNER(m_owner);
    m_framingError = true;
}

bool TcpSession::framingError() const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_framingError;
}

bool TcpSession::connectedPosted() const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_connectedPosted;
}

bool TcpSession::holding() const {
    NIMBRA_CHECK_OWNER(m_owner);
    return !m_held.empty();
}

// Values below 50 are ignored and the current time-out stays; the log line shows the value in
// force, not the one asked for. The two setters below work the same way with their own minimums.
void TcpSession::setConnectTimeout(uint32_t ms) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (ms >= 50) m_connection.m_connectTimeout = ms;
    SARNIC_LOG(5) << "sessionId:" << m_sessionId << " connect timeout " << m_connection.m_connectTimeout;
}

void TcpSession::setTransTimeout(uint32_t ms) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (ms >= 1000) m_connection.m_transTimeout = ms;
    SARNIC_LOG(5) << "sessionId:" << m_sessionId << " trans timeout " << m_connection.m_transTimeout;
}

void TcpSession::setTransHeartbeatInterval(uint32_t ms) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (ms >= 500) m_connection.m_heartbeatInterval = ms;
    SARNIC_LOG(5) << "sessionId:" << m_sessionId << " trans heartbeat " << m_connection.m_heartbeatInterval;
}

void TcpSession::setConfig(ConfigKey key, uint32_t value) {
    NIMBRA_CHECK_OWNER(m_owner);
    switch (key) {
        case ConfigKey::kConnectTimeout: setConnectTimeout(value); break;
        case ConfigKey::kTransTimeout: setTransTimeout(value); break;
        case ConfigKey::kHeartbeatInterval: setTransHeartbeatInterval(value); break;
        // A number that names no setting can still arrive as a cast.
        default: SARNIC_LOG(5) << "unkown config key:" << static_cast<uint32_t>(key) << " val:" << value; break;
    }
}

void TcpSession::markConnected(const char* address) {
    NIMBRA_CHECK_OWNER(m_owner);
    // The record must exist before the event is posted: a thread that reacts to the event at once
    // looks up its queues by this id.
    TcpMutexTransactionManager::getInstance()->createRecord(m_sessionId);
    m_connectedPosted = true;
    TransEvent e;
    e.code = kEventConnected;
    e.sessionId = m_sessionId;
    if (m_connection.m_socket != nullptr) {
        e.peerIp = m_connection.m_socket->peerIp();
        e.peerPort = m_connection.m_socket->peerPort();
    }
    copyAddressText(e.address, address);
    TcpTransEventManager::getInstance()->post(e);
}

void TcpSession::onKeyExchange(const ZuPExchangeKeyExtRes&) {
    NIMBRA_CHECK_OWNER(m_owner);
    TalvoTrans::StatReportManager::getInstance()->addRecvPackets();
    const uint64_t now = loopMillis();
    // Even a repeated answer counts as traffic and restarts the transfer time-out, so this comes
    // before the check for a repeat.
    m_connection.m_lastRecv = now;
    if (m_connectedPosted) {
        // A second answer must not announce the session again.
        SARNIC_LOG(4) << "sessionId:" << m_sessionId << " key exchange already done";
        return;
    }
    markConnected(m_connection.m_socket != nullptr ? m_connection.m_socket->address().addressText().c_str() : "");
    // The first answer puts the adapter's default back, so a transfer time-out configured before
    // this point does not survive it; one set afterwards does.
    m_connection.m_transTimeout = m_connection.m_adapter->defaultTransTimeout();
    SARNIC_LOG(5) << "sessionId:" << m_sessionId << " connect is success, delay:" << (now - m_connection.m_connectStart)
                  << " transTimeout:" << m_connection.m_transTimeout;
}

// Takes a run of whole packets lying back to back. Returns false only when the session must close;
// a full queue is no failure, as the packets are then held and the result is true.
bool TcpSession::onRawRecv(const char* data, uint32_t length, uint32_t packets) {
    NIMBRA_CHECK_OWNER(m_owner);
    TalvoTrans::StatReportManager::getInstance()->addRecvPackets(packets);
    m_connection.m_lastRecv = loopMillis();
    if (m_inPlace) return _commitInPlace(data, length);
    if (!m_held.empty()) {
        // Already holding back: keep the order.
        m_held.append(data, length);
        return true;
    }
    TcpMutexTransactionManager* txn = TcpMutexTransactionManager::getInstance();
    // The run goes in entirely or not at all. Being refused as a whole does not mean that its
    // packets are: they are tried one by one below, even when the run is longer than an empty
    // queue could take.
    const auto result = txn->writeReceived(m_sessionId, data, length);
    if (result == TcpMutexTransactionManager::kWritten) return true;
    if (result == TcpMutexTransactionManager::kNoRecord) {
        SARNIC_LOG(3) << "sessionId:" << m_sessionId << " receive queue missing, packets:" << packets;
        m_closeRequested = true;
        return false;
    }
    return _queuePackets(data, length);
}

// Writes packet by packet until one is refused. With packets of 100, 200 and 300 bytes and room
// for 400, the first two go in and pos stops at 300; the last 300 bytes go to m_held. The refused
// write also marks the record as holding, which is what later brings the request to resume.
bool TcpSession::_queuePackets(const char* data, uint32_t length) {
    NIMBRA_CHECK_OWNER(m_owner);
    TcpMutexTransactionManager* txn = TcpMutexTransactionManager::getInstance();
    uint32_t pos = 0;
    while (pos < length) {
        // Whole packets only: the adapter checked every header here.
        const uint32_t len = TransCommonV3::Unpack(data + pos, 4).pop_uint32();
        const auto result = txn->writeReceived(m_sessionId, data + pos, len);
        if (result == TcpMutexTransactionManager::kWritten) {
            pos += len;
            continue;
        }
        if (result != TcpMutexTransactionManager::kFull) {
            // Larger than the queue can ever hold, or the queue is gone.
            SARNIC_LOG(3) << "sessionId:" << m_sessionId << " receive queue cannot take packet, length:" << len;
            m_closeRequested = true;
            return false;
        }
        break;
    }
    if (pos < length) {
        // The reader is behind: hold the rest and stop reading the socket until it has drained
        // the queue, instead of closing the session or dropping packets.
        m_held.assign(data + pos, length - pos);
        if (m_connection.m_socket != nullptr) m_connection.m_socket->setReadInterest(false);
    }
    return true;
}

// True means that the session may go on, not that everything was written: a reader that made room
// for part of the bytes leaves the rest in m_held again, so holding() has to be asked afterwards.
// Reading from the socket is not switched back on here.
bool TcpSession::flushHeld() {
    NIMBRA_CHECK_OWNER(m_owner);
    if (m_held.empty()) return true;
    std::string held;
    // Emptying m_held first lets _queuePackets store just the unwritten rest there, and leaves it
    // empty when all packets went in.
    held.swap(m_held);
    return _queuePackets(held.data(), static_cast<uint32_t>(held.size()));
}

bool TcpSession::_inPlaceAllowed() const {
    NIMBRA_CHECK_OWNER(m_owner);
    // Before the record exists, or while packets are held back, reads go through the input
    // buffer as before.
    return m_connectedPosted && m_held.empty() && !m_closeRequested && m_connection.m_socket != nullptr &&
           m_connection.m_adapter != nullptr && m_connection.m_adapter->cutsInPlace();
}

// Returns where the next socket read may write, just behind the unfinished packet, or null when
// the read must use the input buffer. With m_kept 300 and a span of 10000 bytes, room becomes
// 9700, provided that is at least kInPlaceAtLeast. The span is fetched anew each time, so pointers
// from an earlier call must not be reused.
char* TcpSession::directTarget(size_t* room) {
    NIMBRA_CHECK_OWNER(m_owner);
    *room = 0;
    char* span = nullptr;
    size_t spanRoom = 0;
    const bool allowed = _inPlaceAllowed();
    // Kept bytes exist only in the uncommitted part of the queue, so the span is needed even when
    // in-place reading is no longer allowed: they have to be copied out of it.
    if (allowed || m_kept != 0)
        TcpMutexTransactionManager::getInstance()->receiveSpan(m_sessionId, m_kept, m_kept + kInPlaceAtLeast, &span,
                                                               &spanRoom);
    if (allowed && span != nullptr && spanRoom >= m_kept + kInPlaceAtLeast) {
        m_spanBase = span;
        m_spanEnd = span + spanRoom;
        *room = spanRoom - m_kept;
        return span + m_kept;
    }
    // Too little room in place: the unfinished packet goes back ahead of the next read.
    if (m_kept != 0 && span != nullptr && !m_connection.m_socket->keepInput(span, m_kept)) {
        SARNIC_LOG(3) << "sessionId:" << m_sessionId << " cannot keep received bytes, length:" << m_kept;
        // The start of a packet is lost, so the bytes that follow could no longer be cut
        // correctly.
        m_closeRequested = true;
    }
    m_kept = 0;
    // Without a span, onDirectRecv refuses any bytes until directTarget or keepTail sets one
    // again.
    m_spanBase = m_spanEnd = nullptr;
    return nullptr;
}

// Expects n bytes written at the pointer directTarget returned. With 300 kept and 700 new, the
// adapter sees 1000 bytes from m_spanBase; if whole packets make up 900, these are committed and
// the last 100 become m_kept. False means that the socket must be closed.
bool TcpSession::onDirectRecv(size_t n) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (m_spanBase == nullptr || n > static_cast<size_t>(m_spanEnd - m_spanBase) - m_kept) return false;
    char* data = m_spanBase;
    const uint32_t length = static_cast<uint32_t>(m_kept + n);
    m_kept = 0;
    // While this is set, onRawRecv, called back from onData, commits the bytes where they are
    // instead of copying them into the queue they already lie in.
    m_inPlace = true;
    const auto res = m_connection.m_adapter->onData(data, length, this);
    m_inPlace = false;
    if (res.second == TransCommonV3::SocketHandler::kCloseRequest || res.second > length) return false;
    // Committing moved m_spanBase past the packets; what follows them (an unfinished packet,
    // after a key-exchange answer that was taken out) closes up behind.
    const size_t rest = length - res.second;
    // The remainder has to start at m_spanBase, where the next read continues. If a 100-byte
    // key-exchange answer precedes 800 bytes of packets, those move down by 100 and m_spanBase
    // ends at data + 800, while the remainder still lies at data + 900.
    if (rest != 0 && data + res.second != m_spanBase) std::memmove(m_spanBase, data + res.second, rest);
    m_kept = rest;
    return true;
}

// Makes packets readable that already lie in the span. commitReceived takes a length and no
// position, so they must begin exactly at m_spanBase. Moving them down overwrites only the gap and
// their own old place, so bytes the adapter has still to scan stay intact.
bool TcpSession::_commitInPlace(const char* data, uint32_t length) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (data < m_spanBase || length > static_cast<size_t>(m_spanEnd - data)) {
        SARNIC_LOG(3) << "sessionId:" << m_sessionId << " packets outside the receive span, length:" << length;
        m_closeRequested = true;
        return false;
    }
    // A key-exchange answer taken out before these packets leaves a gap: close it.
    if (data != m_spanBase) std::memmove(m_spanBase, data, length);
    if (TcpMutexTransactionManager::getInstance()->commitReceived(m_sessionId, length) !=
        TcpMutexTransactionManager::kWritten) {
        SARNIC_LOG(3) << "sessionId:" << m_sessionId << " receive queue missing, length:" << length;
        m_closeRequested = true;
        return false;
    }
    // m_spanEnd stays, so the room left shrinks by what was committed and a second run from the
    // same scan lands directly behind the first.
    m_spanBase += length;
    return true;
}

// Moves an unfinished packet from the caller's buffer to the start of the span, uncommitted, so
// that the next directTarget can continue behind it. On false nothing was copied and the caller
// still has to keep the bytes. An earlier remainder rules it out, since the copy would overwrite
// it.
bool TcpSession::keepTail(const char* data, uint32_t length) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (length == 0 || m_kept != 0 || !_inPlaceAllowed()) return false;
    char* span = nullptr;
    size_t spanRoom = 0;
    // Asking for kInPlaceAtLeast on top of the tail matches the test in directTarget, which would
    // otherwise hand the tail straight back to the input buffer.
    const size_t wanted = static_cast<size_t>(length) + kInPlaceAtLeast;
    if (!TcpMutexTransactionManager::getInstance()->receiveSpan(m_sessionId, 0, wanted, &span, &spanRoom) ||
        spanRoom < wanted)
        return false;
    std::memcpy(span, data, length);
    m_spanBase = span;
    m_spanEnd = span + spanRoom;
    m_kept = length;
    return true;
}

}  // namespace TcpTransV1
