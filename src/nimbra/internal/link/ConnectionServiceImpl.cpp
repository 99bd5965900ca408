#include "nimbra/internal/link/ConnectionServiceImpl.h"

#include <algorithm>
#include <atomic>

#include "common/Clock.h"
#include "common/SocketBase.h"
#include "common/platform/Platform.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/TransportLogSink.h"
#include "nimbra/internal/link/Liveness.h"
#include "sarnic/SarnicTransIf.h"
#include "sarnic/tcpTrans/TcpProtoAdapter.h"

namespace nimbra {

namespace {

constexpr const char* kDefaultTag = "SVC-ConnectionService";

// Not owned: the service must outlive its use through this pointer. The release store pairs with
// the acquire load, so a thread that sees the pointer also sees the object as built before the
// store.
std::atomic<ConnectionService*> g_service{nullptr};

// The transport ends a silent connection on its own clock; the heartbeat is paced for the
// liveness time-out, so the two must be the same.
static_assert(TcpTransV1::svc::TcpProtoAdapterImpl::kDefaultTransTimeout == kLivenessMs,
              "the transport's transfer time-out is the AP link's liveness time-out");

// Why the transport closed a session, from the socket's close reason and error.
DisconnectReason closeReasonOf(const SarnicTrans::SarnicEvent& event) {
    const bool reset = event.error != 0 && event.error == static_cast<uint32_t>(platform::connectionResetError());
    switch (event.closeReason) {
        case TransCommonV3::kClosePeerClosed: return DisconnectReason::kPeerClosed;
        case TransCommonV3::kCloseFramingError: return DisconnectReason::kFramingError;
        case TransCommonV3::kCloseReadFailed: return reset ? DisconnectReason::kReset : DisconnectReason::kReadFailed;
        case TransCommonV3::kCloseSendFailed: return reset ? DisconnectReason::kReset : DisconnectReason::kSendFailed;
        default: return DisconnectReason::kUnknown;
    }
}

}  // namespace

const char* disconnectReasonText(DisconnectReason reason) {
    switch (reason) {
        case DisconnectReason::kUnknown: return "unknown";
        case DisconnectReason::kTransferTimeout: return "transfer time-out";
        case DisconnectReason::kPeerClosed: return "closed by the peer";
        case DisconnectReason::kReset: return "reset by the peer";
        case DisconnectReason::kReadFailed: return "read failed";
        case DisconnectReason::kSendFailed: return "send failed";
        case DisconnectReason::kFramingError: return "framing error";
        case DisconnectReason::kUnreadableMessage: return "unreadable message";
        case DisconnectReason::kReconnect: return "reconnect";
    }
    return "unknown";
}

ConnectionService* connectionService() { return g_service.load(std::memory_order_acquire); }
void setConnectionService(ConnectionService* service) { g_service.store(service, std::memory_order_release); }

ConnectionServiceImpl::ConnectionServiceImpl(uint32_t type) : m_type(type) {
    if (type == 1) m_adapter = std::make_shared<svc::ConnectionServiceImplAdatper>();
}

ConnectionServiceImpl::~ConnectionServiceImpl() {
    // Calls _stop rather than stop, whose thread check throws off the SDK thread; an exception
    // leaving a destructor would end the process.
    if (m_thread != nullptr || m_transport != nullptr) _stop();
}

void ConnectionServiceImpl::_checkThread() {
    if (m_adapter)
        m_adapter->checkWorkingThread();
    else
        NIMBRA_CHECK_SDK_THREAD();
}

const char* ConnectionServiceImpl::_tag() const { return m_adapter ? m_adapter->name() : kDefaultTag; }

void ConnectionServiceImpl::start(ConnectionCallback* callback) {
    _checkThread();
    log::Record(_tag(), "start").msg(std::string(_tag()) + " start:").info();
    if (m_thread != nullptr) {
        // A second start would leave the first thread without its owner.
        log::Record(_tag(), "start").msg("already started").warning();
        return;
    }
    SarnicTrans::SarnicConfig config;
    config.logSink = &log::transportSink;
    config.transMode = m_adapter ? m_adapter->transMode() : SarnicTrans::kModeTcp;
    SarnicTrans::globalInit(config);
    m_callback = callback;
    if (m_transport == nullptr) m_transport = SarnicTrans::createSarnicTrans();
    // Callback, transport and flag are set before the thread exists: _run reads them at once, and
    // with the flag still 0 it would return without waiting for an event.
    m_running.store(1);
    m_thread = std::make_unique<std::thread>([this] { _run(); });
}

void ConnectionServiceImpl::stop() {
    _checkThread();
    _stop();
}

void ConnectionServiceImpl::_stop() {
    const uint64_t begin = steadyMillis();
    // _run notices the flag only at its next loop test, so the join below also waits out a
    // callback still in progress.
    m_running.store(0);
    SarnicTrans::globalUnInit(m_adapter ? m_adapter->transMode() : SarnicTrans::kModeTcp, m_transport);
    if (m_thread != nullptr) {
        m_thread->join();
        m_thread.reset();
    }
    // Only after the join: until then _run may still be inside waitEvent or lend on this object.
    delete m_transport;
    m_transport = nullptr;
    m_callback = nullptr;
    log::Record(_tag(), "stop").msg(std::string("stop cost:") + std::to_string(steadyMillis() - begin)).info();
}

uint64_t ConnectionServiceImpl::connect(const EndPoint& endpoint) {
    _checkThread();
    const uint32_t protocol =
        m_adapter ? m_adapter->protocolFor(endpoint) : (endpoint.type == EndPoint::kTypeTcp ? 2 : 0);
    if (protocol == 0 || m_transport == nullptr) return 0;
    const uint32_t transMode = m_adapter ? m_adapter->transferModeFor(endpoint) : 1;
    const uint8_t waitForKeyExchange = m_type == 1 ? 1 : 0;
    const uint32_t connId = m_transport->connect(endpoint.ip.c_str(), endpoint.port, static_cast<uint16_t>(protocol),
                                                 static_cast<uint16_t>(transMode), waitForKeyExchange);
    log::Record(_tag(), "connect")
        .msg("connect")
        .msg("ip: ")
        .msg(endpoint.ip)
        .msg(", port: ")
        .msg(endpoint.port)
        .msg(", type: ")
        .msg(endpoint.type)
        .msg(", prototypeL:")
        .msg(protocol)
        .msg(", transMode: ")
        .msg(transMode)
        .msg(", connId: ")
        .msg(connId)
        .msg(", sarnicTrans: ")
        .msg(log::pointerText(m_transport))
        .info();
    return connId;
}

void ConnectionServiceImpl::close(uint64_t connId) {
    if (m_transport != nullptr) m_transport->close(static_cast<uint32_t>(connId));
}

bool ConnectionServiceImpl::send(uint64_t connId, const char* data, uint32_t length) {
    // A missing transport is folded into the negative result, so it is logged and refused like an
    // unknown connection.
    const int32_t n = m_transport != nullptr ? m_transport->send(static_cast<uint32_t>(connId), data, length) : -1;
    if (n == 0) {
        log::Record(_tag(), "send").msg("The send buffer is full.").error();
        return false;
    }
    if (n < 0) {
        log::Record(_tag(), "send").msg("The connId is not exist.").error();
        return false;
    }
    m_sendTotalLen.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    m_sendTotalCount.fetch_add(1, std::memory_order_relaxed);
    m_lastSendTs.store(now(), std::memory_order_relaxed);
    return true;
}

void ConnectionServiceImpl::_transLog() {
    // Paced on the steady clock; the stamps it prints are wall time.
    const uint64_t t = steadyMillis();
    if (t <= m_lastLogTs + kLogIntervalMs) return;
    const uint64_t sendLen = m_sendTotalLen.load(std::memory_order_relaxed);
    if (sendLen != 0 || m_recvTotalLen != 0) {
        log::Record(_tag(), "transLog")
            .msg("transLog")
            .msg("sendTotalLen: ")
            .msg(sendLen)
            .msg(", sendTotalCount: ")
            .msg(m_sendTotalCount.load(std::memory_order_relaxed))
            .msg(", lastSendTs: ")
            .msg(m_lastSendTs.load(std::memory_order_relaxed))
            .msg(", recvTotalLen: ")
            .msg(m_recvTotalLen)
            .msg(", recvTotalCount: ")
            .msg(m_recvTotalCount)
            .msg(", lastRecvTs: ")
            .msg(m_lastRecvTs)
            .info();
    }
    m_lastLogTs = t;
}

void ConnectionServiceImpl::_wakeForClock(void* self) {
    static_cast<ConnectionServiceImpl*>(self)->m_transport->wakeWaiter();
}

uint32_t ConnectionServiceImpl::_msUntilTransLog() const {
    const uint64_t due = m_lastLogTs + kLogIntervalMs + 1, t = steadyMillis();
    return due > t ? static_cast<uint32_t>(std::min<uint64_t>(due - t, kLogIntervalMs + 1)) : 0;
}

void ConnectionServiceImpl::_run() {
    SarnicTrans::SarnicEvent event;
    // A test that moves the clock wakes the thread to look at its statistics line again.
    clock::addAdvanceHook(&ConnectionServiceImpl::_wakeForClock, this);
    while (m_running.load() == 1) {
        _transLog();
        // Asleep until an event, stop (the transport's uninit wakes every wait) or the next
        // statistics line.
        const uint32_t waitMs = _msUntilTransLog();
        if (!m_transport->waitEvent(&event, waitMs == 0 ? 1 : waitMs)) continue;
        const uint64_t id = event.sessionId;
        switch (event.code) {
            case SarnicTrans::kEventConnected:
                log::Record(_tag(), "_run")
                    .msg("Connected success, connId: ")
                    .msg(id)
                    .msg(", ip: ")
                    .msg(log::ipv4Text(event.peerIp))
                    .msg(", port: ")
                    .msg(event.peerPort)
                    .msg(", transMode: ")
                    .msg(event.mode)
                    .info();
                if (m_callback != nullptr) m_callback->onConnected(id);
                break;
            case SarnicTrans::kEventConnectFailed:
                log::Record(_tag(), "_run").msg("Connected timeout, connId: ").msg(id).info();
                if (m_callback != nullptr) m_callback->onConnectFailed(id);
                break;
            case SarnicTrans::kEventTransTimeout:
                log::Record(_tag(), "_run")
                    .msg("Trans timeout and need disconnect session,")
                    .msg(" sessionId: ")
                    .msg(id)
                    .info();
                if (m_callback != nullptr) m_callback->onDisconnected(id, DisconnectReason::kTransferTimeout);
                break;
            case SarnicTrans::kEventClosed:
                log::Record(_tag(), "_run").msg("Recv close event, connId: ").msg(id).info();
                if (m_callback != nullptr) m_callback->onDisconnected(id, closeReasonOf(event));
                break;
            case SarnicTrans::kEventDataReady: {
                // Lent, not copied: the receiver reads the bytes where the transport put them.
                TransCommonV3::RecvLoan loan = m_transport->lend(event.sessionId, kRecvBufferSize);
                if (loan.empty()) break;
                m_recvTotalLen += loan.size();
                ++m_recvTotalCount;
                m_lastRecvTs = now();
                if (m_callback != nullptr) m_callback->onRecvLoan(id, std::move(loan));
                break;
            }
            default: break;
        }
    }
    clock::removeAdvanceHook(&ConnectionServiceImpl::_wakeForClock, this);
    log::Record(_tag(), "_run").msg("exit sarnic thread uninit ms:").msg(steadyMillis()).info();
}

}  // namespace nimbra
