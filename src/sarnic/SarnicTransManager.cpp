#include "sarnic/SarnicTransManager.h"

#include <vector>

#include "common/Clock.h"
#include "common/DnsAnalysisThread.h"
#include "common/TransLog.h"
#include "common/platform/Platform.h"
#include "sarnic/SarnicTrans.h"
#include "sarnic/SarnicTransWaitEvent.h"
#include "sarnic/talvoTrans/TalvoReportManager.h"

namespace SarnicTrans {

using TransCommonV3::ScopedLock;

bool globalInit(const SarnicConfig& config) { return SarnicTransManager::getInstance()->init(config); }
SarnicTransIf* createSarnicTrans() { return new SarnicTrans(); }
void globalUnInit(uint16_t mode, SarnicTransIf* iface) { SarnicTransManager::getInstance()->unInit(mode, iface); }

bool SarnicTransManager::init(const SarnicConfig& config) {
    ScopedLock lock(m_initLock);
    const uint16_t wanted = config.transMode;
    // Entered when a wanted bit is not running yet. With wanted 3 and m_mode 2 it is entered
    // again, and the inner test keeps TCP from starting twice.
    if ((m_mode & wanted) != wanted || wanted == 0) {
        if (!m_networkStarted) {
            if (!nimbra::platform::networkStartup()) return false;
            // Set only on success, so a failed startup is tried again by the next init; unInit
            // leaves it set.
            m_networkStarted = true;
        }
        if ((wanted & kModeTcp) != 0 && (m_mode & kModeTcp) == 0) {
            // The listener is in place before the thread can produce anything.
            TcpTransV1::TcpTransIf::setListener(&m_callback);
            if (TcpTransV1::TcpTransIf::init(config)) m_mode |= kModeTcp;
        }
    }
    if (m_mode != 0) TalvoTrans::TalvoReportManager::getInstance()->setPaused(false);
    SARNIC_LOG(5) << "sarnic init mode:" << m_mode << " useOpenssl:" << 0 << " socketArchitecture:" << 1
                  << " ver:" << kSarnicVersion;
    // One wanted engine is enough: wanted 3 with m_mode 2 gives true, wanted 1 gives false.
    return (m_mode & wanted) != 0;
}

uint16_t SarnicTransManager::runningMode() {
    ScopedLock lock(m_initLock);
    return m_mode;
}

void SarnicTransManager::unInit(uint16_t mode, SarnicTransIf* iface) {
    const uint64_t start = nimbra::steadyMillis();
    // Held to the end, so init and runningMode, which connect and send ask, can block until the
    // stop is over.
    ScopedLock lock(m_initLock);
    const bool tcpWasRunning = (m_mode & kModeTcp) != 0;
    // Clears just the given bits: from m_mode 2, mode 2 leaves 0 and stops TCP, while mode 1
    // leaves 2 and the engine runs on.
    m_mode = static_cast<uint16_t>(m_mode & ~mode);
    const bool tcpExited = tcpWasRunning && (m_mode & kModeTcp) == 0;
    if (tcpExited) TcpTransV1::TcpTransIf::unInit();
    if (m_mode == 0) TalvoTrans::TalvoReportManager::getInstance()->setPaused(true);
    delSessionInfo(iface);
    {
        ScopedLock waitLock(m_waitLock);
        auto it = m_waitEvents.find(iface);
        if (it != m_waitEvents.end()) it->second->clear();
        // Other interfaces keep their queued events; a woken wait takes the next one or returns
        // false if there is none.
        for (auto& kv : m_waitEvents) kv.second->signal();
    }
    SARNIC_LOG(5) << "uninit ms:" << start << " exit TransMode:" << mode << " remain TransMode:" << m_mode;
    if (m_mode == 0) _joinReportResolver();
    if (!tcpExited) return;
    // The 200 ms count from before the init lock was taken, so waiting for that lock and joining
    // the resolver use them up too: after 150 ms there, about 50 remain.
    while (TcpTransV1::TcpTransIf::threadRunning() && nimbra::steadyMillis() - start <= kUninitWaitMs)
        nimbra::platform::sleepMillis(2);
    // A thread that ended is joined at once; one still running (stuck in a host's log sink,
    // say) is not waited for under the init lock, and is left to end by itself.
    const bool overran = TcpTransV1::TcpTransIf::threadRunning();
    if (!overran) TcpTransV1::TcpTransIf::joinThread();
    SARNIC_LOG(5) << "sarnic uninit cost time ms:" << (nimbra::steadyMillis() - start);
    // Uses the answer read earlier, so either join or abandon runs, never both, even if the thread
    // ends in between.
    if (overran) TcpTransV1::TcpTransIf::abandonThread();
}

void SarnicTransManager::_joinReportResolver() {
    // Paused, the report sender is no longer registered, so its resolution thread ends within
    // one pass; join it so that no thread outlives the transport. Bounded: a resolution that
    // hangs is left to end by itself and is joined by the next registration.
    const uint64_t start = nimbra::steadyMillis();
    bool joined = false;
    while (!(joined = TransCommonV3::DnsAnalysisThread::getInstance()->joinIfIdle()) &&
           nimbra::steadyMillis() - start <= kUninitWaitMs)
        nimbra::platform::sleepMillis(2);
    if (joined) return;
    // It runs this library's code again once the resolver returns, perhaps after the host's last
    // deinit and an unload: keep the library loaded for it.
    const bool pinned = nimbra::platform::pinThisModule();
    SARNIC_LOG(3) << "report resolver did not stop in time, left to end by itself, pinned:" << (pinned ? 1 : 0);
}

std::shared_ptr<SarnicTransWaitEvent> SarnicTransManager::registerInterface(SarnicTransIf* iface) {
    auto wait = std::make_shared<SarnicTransWaitEvent>();
    ScopedLock lock(m_waitLock);
    m_waitEvents[iface] = wait;
    return wait;
}

void SarnicTransManager::unregisterInterface(SarnicTransIf* iface) {
    // The ids are copied so that the session lock is free while the engine closes them; event
    // delivery needs that lock.
    std::vector<uint32_t> ids;
    {
        ScopedLock lock(m_sessionLock);
        for (const auto& kv : m_sessions)
            if (kv.second.iface == iface) ids.push_back(kv.first);
    }
    for (uint32_t id : ids) TcpTransV1::TcpTransIf::close(id);
    delSessionInfo(iface);
    // Declared before the lock, hence destroyed after it: if this is the last reference, the queue
    // is freed with the lock released.
    std::shared_ptr<SarnicTransWaitEvent> gone;
    ScopedLock lock(m_waitLock);
    auto it = m_waitEvents.find(iface);
    if (it == m_waitEvents.end()) return;
    gone = it->second;
    m_waitEvents.erase(it);
    gone->setClosed(true);
}

void SarnicTransManager::insertSessionInfo(uint32_t sessionId, uint16_t mode, SarnicTransIf* iface, uint8_t flag) {
    ScopedLock lock(m_sessionLock);
    // A duplicate id keeps its first entry, with its owner and creation time.
    if (m_sessions.count(sessionId) != 0) {
        SARNIC_LOG(4) << "sessionId:" << sessionId << " is exist";
        return;
    }
    SessionInfo info;
    info.createdMs = nimbra::steadyMillis();
    info.iface = iface;
    info.mode = mode;
    info.flag = flag;
    m_sessions[sessionId] = info;
    SARNIC_LOG(5) << "insert sessionId:" << sessionId << " transMode:" << mode << " size:" << m_sessions.size();
}

// An id that is not in the table is no error; isUserClose only goes to the log.
void SarnicTransManager::eraseSessionInfo(uint32_t sessionId, bool isUserClose) {
    ScopedLock lock(m_sessionLock);
    m_sessions.erase(sessionId);
    SARNIC_LOG(5) << "erase sessionId:" << sessionId << " isUserClose:" << (isUserClose ? 1 : 0)
                  << " size:" << m_sessions.size();
}

// Only forgets the sessions. The engine does not close them here, which is why unregisterInterface
// does so first.
void SarnicTransManager::delSessionInfo(SarnicTransIf* iface) {
    ScopedLock lock(m_sessionLock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second.iface == iface)
            it = m_sessions.erase(it);
        else
            ++it;
    }
    SARNIC_LOG(5) << "del session info  size:" << m_sessions.size();
}

bool SarnicTransManager::sessionInfo(uint32_t sessionId, SessionInfo* out) {
    ScopedLock lock(m_sessionLock);
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) return false;
    // Copied out so that the caller can read it without the lock; a null `out` just asks whether
    // the session exists.
    if (out != nullptr) *out = it->second;
    return true;
}

std::shared_ptr<SarnicTransWaitEvent> SarnicTransManager::getSarnicTransWaitEventSp(uint32_t sessionId) {
    SarnicTransIf* iface;
    {
        ScopedLock lock(m_sessionLock);
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end()) {
            SARNIC_LOG(5) << "get SarnicTrans is NULL, sessionId:" << sessionId;
            return nullptr;
        }
        iface = it->second.iface;
    }
    // The interface may have been unregistered since the first lock was released. Its pointer
    // serves only as a key and is not dereferenced, so that case ends in null.
    ScopedLock lock(m_waitLock);
    auto it = m_waitEvents.find(iface);
    return it == m_waitEvents.end() ? nullptr : it->second;
}

}  // namespace SarnicTrans
