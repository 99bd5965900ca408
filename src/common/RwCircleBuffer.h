#pragma once
// Byte rings for the transport's cross-thread queue. One ring is not thread-safe by itself;
// the queue that uses it holds its own lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace TransCommonV3 {

// One byte always stays free, so read position = write position means empty. Bytes may be lent
// out (lend) instead of read: they keep their room until released, in the order lent.
class RwCircleBuffer {
public:
    explicit RwCircleBuffer(size_t capacity);
    ~RwCircleBuffer();
    RwCircleBuffer(const RwCircleBuffer&) = delete;
    RwCircleBuffer& operator=(const RwCircleBuffer&) = delete;

    // True when strictly more than n bytes are free.
    bool room(size_t n) const { return freeBytes() > n; }
    // All n bytes or nothing; returns n or 0.
    size_t write(const void* bytes, size_t n);
    // Every byte not yet read or released, lent ones included: what takes room.
    size_t readable() const { return m_write >= m_read ? m_write - m_read : m_capacity - m_read + m_write; }
    // Bytes neither read nor lent.
    size_t lendable() const { return m_write >= m_lend ? m_write - m_lend : m_capacity - m_lend + m_write; }
    // Copies and frees up to n bytes; 0 while any byte is lent (the order would break).
    size_t read(void* dst, size_t n);
    // The lendable bytes that follow each other without wrapping.
    const char* lendSpan(size_t* n) const;
    // Lends the first n bytes of lendSpan; false (and nothing lent) beyond it.
    bool lend(size_t n);
    // Frees the first n lent bytes; false (and nothing freed) beyond the lent ones.
    bool release(size_t n);
    // Copies up to n lendable bytes from `offset` among them on, across the ring's end.
    size_t peekLendable(size_t offset, void* dst, size_t n) const;
    // The memory itself, for a loan to keep alive.
    const std::shared_ptr<char[]>& storage() const { return m_storage; }
    size_t capacity() const { return m_capacity; }
    // The free bytes that follow the written ones without wrapping: a writer may fill them in
    // place and then commit() what it wants the reader to see. Only the writer calls these.
    char* writeSpan(size_t* room);
    // Counts n bytes filled at writeSpan() as written; false (and nothing counted) beyond it.
    bool commit(size_t n);
    // With nothing to read, moves the first `kept` bytes of the span to the ring's start, so
    // that the span is as long as it can be.
    void rewindEmpty(size_t kept);

private:
    size_t freeBytes() const { return m_capacity - readable(); }
    size_t lent() const { return m_lend >= m_read ? m_lend - m_read : m_capacity - m_read + m_lend; }

    std::shared_ptr<char[]> m_storage;
    char* m_data;
    size_t m_write = 0;
    size_t m_read = 0;  // the oldest byte still taking room
    size_t m_lend = 0;  // the first byte neither read nor lent; from m_read to here: lent
    size_t m_capacity;
};

// A chain of rings that grows by doubling up to 4 MiB and at most `maxBuffers` rings; a ring
// is dropped once drained and a later one exists, and the slots of dropped rings are reused,
// so that a drained chain takes again whatever a fresh one takes.
// The reader either reads (copies) or lends: a loan leaves its bytes in place, taking their
// room, until it is released; loans may be released in any order, their room is freed in the
// order lent. Reading is refused while anything is lent.
class RwCircleBufferChain {
public:
    static constexpr size_t kMaxCapacity = 0x400000;

    struct Loan {
        std::shared_ptr<char[]> storage;  // keeps the bytes alive beyond the chain
        const char* data = nullptr;
        size_t size = 0;
        uint64_t seq = 0;  // what release takes
    };

    RwCircleBufferChain(size_t maxBuffers, size_t initialCapacity);
    ~RwCircleBufferChain();
    RwCircleBufferChain(const RwCircleBufferChain&) = delete;
    RwCircleBufferChain& operator=(const RwCircleBufferChain&) = delete;

    // All n bytes or nothing. A write no ring could take leaves the chain as it was.
    size_t write(const void* bytes, size_t n);
    size_t read(void* dst, size_t n);
    // The next bytes neither read nor lent that lie in one piece (up to their ring's end);
    // nullptr (n 0) when there are none.
    const char* lendSpan(size_t* n);
    // Lends the first n bytes of lendSpan; false (and nothing lent) beyond it or for n 0.
    bool lend(size_t n, Loan* loan);
    // Copies n lendable bytes from `offset` among them on, across ring ends; false (nothing
    // copied) when fewer are there.
    bool peekLendable(size_t offset, void* dst, size_t n) const;
    // Gives a loan's room back; an unknown seq (or one released before) changes nothing.
    bool release(uint64_t seq);
    size_t loansOut() const { return m_loans.size(); }
    // Whether write(n bytes) would take them now (in the newest ring, or in the ring it would add).
    bool canTake(size_t n) const;
    // Nothing to read or lend (lent bytes may still take room).
    bool empty() const;
    // Nothing held at all, lent bytes included.
    bool drained() const;
    // Whether an empty chain would take n bytes in one write (a ring keeps one byte free).
    bool canEverHold(size_t n) const { return !m_buffers.empty() && n < kMaxCapacity; }
    // Drops every ring and its bytes.
    void clear();
    size_t currentCapacity() const { return m_capacity; }
    // The newest ring's in-place span (see RwCircleBuffer::writeSpan); the chain does not grow
    // for it. `kept` bytes at its start are the writer's own, not yet committed: when the ring
    // has nothing to read and the span is shorter than `wanted`, they are moved to the ring's
    // start first. nullptr (room 0) for a chain without rings.
    char* writeSpan(size_t kept, size_t wanted, size_t* room);
    bool commit(size_t n);
    size_t buffersInUse() const { return m_created ? m_writeIndex + 1 : 0; }

private:
    struct LoanEntry {
        uint64_t seq;
        RwCircleBuffer* ring;
        size_t size;
        bool back;
    };
    // Drops drained rings ahead of the newest; the rest move to the front.
    void _dropDrained();
    // The size of the ring a write of n bytes would add, and whether it may be added.
    size_t _nextCapacity(size_t n) const;
    bool _canGrowFor(size_t n) const;

    std::vector<RwCircleBuffer*> m_buffers;
    size_t m_capacity;
    // The oldest ring is always the first: drained rings ahead of the newest are dropped.
    size_t m_lendIndex = 0;  // the ring the next bytes to read or lend lie in
    size_t m_writeIndex = 0;
    bool m_created = false;
    std::deque<LoanEntry> m_loans;  // in the order lent
    uint64_t m_nextSeq = 1;
};

}  // namespace TransCommonV3
