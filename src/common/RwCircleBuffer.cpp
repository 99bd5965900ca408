#include "common/RwCircleBuffer.h"

#include <algorithm>
#include <cstring>

#include "common/TransLog.h"

namespace TransCommonV3 {

// A ring of c bytes holds c - 1. Capacity 0 becomes 1, which holds nothing but keeps the modulo
// steps defined.
RwCircleBuffer::RwCircleBuffer(size_t capacity)
    : m_storage(new char[capacity == 0 ? 1 : capacity]),
      m_data(m_storage.get()),
      m_capacity(capacity == 0 ? 1 : capacity) {}

RwCircleBuffer::~RwCircleBuffer() = default;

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
    if (m_lend != m_read) return 0;
    n = std::min(n, readable());
    char* out = static_cast<char*>(dst);
    const size_t first = std::min(n, m_capacity - m_read);
    std::memcpy(out, m_data + m_read, first);
    std::memcpy(out + first, m_data, n - first);
    m_read = (m_read + n) % m_capacity;
    // Nothing is lent at this point, so the lend position moves along; left behind, it would offer
    // the freed bytes again.
    m_lend = m_read;
    return n;
}

// With capacity 16, m_lend 12 and m_write 3 the span is 4 bytes; lending them wraps m_lend to 0,
// and the next span holds the other 3.
const char* RwCircleBuffer::lendSpan(size_t* n) const {
    *n = m_write >= m_lend ? m_write - m_lend : m_capacity - m_lend;
    return m_data + m_lend;
}

bool RwCircleBuffer::lend(size_t n) {
    size_t span = 0;
    lendSpan(&span);
    if (n > span) return false;
    m_lend = (m_lend + n) % m_capacity;
    return true;
}

bool RwCircleBuffer::release(size_t n) {
    if (n > lent()) return false;
    m_read = (m_read + n) % m_capacity;
    return true;
}

size_t RwCircleBuffer::peekLendable(size_t offset, void* dst, size_t n) const {
    const size_t have = lendable();
    if (offset >= have) return 0;
    n = std::min(n, have - offset);
    char* out = static_cast<char*>(dst);
    for (size_t i = 0; i < n; ++i) out[i] = m_data[(m_lend + offset + i) % m_capacity];
    return n;
}

// With capacity 16, m_read 4 and m_write 10 the span is 6 bytes; committing them all wraps m_write
// to 0, and the next span is 3, up to the byte kept free before m_read.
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

// A ring with nothing readable has nothing lent either, so no reader sees its bytes move. The two
// ranges may overlap, hence memmove.
void RwCircleBuffer::rewindEmpty(size_t kept) {
    if (readable() != 0 || m_write == 0 || kept >= m_capacity) return;
    std::memmove(m_data, m_data + m_write, std::min(kept, m_capacity - m_write));
    m_read = m_write = m_lend = 0;
}

RwCircleBufferChain::RwCircleBufferChain(size_t maxBuffers, size_t initialCapacity)
    : m_buffers(maxBuffers, nullptr), m_capacity(initialCapacity) {}

RwCircleBufferChain::~RwCircleBufferChain() {
    for (RwCircleBuffer* b : m_buffers) delete b;
}

size_t RwCircleBufferChain::_nextCapacity(size_t n) const {
    return std::min(kMaxCapacity, n < 2 * m_capacity ? 2 * m_capacity : 2 * n);
}

bool RwCircleBufferChain::_canGrowFor(size_t n) const {
    // A ring that could not take the bytes either is not made: an empty ring in the chain would
    // make the queue look as if it held data that no reader ever drains.
    return m_writeIndex + 1 < m_buffers.size() && m_capacity < kMaxCapacity && _nextCapacity(n) > n;
}

bool RwCircleBufferChain::canTake(size_t n) const {
    if (m_buffers.empty()) return false;
    if (!m_created) return n < m_capacity || _canGrowFor(n);
    return m_buffers[m_writeIndex]->room(n) || _canGrowFor(n);
}

size_t RwCircleBufferChain::write(const void* bytes, size_t n) {
    if (m_buffers.empty()) return 0;
    if (!m_created) {
        m_buffers[0] = new RwCircleBuffer(m_capacity);
        m_created = true;
    }
    if (!m_buffers[m_writeIndex]->room(n)) {
        const size_t next = _nextCapacity(n);
        if (!_canGrowFor(n)) {
            SARNIC_LOG(3) << "circle buffer full, size:" << n << " capacity:" << m_capacity;
            return 0;
        }
        m_capacity = next;
        ++m_writeIndex;
        m_buffers[m_writeIndex] = new RwCircleBuffer(m_capacity);
    }
    return m_buffers[m_writeIndex]->write(bytes, n);
}

