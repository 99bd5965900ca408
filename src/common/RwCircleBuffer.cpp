#include "common/RwCircleBuffer.h"

#include <algorithm>
#include <cstring>

#include "common/TransLog.h"

namespace TransCommonV3 {

RwCircleBuffer::RwCircleBuffer(size_t capacity) : m_data(new char[capacity == 0 ? 1 : capacity]), m_capacity(capacity == 0 ? 1 : capacity) {}

RwCircleBuffer::~RwCircleBuffer() { delete[] m_data; }

size_t RwCircleBuffer::write(const void* bytes, size_t n) {
    if (n == 0 || !room(n)) return 0;
    const char* src = static_cast<const char*>(bytes);
    const size_t first = std::min(n, m_capacity - m_write);
    std::memcpy(m_data + m_write, src, first);
    std::memcpy(m_data, src + first, n - first);
    m_write = (m_write + n) % m_capacity;
    return n;
}

size_t RwCircleBuffer::read(void* dst, size_t n) {
    n = std::min(n, readable());
    char* out = static_cast<char*>(dst);
    const size_t first = std::min(n, m_capacity - m_read);
    std::memcpy(out, m_data + m_read, first);
    std::memcpy(out + first, m_data, n - first);
    m_read = (m_read + n) % m_capacity;
    return n;
}

char* RwCircleBuffer::writeSpan(size_t* room) {
    // One byte stays free: the span ends one before the read position, or at the ring's end
    // (one before it when the reader is at the start).
    if (m_write >= m_read)
        *room = m_capacity - m_write - (m_read == 0 ? 1 : 0);
    else
        *room = m_read - m_write - 1;
    return m_data + m_write;
}

bool RwCircleBuffer::commit(size_t n) {
    size_t room = 0;
    writeSpan(&room);
    if (n > room) return false;
    m_write = (m_write + n) % m_capacity;
    return true;
}

void RwCircleBuffer::rewindEmpty(size_t kept) {
    if (readable() != 0 || m_write == 0 || kept >= m_capacity) return;
    std::memmove(m_data, m_data + m_write, std::min(kept, m_capacity - m_write));
    m_read = m_write = 0;
}

RwCircleBufferChain::RwCircleBufferChain(size_t maxBuffers, size_t initialCapacity)
    : m_buffers(maxBuffers, nullptr), m_capacity(initialCapacity) {}

RwCircleBufferChain::~RwCircleBufferChain() {
    for (RwCircleBuffer* b : m_buffers) delete b;
}

size_t RwCircleBufferChain::write(const void* bytes, size_t n) {
    if (m_buffers.empty()) return 0;
    if (!m_created) {
        m_buffers[0] = new RwCircleBuffer(m_capacity);
        m_created = true;
    }
    if (!m_buffers[m_writeIndex]->room(n)) {
        const size_t next = std::min(kMaxCapacity, n < 2 * m_capacity ? 2 * m_capacity : 2 * n);
        // A ring that could not take the bytes either is not made: an empty ring in the chain
        // would make the queue look as if it held data that no reader ever drains.
        if (m_writeIndex + 1 >= m_buffers.size() || m_capacity >= kMaxCapacity || next <= n) {
            SARNIC_LOG(3) << "circle buffer full, size:" << n << " capacity:" << m_capacity;
            return 0;
        }
        m_capacity = next;
        ++m_writeIndex;
        m_buffers[m_writeIndex] = new RwCircleBuffer(m_capacity);
    }
    return m_buffers[m_writeIndex]->write(bytes, n);
}

size_t RwCircleBufferChain::read(void* dst, size_t n) {
    if (!m_created) return 0;
    if (m_buffers[m_readIndex]->readable() == 0 && m_readIndex < m_writeIndex) {
        delete m_buffers[m_readIndex];
        m_buffers[m_readIndex] = nullptr;
        ++m_readIndex;
        // Move the rings still in use to the front: their slots were the chain's only limit
        // on growing again.
        const size_t live = m_writeIndex - m_readIndex + 1;
        for (size_t i = 0; i < live; ++i) {
            m_buffers[i] = m_buffers[m_readIndex + i];
            m_buffers[m_readIndex + i] = nullptr;
        }
        m_readIndex = 0;
        m_writeIndex = live - 1;
    }
    return m_buffers[m_readIndex]->read(dst, n);
}

char* RwCircleBufferChain::writeSpan(size_t kept, size_t wanted, size_t* room) {
    *room = 0;
    if (m_buffers.empty()) return nullptr;
    if (!m_created) {
        m_buffers[0] = new RwCircleBuffer(m_capacity);
        m_created = true;
    }
    RwCircleBuffer* ring = m_buffers[m_writeIndex];
    char* span = ring->writeSpan(room);
    if (*room < wanted && ring->readable() == 0) {
        ring->rewindEmpty(kept);
        span = ring->writeSpan(room);
    }
    return span;
}

bool RwCircleBufferChain::commit(size_t n) {
    if (!m_created) return n == 0;
    return m_buffers[m_writeIndex]->commit(n);
}

void RwCircleBufferChain::clear() {
    for (RwCircleBuffer*& b : m_buffers) {
        delete b;
        b = nullptr;
    }
    m_readIndex = m_writeIndex = 0;
    m_created = false;
}

bool RwCircleBufferChain::empty() const {
    if (!m_created) return true;
    return m_readIndex == m_writeIndex && m_buffers[m_readIndex]->readable() == 0;
}

}  // namespace TransCommonV3
