#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"

#include <cstring>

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

TcpMutexTransactionManager::TcpMutexTransactionManager() {
    for (size_t i = 0; i < kReturnSlots; ++i) m_returns[i].turn.store(i, std::memory_order_relaxed);
}

bool TcpMutexTransactionManager::_takeResume(Record* r) {
    if (!r->holding) return false;
    if (!r->recv.drained() && !r->recv.canTake(r->heldNeed + kResumeRoom)) return false;
    r->holding = false;
    r->heldNeed = 0;
    m_holdingRecords.fetch_sub(1);
    return true;
}

TcpMutexTransactionManager::Resumes::~Resumes() {
    for (size_t i = 0; i < count; ++i) TcpInternalEventManager::getInstance()->postResumeRecv(ids[i]);
}

// A slot is free for the pass whose position equals its turn, and holds a ticket for the reader
// whose position + 1 equals it.
bool TcpMutexTransactionManager::_queueReturn(const Ticket& ticket) {
    size_t pos = m_returnsIn.load(std::memory_order_relaxed);
    for (;;) {
        ReturnSlot& slot = m_returns[pos % kReturnSlots];
        const size_t turn = slot.turn.load(std::memory_order_acquire);
        if (turn == pos) {
            if (m_returnsIn.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                slot.ticket = ticket;
                slot.turn.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (turn < pos) {
            return false;  // full
        } else {
            pos = m_returnsIn.load(std::memory_order_relaxed);
        }
    }
}

bool TcpMutexTransactionManager::_takeReturn(Ticket* ticket) {
    // Only under m_lock: one reader at a time.
    const size_t pos = m_returnsOut.load(std::memory_order_relaxed);
    ReturnSlot& slot = m_returns[pos % kReturnSlots];
    if (slot.turn.load(std::memory_order_acquire) != pos + 1) return false;
    *ticket = slot.ticket;
    m_returnsOut.store(pos + 1, std::memory_order_relaxed);
    slot.turn.store(pos + kReturnSlots, std::memory_order_release);
    return true;
}

void TcpMutexTransactionManager::_release(const Ticket& t, Resumes* resumes) {
    Record* r = _find(t.sessionId);
    if (r == nullptr || r->serial != t.queueSerial || !r->recv.release(t.seq)) return;
    // A resume clears the record's mark: each holding record is counted at most once.
    if (_takeResume(r)) resumes->ids[resumes->count++] = t.sessionId;
}

void TcpMutexTransactionManager::_releaseQueued(Resumes* resumes) {
    Ticket t;
    while (!resumes->full() && _takeReturn(&t)) _release(t, resumes);
}

void TcpMutexTransactionManager::_hold(Record* r, size_t need, Resumes* resumes) {
    // Read-modify-writes on one count are ordered: a giver's that comes after this one sees the
    // mark and releases its loan itself; one that comes before it published its queued loan to
    // this thread, which releases it here. Otherwise that loan would wait for the next operation.
    m_holdingRecords.fetch_add(r->holding ? 0 : 1, std::memory_order_acq_rel);
    r->holding = true;
    r->heldNeed = need;
    _releaseQueued(resumes);
}

// The caller must hold m_lock, and the pointer is good only while it does: remove or clear on
// another thread frees the record.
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
        // Passes over the reserved value, which the counter reaches when it wraps, and ids still
        // in use. Checking and reserving under one lock keeps two callers from getting the same
        // id.
        if (id == SESSION_NONE || m_ids.count(id) != 0) continue;
        m_ids[id] = kind;
        return id;
    }
    return SESSION_NONE;
}

void TcpMutexTransactionManager::createRecord(uint32_t sessionId) {
    ScopedLock lock(m_lock);
    // An existing record stays as it is, with its queued bytes and its serial.
    if (m_records.count(sessionId) != 0) return;
    auto record = std::make_unique<Record>();
    // If id 7 is removed and created again, its serial goes from, say, 3 to 8, and giveBack
    // ignores a loan that still carries 3.
    record->serial = ++m_serial;
    m_records[sessionId] = std::move(record);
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
        if (it->second->holding) m_holdingRecords.fetch_sub(1);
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
    m_holdingRecords.store(0);
    m_ids.clear();
}

