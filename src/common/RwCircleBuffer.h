#pragma once
// Byte rings for the transport's cross-thread queue. One ring is not thread-safe by itself;
// the queue that uses it holds its own lock.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TransCommonV3 {

// One byte always stays free, so read position = write position means empty.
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
    size_t readable() const { return m_write >= m_read ? m_write - m_read : m_capacity - m_read + m_write; }
    size_t read(void* dst, size_t n);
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

    char* m_data;
    size_t m_write = 0;
    size_t m_read = 0;
    size_t m_capacity;
};

// A chain of rings that grows by doubling up to 4 MiB and at most `maxBuffers` rings; the
// reader drops a drained ring once a later one exists, and the slots of dropped rings are
// reused, so that a drained chain takes again whatever a fresh one takes.
class RwCircleBufferChain {
public:
    static constexpr size_t kMaxCapacity = 0x400000;

    RwCircleBufferChain(size_t maxBuffers, size_t initialCapacity);
    ~RwCircleBufferChain();
    RwCircleBufferChain(const RwCircleBufferChain&) = delete;
    RwCircleBufferChain& operator=(const RwCircleBufferChain&) = delete;

    // All n bytes or nothing. A write no ring could take leaves the chain as it was.
    size_t write(const void* bytes, size_t n);
    size_t read(void* dst, size_t n);
    bool empty() const;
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
    size_t buffersInUse() const { return m_created ? m_writeIndex - m_readIndex + 1 : 0; }

private:
    std::vector<RwCircleBuffer*> m_buffers;
    size_t m_capacity;
    size_t m_readIndex = 0;
    size_t m_writeIndex = 0;
    bool m_created = false;
};

}  // namespace TransCommonV3
