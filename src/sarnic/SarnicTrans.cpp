#include "sarnic/SarnicTrans.h"

#include "common/TransLog.h"
#include "sarnic/SarnicTransManager.h"
#include "sarnic/SarnicTransWaitEvent.h"

namespace SarnicTrans {

using TcpTransV1::TcpTransIf;

SarnicTrans::SarnicTrans() : m_wait(SarnicTransManager::getInstance()->registerInterface(this)) {}

SarnicTrans::~SarnicTrans() { SarnicTransManager::getInstance()->unregisterInterface(this); }

std::vector<ListenResult> SarnicTrans::listen(const std::string& host, uint16_t port, uint16_t, uint32_t, uint16_t) {
    SARNIC_LOG(3) << "listen is not supported, ip:" << host << " port:" << port;
    return {};
}

std::vector<ListenResult> SarnicTrans::listen(uint32_t ipv4, uint16_t port, uint16_t protocol, uint16_t prototype) {
    return listen(nimbra::platform::ipv4Text(ipv4), port, protocol, 0, prototype);
}

uint32_t SarnicTrans::connect(const char* ip, uint16_t port, uint16_t protocol, uint16_t transMode, uint8_t flag) {
    // All three must share the bit. Running mode 2 with protocol 3 gives 2 & 3 & 2 = 2 and
    // connects; protocol 1 gives 0 and is refused.
    if ((SarnicTransManager::getInstance()->runningMode() & protocol & kModeTcp) == 0) return 0;
    return TcpTransIf::connect(ip, port, transMode, flag, this);
}

bool SarnicTrans::_runningTcpSession(uint32_t sessionId) {
    SessionInfo info;
    SarnicTransManager* m = SarnicTransManager::getInstance();
    // The table entry alone is not enough: unInit forgets just one interface's sessions, so
    // another's entries can outlast the engine.
    return m->sessionInfo(sessionId, &info) && info.mode == kModeTcp && (m->runningMode() & kModeTcp) != 0;
}

bool SarnicTrans::setConfig(uint32_t sessionId, ConfigKey key, uint32_t value) {
    if (!_runningTcpSession(sessionId)) return false;
    TcpTransIf::setConfig(sessionId, key, value);
    return true;
}

int32_t SarnicTrans::send(uint32_t sessionId, const char* data, uint32_t length) {
    if (!_runningTcpSession(sessionId)) return -1;
    return TcpTransIf::send(sessionId, data, length);
}

int32_t SarnicTrans::recv(uint32_t sessionId, char* buffer, uint32_t size) {
    if (!_runningTcpSession(sessionId)) return -1;
    return TcpTransIf::read(sessionId, buffer, size);
}

TransCommonV3::RecvLoan SarnicTrans::lend(uint32_t sessionId, uint32_t size) {
    if (!_runningTcpSession(sessionId)) return {};
    return TcpTransIf::lend(sessionId, size);
}

void SarnicTrans::close(uint32_t sessionId) {
    SessionInfo info;
    SarnicTransManager* m = SarnicTransManager::getInstance();
    if (m->sessionInfo(sessionId, &info) && info.mode == kModeTcp) TcpTransIf::close(sessionId);
    // Erasing the entry silences the session: waitEvent skips its queued events, and the router
    // finds no queue for later ones.
    m->eraseSessionInfo(sessionId, true);
}

int SarnicTrans::blockedWaiters() const { return m_wait->blockedWaiters(); }

void SarnicTrans::wakeWaiter() { m_wait->signal(); }

bool SarnicTrans::waitEvent(SarnicEvent* event, uint32_t timeoutMs) {
    SarnicTransManager* m = SarnicTransManager::getInstance();
    uint32_t wait = timeoutMs;
    // Bounded: each round takes one queued event or waits once.
    for (int round = 0; round < 1024; ++round) {
        if (!m_wait->wait(event, wait)) return false;
        wait = 0;
        SessionInfo info;
        // A session closed by its user, or already ended, is not reported any more: events that
        // were queued before that are dropped here.
        if (!m->sessionInfo(event->sessionId, &info)) continue;
        switch (event->code) {
            case kEventTransTimeout:
            case kEventClosed:
                if (TcpTransIf::hasData(event->sessionId)) {
                    // What arrived before the end is read first; the end comes after it.
                    m_wait->pushFront(*event);
                    event->code = kEventDataReady;
                    return true;
                }
                m->eraseSessionInfo(event->sessionId, false);
                TcpTransIf::release(event->sessionId);
                return true;
            case kEventConnectFailed:
                m->eraseSessionInfo(event->sessionId, false);
                TcpTransIf::release(event->sessionId);
                return true;
            case kEventDataReady:
                if (!TcpTransIf::hasData(event->sessionId)) {
                    event->code = kEventNone;
                    return false;
                }
                return true;
            default: return true;
        }
    }
    return false;
}

}  // namespace SarnicTrans
