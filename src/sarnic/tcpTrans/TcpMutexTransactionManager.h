#pragma once
// The per-session byte queues between the transport thread and the readers and writers on
// other threads, and the allocation of session ids. Safe from any thread. Every operation
// takes the manager's lock, except a loan's give-back: that only queues the loan, without a
// lock, for the next operation on the receive queues to release first (or, while a session
// holds back, releases it at once). Events and commands are posted after the lock is released.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "common/ISingleton.h"
#include "common/RecvLoan.h"
#include "common/RwCircleBuffer.h"
#include "common/Sync.h"

namespace TcpTransV1 {

class TcpMutexTransactionManager : public TransCommonV3::ISingleton<TcpMutexTransactionManager>,
                                   public TransCommonV3::LoanReturn {
public:
    static constexpr size_t kInitialRing = 4096;
    static constexpr size_t kMaxRings = 10;
    // A held-back session resumes once its queue takes the refused write and this much more,
    // not only once drained: a reader that stops with loans out would otherwise keep the session
    // paused at whatever it held, below the reader's own cap, until it went on. The margin
    // spares a command to the transport thread for every loan given back.
    static constexpr size_t kResumeRoom = 64 * 1024;

    enum WriteResult {
        kWritten,
        kFull,       // try again once the reader has drained the queue
        kNeverFits,  // more than an empty queue can take
        kNoRecord,
    };

    // A new id, never 0 and not in use; from the engine listener when one is registered.
    uint32_t allocSessionId(uint8_t kind);
    void createRecord(uint32_t sessionId);
    bool hasRecord(uint32_t sessionId);
    // The engine has ended the session: its last received bytes stay readable, sends are
    // refused and what was queued for sending is dropped.
    void markEnded(uint32_t sessionId);
    // Destroys the record and its queues and releases the id.
    void remove(uint32_t sessionId);
    // Every record and id (at transport stop).
    void clear();

    // All bytes or none. A refusal marks the record as holding back: once the reader has made
    // room for them (and a little more), or drained the queue, it asks the transport thread to
    // resume.
    WriteResult writeReceived(uint32_t sessionId, const char* data, size_t length);
    // The transport thread's in-place writes: the receive queue's free span (see
    // RwCircleBufferChain::writeSpan), which the caller fills outside the lock and then makes
    // readable with commitReceived, as writeReceived would. The span stays the caller's while the
    // session is open: only the transport thread writes, and a record goes away only once the
    // transport thread has ended the session, or on its own thread. False without a record.
    bool receiveSpan(uint32_t sessionId, size_t kept, size_t wanted, char** span, size_t* room);
    WriteResult commitReceived(uint32_t sessionId, size_t length);
    // Copies out of the receive queue; 0 while any of it is lent.
    size_t read(uint32_t sessionId, char* buffer, size_t size);
    // Lends the next received bytes instead of copying them: whole packets that lie in one
    // piece, up to `size` bytes (a longer first packet whole), or, where a packet runs over the
    // end of a ring, its part up to there (the next loan begins with the rest). So a loan is
    // longer than `size` only when it holds (part of) one packet that is. Their room stays taken until the loan is
    // given back, so a reader that keeps loans holds the stream back as one that does not read would. Re-arms the data
    // event as read does. An empty loan when there is nothing to lend.
    TransCommonV3::RecvLoan lendReceived(uint32_t sessionId, size_t size);
    // LoanReturn: queued without a lock while no session holds back and the queue has room.
    void giveBack(uint32_t sessionId, uint64_t queueSerial, uint64_t seq) override;
    void giveBackMany(const Ticket* tickets, size_t count) override;
    // Re-arms the data event; false (and a log line) for a session without a record.
    bool hasData(uint32_t sessionId);

    // All bytes or none; 0 without a record or once the session has ended.
    size_t queueSend(uint32_t sessionId, const char* data, size_t length);
    size_t takeSend(uint32_t sessionId, char* buffer, size_t size);

private:
    friend class TransCommonV3::ISingleton<TcpMutexTransactionManager>;
    TcpMutexTransactionManager();

    struct Record {
        bool notified = false;  // an event 5 is out that no hasData has taken yet
        bool holding = false;   // the transport thread holds packets back for this queue
        size_t heldNeed = 0;    // the length of the write refused last, while holding
        bool ended = false;     // the engine ended the session; kept only to be read
        uint64_t serial = 0;    // tells a loan's queue from a later one of the same id
        size_t lendRest = 0;    // bytes of a packet partly lent, still to lend
        TransCommonV3::RwCircleBufferChain recv{kMaxRings, kInitialRing};
        TransCommonV3::RwCircleBufferChain send{kMaxRings, kInitialRing};
    };
    Record* _find(uint32_t sessionId);
    // Whether a holding record has room again (m_lock held); clears its holding mark when so.
    bool _takeResume(Record* r);
    // Sessions to resume, told to the transport thread when this goes: declared before the
    // lock, so once the lock is released.
    struct Resumes {
        // Each holding record once at most: more than the transport's few sessions.
        static constexpr size_t kMax = 16;
        uint32_t ids[kMax];
        size_t count = 0;
        Resumes() = default;
        Resumes(const Resumes&) = delete;
        Resumes& operator=(const Resumes&) = delete;
        ~Resumes();
        bool full() const { return count == kMax; }
    };
    // Loans given back without the lock: a bounded queue that many threads fill and the lock's
    // holders empty.
    bool _queueReturn(const Ticket& ticket);
    bool _takeReturn(Ticket* ticket);
    // Releases one loan (m_lock held); its session, when now resumable, goes into `resumes`.
    void _release(const Ticket& ticket, Resumes* resumes);
    // Releases the queued loans (m_lock held), as long as `resumes` has room.
    void _releaseQueued(Resumes* resumes);
    void _hold(Record* r, size_t need, Resumes* resumes);

    static constexpr size_t kReturnSlots = 1024;
    struct ReturnSlot {
        std::atomic<size_t> turn;  // which pass of the queue may use the slot next
        Ticket ticket;
    };
    std::array<ReturnSlot, kReturnSlots> m_returns;
    std::atomic<size_t> m_returnsIn{0};
    std::atomic<size_t> m_returnsOut{0};
    std::atomic<int> m_holdingRecords{0};  // records marked holding; changed under m_lock

    TransCommonV3::CriticalSection m_lock;
    std::map<uint32_t, std::unique_ptr<Record>> m_records;
    std::map<uint32_t, uint8_t> m_ids;
    uint32_t m_counter = 0;
    uint64_t m_serial = 0;
};

}  // namespace TcpTransV1
