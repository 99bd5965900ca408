#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"

#include "common/TransLog.h"
#include "sarnic/tcpTrans/TcpInternalEventManager.h"
#include "sarnic/tcpTrans/TcpTransDefs.h"
#include "sarnic/tcpTrans/TcpTransEventManager.h"

namespace TcpTransV1 {

using TransCommonV3::ScopedLock;

namespace {
void postDataReady(uint32_t sessionId) {
    TransEvent e;
    e.code = kEventDataReady;
    e.sessionId = sessionId;
    TcpTransEventManager::getInstance()->post(e);
}
}  // namespace

TcpMutexTransactionManager::Record* TcpMutexTransactionManager::_find(uint32_t sessionId) {
    auto it = m_records.find(sessionId);
    return it == m_records.end() ? nullptr : it->second.get();
}

uint32_t TcpMutexTransactionManager::allocSessionId(uint8_t kind) {
    TransCommonV3::CallBackBase* listener = TcpTransEventManager::getInstance()->listener();
    ScopedLock lock(m_lock);
    // Bounded: the id space cannot be full of live sessions.
    for (int tries = 0; tries < 1000000; ++tries) {
        const uint32_t id = listener != nullptr ? listener->nextSessionId() : ++m_counter;
        if (id == SESSION_NONE || m_ids.count(id) != 0) continue;
        m_ids[id] = kind;
        return id;
    }
    return SESSION_NONE;
}

void TcpMutexTransactionManager::createRecord(uint32_t sessionId) {
    ScopedLock lock(m_lock);
    if (m_records.count(sessionId) == 0) m_records[sessionId] = std::make_unique<Record>();
}

bool TcpMutexTransactionManager::hasRecord(uint32_t sessionId) {
    ScopedLock lock(m_lock);
    return _find(sessionId) != nullptr;
}

void TcpMutexTransactionManager::remove(uint32_t sessionId) {
    std::unique_ptr<Record> gone;  // freed outside the lock
    ScopedLock lock(m_lock);
    auto it = m_records.find(sessionId);
    if (it != m_records.end()) {
        gone = std::move(it->second);
        m_records.erase(it);
    }
    m_ids.erase(sessionId);
}

void TcpMutexTransactionManager::markEnded(uint32_t sessionId) {
    ScopedLock lock(m_lock);
    Record* r = _find(sessionId);
    if (r == nullptr) return;
    r->ended = true;
    r->send.clear();
}

void TcpMutexTransactionManager::clear() {
    ScopedLock lock(m_lock);
    m_records.clear();
    m_ids.clear();
}

TcpMutexTransactionManager::WriteResult TcpMutexTransactionManager::writeReceived(uint32_t sessionId,
                                                                                  const char* data, size_t length) {
    bool notify = false;
    {
        ScopedLock lock(m_lock);
        Record* r = _find(sessionId);
        if (r == nullptr) return kNoRecord;
        if (length == 0) return kWritten;
        if (!r->recv.canEverHold(length)) return kNeverFits;
        const bool wasEmpty = r->recv.empty();
        if (r->recv.write(data, length) != length) {
            // An empty chain takes whatever it can ever hold; a refusal of a queue that
            // held nothing would leave a held packet that no drain resumes.
            if (wasEmpty) return kNeverFits;
            r->holding = true;
            return kFull;
        }
        if (wasEmpty && !r->notified) {
            r->notified = true;
            notify = true;
        }
    }
    if (notify) postDataReady(sessionId);
    return kWritten;
}

bool TcpMutexTransactionManager::receiveSpan(uint32_t sessionId, size_t kept, size_t wanted, char** span,
                                             size_t* room) {
    ScopedLock lock(m_lock);
    Record* r = _find(sessionId);
    *span = nullptr;
    *room = 0;
    if (r == nullptr) return false;
    *span = r->recv.writeSpan(kept, wanted, room);
    return *span != nullptr;
}

TcpMutexTransactionManager::WriteResult TcpMutexTransactionManager::commitReceived(uint32_t sessionId,
                                                                                   size_t length) {
    bool notify = false;
    {
        ScopedLock lock(m_lock);
        Record* r = _find(sessionId);
        if (r == nullptr) return kNoRecord;
        if (length == 0) return kWritten;
        const bool wasEmpty = r->recv.empty();
        if (!r->recv.commit(length)) return kNeverFits;
        if (wasEmpty && !r->notified) {
            r->notified = true;
            notify = true;
        }
    }
    if (notify) postDataReady(sessionId);
    return kWritten;
}

size_t TcpMutexTransactionManager::read(uint32_t sessionId, char* buffer, size_t size) {
    size_t n = 0;
    bool notify = false;
    bool resume = false;
    {
        ScopedLock lock(m_lock);
        Record* r = _find(sessionId);
        if (r == nullptr) return 0;
        // A chain hands out one ring at a time; keep reading while there is room.
        while (n < size) {
            const size_t got = r->recv.read(buffer + n, size - n);
            if (got == 0) break;
            n += got;
        }
        const bool empty = r->recv.empty();
        if (!empty && !r->notified && TcpTransEventManager::getInstance()->mode() == 0) {
            r->notified = true;
            notify = true;
        }
        if (empty && r->holding) {
            r->holding = false;
            resume = true;
        }
    }
    if (notify) postDataReady(sessionId);
    if (resume) TcpInternalEventManager::getInstance()->postResumeRecv(sessionId);
    return n;
}

bool TcpMutexTransactionManager::hasData(uint32_t sessionId) {
    ScopedLock lock(m_lock);
    Record* r = _find(sessionId);
    if (r == nullptr) {
        SARNIC_LOG(5) << "can't find session:" << sessionId;
        return false;
    }
    r->notified = false;
    return !r->recv.empty();
}

size_t TcpMutexTransactionManager::queueSend(uint32_t sessionId, const char* data, size_t length) {
    ScopedLock lock(m_lock);
    Record* r = _find(sessionId);
    // An ended session has no connection left to carry the bytes: refused, not dropped silently.
    if (r == nullptr || r->ended) return 0;
    return r->send.write(data, length);
}

size_t TcpMutexTransactionManager::takeSend(uint32_t sessionId, char* buffer, size_t size) {
    ScopedLock lock(m_lock);
    Record* r = _find(sessionId);
    if (r == nullptr) return 0;
    size_t n = 0;
    while (n < size) {
        const size_t got = r->send.read(buffer + n, size - n);
        if (got == 0) break;
        n += got;
    }
    return n;
}

}  // namespace TcpTransV1
