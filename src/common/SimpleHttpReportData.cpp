/*
 * Queues report texts from callers and delivers them over a single TCP connection driven by the
 * selector loop's interval timer. Queuing a text does no network work: the timer pass connects
 * once an address has been stored, drains the queue in batches and drops the connection when it is
 * no longer needed. Setting up and tearing down change the selector's timer handlers, so while the
 * loop runs they belong on its thread. The report lock guards the queue and host, the address lock
 * the resolved address; where both are held, the report lock is taken first.
 */
#include "common/SimpleHttpReportData.h"

#include <new>

#include "common/DnsAnalysisThread.h"
#include "common/LoopClock.h"
#include "common/SelectorEPoll.h"
#include "common/TcpSocket.h"
#include "common/TransLog.h"

namespace TransCommonV3 {

bool SimpleHttpReportData::init(SelectorEPoll* selector, const std::string& host, uint16_t port) {
    ScopedLock lock(m_reportLock);
    if (m_inited.load()) return true;
    if (selector == nullptr || !validHost(host)) {
        SARNIC_LOG(3) << "report init refused, selector:" << static_cast<const void*>(selector)
                      << " host length:" << host.size();
        return false;
    }
    if (host != m_host || port != m_port.load()) {
        // Another collector: the address resolved for the last one is no longer its address.
        ScopedLock addrLock(m_addrLock);
        // Calling again with the same host and port keeps the known address, so the first timer
        // pass can connect without waiting for a resolution.
        m_addrKnown = false;
    }
    m_selector = selector;
    m_host = host;
    m_port.store(port);
    // A paused sender resolves nothing; resuming registers it.
    if (!m_paused.load() && !DnsAnalysisThread::getInstance()->registerSender(this, host)) {
        SARNIC_LOG(3) << "report dns thread start fail, host:" << host;
        m_selector = nullptr;
        return false;
    }
    m_interval = kTimerIntervalMs;
    m_lastFired = 0;
    selector->addTimerHandler(this);
    m_inited.store(true);
    return true;
}

bool SimpleHttpReportData::validHost(const std::string& host) {
    if (host.empty()) return false;
    // The cast keeps bytes from 0x80 up valid where char is signed: 0xC3 would otherwise compare
    // as -61 and be refused, but as 195 it passes. Space, control characters and DEL are refused.
    for (const char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    return true;
}

// Queued texts, the host and the resolved address survive, so a later init carries on with them.
// The connection is closed first, while the selector it was created with is still set.
void SimpleHttpReportData::unInit() {
    ScopedLock lock(m_reportLock);
    if (!m_inited.load()) return;
    closeConnection();
    m_selector->removeTimerHandler(this);
    DnsAnalysisThread::getInstance()->unregisterSender(this, m_host);
    m_selector = nullptr;
    m_firstSendSec = 0;
    m_inited.store(false);
}

std::string SimpleHttpReportData::host() {
    ScopedLock lock(m_reportLock);
    return m_host;
}

void SimpleHttpReportData::setPaused(bool paused) {
    // Under the report lock, so that racing calls leave the registration as the flag says.
    ScopedLock lock(m_reportLock);
    // A repeated call with the same value stops here, so the sender is not registered or
    // unregistered twice.
    if (m_paused.exchange(paused) == paused) return;
    if (!m_inited.load()) return;  // init registers unless paused
    if (paused)
        DnsAnalysisThread::getInstance()->unregisterSender(this, m_host);
    else
        DnsAnalysisThread::getInstance()->registerSender(this, m_host);
}

void SimpleHttpReportData::setRemoteAddress(const SocketAddress& address) {
    ScopedLock lock(m_addrLock);
    m_remoteAddr = address;
    m_addrKnown = true;
}

bool SimpleHttpReportData::remoteAddress(SocketAddress* out) {
    ScopedLock lock(m_addrLock);
    // While no address is known, the caller's object is left untouched.
    if (m_addrKnown) *out = m_remoteAddr;
    return m_addrKnown;
}

uint32_t SimpleHttpReportData::queuedCount() {
    ScopedLock lock(m_reportLock);
    return m_queueCount;
}

// Returns the text's size once queued, or 0 when refused: not initialised, queue full or empty
// text. Texts are still accepted while paused.
int SimpleHttpReportData::sendData(const std::string& text) {
    ScopedLock lock(m_reportLock);
    if (!m_inited.load() || m_queueCount >= kMaxQueued || text.empty()) return 0;
    m_queue.push_back(text);
    ++m_queueCount;
    return static_cast<int>(text.size());
}

uint64_t SimpleHttpReportData::dueMs() {
    // With no connection and an empty queue there is nothing to time, and UINT64_MAX keeps this
    // handler from shortening the loop's wait.
    if (!m_inited.load() || (m_sock == nullptr && queuedCount() == 0)) return UINT64_MAX;
    return TimerHandler::dueMs();
}

void SimpleHttpReportData::onTimer() {
    if (!m_inited.load()) return;
    // Pausing closes the connection but keeps the queue for after the resume.
    if (m_paused.load()) {
        closeConnection();
        return;
    }
    const uint32_t now = loopSeconds();
    const bool queueEmpty = queuedCount() == 0;

    // The age counts from the first send on this connection, not the latest, and a non-empty queue
    // holds off the close.
    if (queueEmpty && m_firstSendSec != 0 && now - m_firstSendSec > kCloseAfterSendSec && m_sock != nullptr) {
        closeConnection();
        m_firstSendSec = 0;
    }

    SocketAddress address;
    // The address is checked last, and without one no attempt is counted, so an unresolved host
    // never causes queued texts to be discarded.
    if (!queueEmpty && now - m_lastConnectSec >= kReconnectIntervalSec && m_sock == nullptr &&
        remoteAddress(&address)) {
        ++m_connectAttempts;
        // Stamped before the outcome is known, so failed attempts are spaced by the reconnect
        // interval too.
        m_lastConnectSec = now;
        // Attempts count up until a connection succeeds. From this threshold on the backlog is
        // dropped before each try, which bounds how long texts wait for an unreachable server.
        if (m_connectAttempts >= kDiscardFromAttempt) {
            ScopedLock lock(m_reportLock);
            if (m_queueCount != 0) {
                SARNIC_LOG(4) << "report server unreachable, drop reports:" << m_queueCount
                              << " connCnt:" << m_connectAttempts;
            }
            m_queue.clear();
            m_queueCount = 0;
        }
        connectHttpReportServer();
        m_firstSendSec = 0;
    }

    if (m_sock != nullptr && m_sock->connected() && m_sock->alive()) sendQueued();
}

void SimpleHttpReportData::sendQueued() {
    ScopedLock lock(m_reportLock);
    // Texts beyond the per-pass limit wait for a later timer pass. The lock is held throughout, so
    // callers queuing a text wait for the batch.
    for (uint32_t i = 0; i < kMaxSendsPerPass && !m_queue.empty(); ++i) {
        const std::string& text = m_queue.front();
        const int ret = tcpSend(text.data(), static_cast<uint32_t>(text.size()));
        // A broken connection keeps the text for the next one; the socket reports its end
        // within the loop's next second tick.
        if (ret < 0 || m_sock == nullptr || !m_sock->alive()) break;
        m_queue.pop_front();
        --m_queueCount;
    }
}

int SimpleHttpReportData::tcpSend(const char* data, uint32_t length) {
    if (!m_inited.load()) {
        SARNIC_LOG(3) << "not init";
        return -1;
    }
    // Zero means nothing sent yet; later sends leave the first time in place for the timer's age
    // check.
    if (m_firstSendSec == 0) m_firstSendSec = loopSeconds();
    if (m_sock == nullptr) {
        SARNIC_LOG(3) << "tcpSend fail ...pSocket is null";
        return -1;
    }
    SocketAddress address;
    remoteAddress(&address);
    return m_sock->SendBin(address, data, length);
}

void SimpleHttpReportData::connectHttpReportServer() {
    SocketAddress address;
    if (!remoteAddress(&address)) return;
    TcpSocket* s = new (std::nothrow) TcpSocket(m_selector, this);
    if (s == nullptr) {
        SARNIC_LOG(3) << "ConnectTalvoReportServer new tcpsocket fail";
        return;
    }
    s->SetBufferSize(kSendBufferBytes, kRecvBufferBytes, kSocketBlocks);
    if (!s->Connect(address, true)) {
        // Not yet stored as the current socket, so it is deleted here instead of through onClose.
        delete s;
        SARNIC_LOG(6) << "fail to connect server:" << address.addressText() << " port: " << address.port();
        return;
    }
    // Must be set before onConnected runs, which ignores any socket other than the current one.
    // The connecting time-out likewise comes first, because onConnected replaces it.
    m_sock = s;
    s->setHandler(this);
    s->setIdleTimeout(kConnectingIdleTimeoutSec);
    SARNIC_LOG(6) << "connected server:" << address.addressText() << " port: " << address.port();
    // A loopback connect may complete inside Connect, and the socket then reports no
    // completion of its own.
    if (s->connected()) onConnected(s);
}

void SimpleHttpReportData::closeConnection() {
    if (m_sock != nullptr) onClose(m_sock);
}

void SimpleHttpReportData::onConnected(SocketBase* socket) {
    if (socket == nullptr || socket != m_sock) return;
    socket->setIdleTimeout(kConnectedIdleTimeoutSec);
    SocketAddress address;
    remoteAddress(&address);
    SARNIC_LOG(6) << "connect success server:" << address.addressText() << " port: " << address.port()
                  << " connCnt:" << m_connectAttempts;
    m_connectAttempts = 0;
}

// The reply's content is ignored: data on the current socket is answered with its full length, and
// any other socket gets a close request.
std::pair<uint32_t, uint32_t> SimpleHttpReportData::onDataRecv(const char*, uint32_t length, SocketBase* socket) {
    if (socket == m_sock) return {1, length};
    SARNIC_LOG(3) << "pSock " << static_cast<const void*>(socket) << " != m_pTcpSock "
                  << static_cast<const void*>(m_sock);
    return {0, kCloseRequest};
}

// Deletes whatever non-null socket it is given, current or not, so callers must not touch it
// afterwards.
void SimpleHttpReportData::onClose(SocketBase* socket) {
    if (socket == nullptr) return;
    if (socket == m_sock) {
        SocketAddress address;
        remoteAddress(&address);
        SARNIC_LOG(6) << " m_Tcpsock close ip:" << address.addressText() << " port:" << address.port();
        m_sock = nullptr;
    } else {
        SARNIC_LOG(4) << " socket not equal http tcpsock ";
    }
    delete socket;
}

}  // namespace TransCommonV3
