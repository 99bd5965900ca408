#include "sarnic/tcpTrans/TcpTransIf.h"

#include "common/SocketAddress.h"
#include "common/platform/Platform.h"
#include "sarnic/tcpTrans/TcpInternalEventManager.h"
#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"
#include "sarnic/tcpTrans/TcpTransEventManager.h"
#include "sarnic/tcpTrans/TcpTransMain.h"

namespace TcpTransV1 {

bool TcpTransIf::init(const TransConfig& config) {
    TcpTransMain* main = TcpTransMain::getInstance();
    // A thread left running by the last stop keeps the transport log muted (abandonThread)
    // until it has ended; the start is refused until then.
    if (!main->started() && main->threadRunning()) return false;
    TransCommonV3::init_log(config.logSink);
    if (!main->init()) return false;
    // Commands left from an earlier run must go before start(), or the new loop would find them.
    TcpInternalEventManager::getInstance()->clear();
    return main->start();
}

void TcpTransIf::unInit() {
    TcpTransMain::getInstance()->requestStop();
    SARNIC_LOG(5) << "TcpTrans uninit";
}

void TcpTransIf::joinThread() { TcpTransMain::getInstance()->join(); }
void TcpTransIf::abandonThread() {
    const bool pinned = nimbra::platform::pinThisModule();
    // Logged before init_log(nullptr), which would silence this line too. A failed pin is only
    // reported; the thread is left running either way.
    SARNIC_LOG(3) << "transport thread did not stop in time, left to end by itself, pinned:" << (pinned ? 1 : 0);
    TransCommonV3::init_log(nullptr);
}

bool TcpTransIf::threadRunning() { return TcpTransMain::getInstance()->threadRunning(); }

uint32_t TcpTransIf::connect(const char* address, uint16_t port, uint16_t prototype, uint8_t waitForKeyExchange,
                             void* extra) {
    if (address == nullptr || address[0] == '\0') return SESSION_NONE;
    // The text decides the family: an IPv6 text read as IPv4 would become the all-ones
    // broadcast address, and a text that is neither is refused here.
    const TransCommonV3::SocketAddress parsed(address, port);
    if (parsed.empty()) {
        SARNIC_LOG(3) << "ip:" << address << " is invalid! port:" << port;
        return SESSION_NONE;
    }
    const uint32_t id = TcpMutexTransactionManager::getInstance()->allocSessionId(kSessionKindConnected);
    if (id == SESSION_NONE) return SESSION_NONE;
    SARNIC_LOG(5) << "insertSessionId:" << id << " prototype:" << prototype;
    if (TransCommonV3::CallBackBase* l = TcpTransEventManager::getInstance()->listener())
        l->registerSession(id, kTransModeTcp, waitForKeyExchange, extra);
    TcpInternalEventManager::getInstance()->postConnect(id, address, port, parsed.isV4(), prototype,
                                                        waitForKeyExchange);
    return id;
}

int TcpTransIf::send(uint32_t sessionId, const char* data, uint32_t length) {
    const size_t n = TcpMutexTransactionManager::getInstance()->queueSend(sessionId, data, length);
    // Posted after the bytes are queued, since the command carries only the id and the transport
    // thread takes the data from the queue. It goes out even when n is 0, so a full queue still
    // gets a request to drain.
    TcpInternalEventManager::getInstance()->postSend(sessionId);
    return static_cast<int>(n);
}

int TcpTransIf::read(uint32_t sessionId, char* buffer, uint32_t size) {
    return static_cast<int>(TcpMutexTransactionManager::getInstance()->read(sessionId, buffer, size));
}

// Returns before the session is closed: the transport thread owns the socket and does that when it
// takes the command.
void TcpTransIf::close(uint32_t sessionId) { TcpInternalEventManager::getInstance()->postClose(sessionId); }

void TcpTransIf::setConfig(uint32_t sessionId, ConfigKey key, uint32_t value) {
    TcpInternalEventManager::getInstance()->postConfig(sessionId, key, value);
}

TransCommonV3::RecvLoan TcpTransIf::lend(uint32_t sessionId, uint32_t size) {
    return TcpMutexTransactionManager::getInstance()->lendReceived(sessionId, size);
}

bool TcpTransIf::hasData(uint32_t sessionId) { return TcpMutexTransactionManager::getInstance()->hasData(sessionId); }

void TcpTransIf::release(uint32_t sessionId) { TcpMutexTransactionManager::getInstance()->remove(sessionId); }

// Set this before the first connect(): with no listener, connect() skips registerSession(), and
// events outside mode 1 collect in the event manager's own queue.
void TcpTransIf::setListener(TransCommonV3::CallBackBase* listener) {
    TcpTransEventManager::getInstance()->setListener(listener);
}

}  // namespace TcpTransV1
