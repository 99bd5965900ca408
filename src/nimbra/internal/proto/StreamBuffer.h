#pragma once
// Reassembles the AP link's TCP byte stream into packets. Each received piece is kept as one
// chunk record (in a ring of reused records) until its bytes are read out. Owned by the AP link
// and used on the SDK thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/RecvLoan.h"
#include "nimbra/internal/proto/SlotRing.h"

namespace nimbra {
namespace svc {

class StreamBuffer {
public:
    enum class Cut {
        kNeedMore,   // no whole packet held yet
        kPacket,     // one packet taken out
        kMalformed,  // a packet length below the 10-byte header: the stream is broken
    };

    StreamBuffer() = default;
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    // Keeps a copy of the n bytes as the last chunk; n = 0 does nothing.
    void append(const void* bytes, std::size_t n);
    // Takes the bytes over as the last chunk, without copying them.
    void append(std::string&& bytes);
    // Takes a loan of received bytes as the last chunk, without copying them; the loan is given
    // back once its last byte has been read out or dropped (or by clear).
    void append(TransCommonV3::RecvLoan&& loan);
    // Copies count bytes from the front; without peek they are then dropped. A count above
    // total() copies nothing and returns false.
    bool read(void* destination, std::size_t count, bool peek);
    std::size_t total() const { return m_total; }
    // Drops every chunk; loans held back by holdLoans are given back (and later ones still held).
    void clear();

    // From here on, loans whose bytes are all read out are held back and given back together,
    // kHeldLoans at a time, instead of one by one, until giveBackHeld.
    void holdLoans() { m_holding = true; }
    // Gives back the loans held so far and stops holding them.
    void giveBackHeld();
    // Loans held back at most before they are given back together.
    static constexpr std::size_t kHeldLoans = 8;
    std::size_t heldLoans() const { return m_heldCount; }

    // Takes the next whole packet (header included) out into packet. A malformed length leaves
    // the bytes in place; the owner closes the connection.
    Cut nextPacket(std::string& packet);
    // The next packet's length when the first 4 bytes are held (0 otherwise).
    bool peekLength(uint32_t* length) {
        // Per packet on the receive path: the bytes mostly lie in the first chunk.
        if (!m_chunks.empty() && m_chunks.front().size - m_readPos >= 4) {
            *length = le32(m_chunks.front().data() + m_readPos);
            return true;
        }
        return _peekLengthAcross(length);
    }
    // The first count bytes when they lie in one chunk, else null; they stay valid until the
    // buffer is next changed.
    const char* front(std::size_t count) const {
        if (m_chunks.empty() || count > m_chunks.front().size - m_readPos) return nullptr;
        return m_chunks.front().data() + m_readPos;
    }
    // Drops count bytes from the front (at most total()).
    void drop(std::size_t count) {
        if (!m_chunks.empty() && count < m_chunks.front().size - m_readPos) {
            m_readPos += count;
            m_total -= count;
            return;
        }
        _dropAcross(count);
    }
    static uint32_t le32(const char* p) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
        return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
               (static_cast<uint32_t>(b[3]) << 24);
    }

private:
    struct Chunk {
        std::string text;
        TransCommonV3::RecvLoan loan;  // when set, the bytes are here and text is empty
        std::size_t size = 0;
        const char* data() const { return loan.empty() ? text.data() : loan.data(); }
    };

    bool _peekLengthAcross(uint32_t* length);
    void _dropAcross(std::size_t count);
    // Drops the first chunk, holding its loan back while holding.
    void _popFront();

    std::size_t m_total = 0;
    std::size_t m_readPos = 0;  // inside the first chunk
    SlotRing<Chunk> m_chunks;
    bool m_holding = false;
    std::size_t m_heldCount = 0;
    TransCommonV3::RecvLoan m_held[kHeldLoans];
};

}  // namespace svc
}  // namespace nimbra