void RwCircleBufferChain::_dropDrained() {
    // A drained ring holds no lent byte, so no loan entry points at it.
    size_t dropped = 0;
    while (dropped < m_writeIndex && m_buffers[dropped]->readable() == 0) {
        delete m_buffers[dropped];
        m_buffers[dropped] = nullptr;
        ++dropped;
    }
    if (dropped == 0) return;
    // Move the rings still in use to the front: their slots were the chain's only limit on
    // growing again.
    const size_t live = m_writeIndex - dropped + 1;
    // Slots are filled in ascending order because the ranges can overlap. With four rings and the
    // first two drained, slots 2 and 3 move to 0 and 1, and m_writeIndex goes from 3 to 1.
    for (size_t i = 0; i < live; ++i) {
        m_buffers[i] = m_buffers[dropped + i];
        m_buffers[dropped + i] = nullptr;
    }
    m_writeIndex = live - 1;
    m_lendIndex = m_lendIndex > dropped ? m_lendIndex - dropped : 0;
}

// Copies from the oldest ring only, so a result shorter than n does not mean the chain is empty;
// the next call goes on with the following ring.
size_t RwCircleBufferChain::read(void* dst, size_t n) {
    if (!m_created || !m_loans.empty()) return 0;
    _dropDrained();
    m_lendIndex = 0;
    return m_buffers[0]->read(dst, n);
}

const char* RwCircleBufferChain::lendSpan(size_t* n) {
    *n = 0;
    if (!m_created) return nullptr;
    _dropDrained();
    while (m_buffers[m_lendIndex]->lendable() == 0 && m_lendIndex < m_writeIndex) ++m_lendIndex;
    const char* span = m_buffers[m_lendIndex]->lendSpan(n);
    return *n != 0 ? span : nullptr;
}

bool RwCircleBufferChain::lend(size_t n, Loan* loan) {
    size_t span = 0;
    const char* data = lendSpan(&span);
    if (n == 0 || n > span) return false;
    RwCircleBuffer* ring = m_buffers[m_lendIndex];
    ring->lend(n);
    loan->storage = ring->storage();
    loan->data = data;
    loan->size = n;
    loan->seq = m_nextSeq++;
    m_loans.push_back(LoanEntry{loan->seq, ring, n, false});
    return true;
}

bool RwCircleBufferChain::peekLendable(size_t offset, void* dst, size_t n) const {
    if (!m_created) return n == 0;
    char* out = static_cast<char*>(dst);
    for (size_t i = m_lendIndex; i <= m_writeIndex && n != 0; ++i) {
        const size_t have = m_buffers[i]->lendable();
        if (offset >= have) {
            // The offset runs across rings: with 5 and 10 lendable bytes, offset 7 skips the first
            // ring and starts at offset 2 in the second.
            offset -= have;
            continue;
        }
        const size_t got = m_buffers[i]->peekLendable(offset, out, n);
        out += got;
        n -= got;
        offset = 0;
    }
    return n == 0;
}

bool RwCircleBufferChain::release(uint64_t seq) {
    // With loans 1, 2 and 3 out, giving back 2 only marks it; giving back 1 then frees the room of
    // both.
    auto it = std::find_if(m_loans.begin(), m_loans.end(), [seq](const LoanEntry& e) { return e.seq == seq; });
    if (it == m_loans.end() || it->back) return false;
    it->back = true;
    // Room is freed in the order lent: a later loan given back first waits for the earlier.
    while (!m_loans.empty() && m_loans.front().back) {
        m_loans.front().ring->release(m_loans.front().size);
        m_loans.pop_front();
    }
    _dropDrained();
    return true;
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

// Counts in the newest ring, so no write() may come between writeSpan and commit: it could fill
// the same bytes or add a ring.
bool RwCircleBufferChain::commit(size_t n) {
    if (!m_created) return n == 0;
    return m_buffers[m_writeIndex]->commit(n);
}

void RwCircleBufferChain::clear() {
    // Loans still out keep their rings' memory alive by themselves.
    for (RwCircleBuffer*& b : m_buffers) {
        delete b;
        b = nullptr;
    }
    // m_nextSeq runs on, so a loan from before the clear that comes back late matches no new
    // entry. m_capacity keeps its grown size as well.
    m_loans.clear();
    m_lendIndex = m_writeIndex = 0;
    m_created = false;
}

bool RwCircleBufferChain::empty() const {
    if (!m_created) return true;
    for (size_t i = m_lendIndex; i <= m_writeIndex; ++i)
        if (m_buffers[i]->lendable() != 0) return false;
    return true;
}

bool RwCircleBufferChain::drained() const {
    if (!m_created) return true;
    for (size_t i = 0; i <= m_writeIndex; ++i)
        if (m_buffers[i]->readable() != 0) return false;
    return true;
}

}  // namespace TransCommonV3