TcpMutexTransactionManager::WriteResult TcpMutexTransactionManager::writeReceived(uint32_t sessionId, const char* data,
                                                                                  size_t length) {
    bool notify = false;
    {
        Resumes resumes;  // posted once the lock is released
        ScopedLock lock(m_lock);
        _releaseQueued(&resumes);
        Record* r = _find(sessionId);
        if (r == nullptr) return kNoRecord;
        if (length == 0) return kWritten;
        if (!r->recv.canEverHold(length)) return kNeverFits;
        const bool wasEmpty = r->recv.empty();
        if (r->recv.write(data, length) != length) {
            // An empty chain takes whatever it can ever hold; a refusal of a queue that
            // held nothing (lent bytes count as held) would leave a held packet that no drain
            // resumes.
            if (r->recv.drained()) return kNeverFits;
            _hold(r, length, &resumes);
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
    Resumes resumes;
    ScopedLock lock(m_lock);
    _releaseQueued(&resumes);
    Record* r = _find(sessionId);
    *span = nullptr;
    *room = 0;
    if (r == nullptr) return false;
    *span = r->recv.writeSpan(kept, wanted, room);
    return *span != nullptr;
}

TcpMutexTransactionManager::WriteResult TcpMutexTransactionManager::commitReceived(uint32_t sessionId, size_t length) {
    bool notify = false;
    {
        Resumes resumes;
        ScopedLock lock(m_lock);
        _releaseQueued(&resumes);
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
        Resumes resumes;
        ScopedLock lock(m_lock);
        _releaseQueued(&resumes);
        Record* r = _find(sessionId);
        if (r == nullptr) return 0;
        r->lendRest = 0;  // a reader reads or lends, not both
        // A chain hands out one ring at a time; keep reading while there is room.
        while (n < size) {
            const size_t got = r->recv.read(buffer + n, size - n);
            if (got == 0) break;
            n += got;
        }
        if (!r->recv.empty() && !r->notified && TcpTransEventManager::getInstance()->mode() == 0) {
            r->notified = true;
            notify = true;
        }
        resume = _takeResume(r);
    }
    if (notify) postDataReady(sessionId);
    if (resume) TcpInternalEventManager::getInstance()->postResumeRecv(sessionId);
    return n;
}

namespace {
uint32_t le32(const unsigned char* p) {
    // Little-endian: bytes 2C 01 00 00 give 44 + 256 = 300. The casts come before the shifts
    // because a byte would otherwise be promoted to signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// How much of the piece (the next n lendable bytes that lie in one piece) to lend: the whole
// packets that end within `size`, at least the first; of a packet that runs on past the piece,
// the part in it. *rest carries what is left of a packet whose start was lent before.
size_t packetsWithin(const TransCommonV3::RwCircleBufferChain& queue, const char* data, size_t n, size_t size,
                     size_t* rest) {
    size_t pos = 0;
    if (*rest != 0) {
        // With 150 bytes still owed and a piece of 100, the whole piece is lent and 50 stay owed.
        // With 30 owed, the walk over whole packets starts at offset 30.
        if (*rest >= n) {
            *rest -= n;
            return n;
        }
        pos = *rest;
        *rest = 0;
    }
    // For size 200 and packets of 80, 100 and 90 in one piece, pos goes to 80, then 180, and the
    // third is left because 90 exceeds the remaining 20. For size 50 the first packet is still
    // lent whole, giving 80.
    while (pos < n && pos < size) {
        unsigned char header[4];
        if (n - pos >= 4)
            std::memcpy(header, data + pos, 4);
        else if (!queue.peekLendable(pos, header, 4))  // the length runs over the ring's end
            break;
        // The length includes its own four bytes, since adding it to pos leads to the next header.
        const size_t length = le32(header);
        // Lengths were checked when the packets were cut; this only guards the walk.
        if (length < 4) break;
        if (pos != 0 && length > size - pos) break;
        if (length > n - pos) {
            // A packet that crosses the piece's end is split only when it comes first: 500 bytes
            // in a piece of 300 lend 300 and leave 200 in *rest. After other packets it waits for
            // the next loan.
            if (pos != 0) break;
            *rest = length - n;
            return n;
        }
        pos += length;
    }
    // pos is still 0 when the first header is incomplete or its length is below 4; the bytes are
    // then lent without regard to packets.
    return pos != 0 ? pos : std::min(n, size);
}
}  // namespace

TransCommonV3::RecvLoan TcpMutexTransactionManager::lendReceived(uint32_t sessionId, size_t size) {
    TransCommonV3::RwCircleBufferChain::Loan loan;
    bool notify = false;
    uint64_t serial = 0;
    {
        Resumes resumes;
        ScopedLock lock(m_lock);
        _releaseQueued(&resumes);
        Record* r = _find(sessionId);
        if (r == nullptr || size == 0) return {};
        size_t n = 0;
        const char* span = r->recv.lendSpan(&n);
        if (span == nullptr || !r->recv.lend(packetsWithin(r->recv, span, n, size, &r->lendRest), &loan)) return {};
        serial = r->serial;
        if (!r->recv.empty() && !r->notified && TcpTransEventManager::getInstance()->mode() == 0) {
            r->notified = true;
            notify = true;
        }
    }
    if (notify) postDataReady(sessionId);
    return TransCommonV3::RecvLoan(std::move(loan.storage), loan.data, loan.size, this, sessionId, serial, loan.seq);
}

void TcpMutexTransactionManager::giveBack(uint32_t sessionId, uint64_t queueSerial, uint64_t seq) {
    const Ticket ticket{sessionId, queueSerial, seq};
    giveBackMany(&ticket, 1);
}

void TcpMutexTransactionManager::giveBackMany(const Ticket* tickets, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (_queueReturn(tickets[i])) continue;
        // The queue is full: this one and the queued ones under the lock.
        Resumes resumes;
        ScopedLock lock(m_lock);
        _release(tickets[i], &resumes);
        _releaseQueued(&resumes);
    }
    // A session holding back waits for room: it must not wait for the next operation (see
    // _hold for why the count is read with a read-modify-write).
    if (m_holdingRecords.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    Resumes resumes;
    ScopedLock lock(m_lock);
    _releaseQueued(&resumes);
}

bool TcpMutexTransactionManager::hasData(uint32_t sessionId) {
    Resumes resumes;
    ScopedLock lock(m_lock);
    _releaseQueued(&resumes);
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
    // May deliver less than size; 0 means that nothing was queued, the record is gone or size was
    // 0.
    while (n < size) {
        const size_t got = r->send.read(buffer + n, size - n);
        if (got == 0) break;
        n += got;
    }
    return n;
}

}  // namespace TcpTransV1
