#include "nimbra/internal/proto/StreamBuffer.h"

#include <algorithm>
#include <cstring>

namespace nimbra {
namespace svc {

namespace {
constexpr std::size_t kHeaderSize = 10;
}

void StreamBuffer::append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    m_chunks.push_back(Chunk{std::string(static_cast<const char*>(bytes), n), TransCommonV3::RecvLoan(), n});
    m_total += n;
}

void StreamBuffer::append(std::string&& bytes) {
    // Taken before the move below, after which the size of bytes can no longer be relied on.
    const std::size_t n = bytes.size();
    if (n == 0) return;
    m_chunks.push_back(Chunk{std::move(bytes), TransCommonV3::RecvLoan(), n});
    m_total += n;
}

void StreamBuffer::append(TransCommonV3::RecvLoan&& loan) {
    const std::size_t n = loan.size();
    if (n == 0) return;
    m_chunks.push_back(Chunk{std::string(), std::move(loan), n});
    m_total += n;
}

bool StreamBuffer::_peekLengthAcross(uint32_t* length) {
    char b[4];
    if (!read(b, 4, true)) return false;
    *length = le32(b);
    return true;
}

void StreamBuffer::_dropAcross(std::size_t count) {
    count = std::min(count, m_total);
    while (count > 0) {
        const std::size_t inFirst = m_chunks.front().size - m_readPos;
        if (count < inFirst) {
            m_readPos += count;
            m_total -= count;
            return;
        }
        count -= inFirst;
        m_total -= inFirst;
        _popFront();
        m_readPos = 0;
    }
}

bool StreamBuffer::read(void* destination, std::size_t count, bool peek) {
    if (count > m_total) return false;
    char* out = static_cast<char*>(destination);
    std::size_t pos = m_readPos;
    std::size_t index = 0;
    std::size_t left = count;
    while (left > 0) {
        const Chunk& chunk = m_chunks[index];
        const std::size_t take = std::min(left, chunk.size - pos);
        std::memcpy(out, chunk.data() + pos, take);
        out += take;
        left -= take;
        pos += take;
        if (pos == chunk.size) {
            ++index;
            pos = 0;
        }
    }
    if (!peek) {
        for (std::size_t i = 0; i < index; ++i) _popFront();
        m_readPos = pos;
        m_total -= count;
    }
    return true;
}

void StreamBuffer::clear() {
    m_chunks.clear();
    m_total = 0;
    m_readPos = 0;
    TransCommonV3::RecvLoan::giveBackAll(m_held, m_heldCount);
    m_heldCount = 0;
}

void StreamBuffer::_popFront() {
    TransCommonV3::RecvLoan& loan = m_chunks.front().loan;
    if (m_holding && !loan.empty()) {
        m_held[m_heldCount++] = std::move(loan);
        if (m_heldCount == kHeldLoans) {
            TransCommonV3::RecvLoan::giveBackAll(m_held, m_heldCount);
            m_heldCount = 0;
        }
    }
    m_chunks.pop_front();
}

void StreamBuffer::giveBackHeld() {
    m_holding = false;
    TransCommonV3::RecvLoan::giveBackAll(m_held, m_heldCount);
    m_heldCount = 0;
}

StreamBuffer::Cut StreamBuffer::nextPacket(std::string& packet) {
    if (m_total < 4) return Cut::kNeedMore;
    unsigned char lengthBytes[4];
    read(lengthBytes, 4, true);
    const uint32_t length = static_cast<uint32_t>(lengthBytes[0]) | (static_cast<uint32_t>(lengthBytes[1]) << 8) |
                            (static_cast<uint32_t>(lengthBytes[2]) << 16) |
                            (static_cast<uint32_t>(lengthBytes[3]) << 24);
    if (length < kHeaderSize) return Cut::kMalformed;
    if (m_total < length) return Cut::kNeedMore;
    packet.resize(length);
    read(&packet[0], length, false);
    return Cut::kPacket;
}

}  // namespace svc
}  // namespace nimbra
