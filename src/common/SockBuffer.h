#pragma once
// A TCP socket's input or output buffer: contiguous storage grown in whole blocks up to a
// maximum (the storage itself geometrically), consumed from the front, plus the pass-through byte filter every TCP
// socket carries. Not thread-safe; the socket guards its output buffer with its own lock.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace TransCommonV3 {

// Data on every TCP socket travels exactly as the layers above produce it: both directions
// leave the bytes unchanged.
class RC4Filter {
public:
    RC4Filter();
    const char* filterOut(const char* data, size_t length) {
        (void)length;
        return data;
    }
    void filterIn(char* data, size_t length) {
        (void)data;
        (void)length;
    }

private:
    uint32_t m_flags = 0;
    char* m_scratch;
};

template <size_t BlockSize, size_t MaxBlocks> class SockBlockBuffer {
public:
    static constexpr size_t kBlockSize = BlockSize;
    static constexpr size_t kMaxBlocks = MaxBlocks;

    SockBlockBuffer() = default;
    ~SockBlockBuffer() { std::free(m_data); }
    SockBlockBuffer(const SockBlockBuffer&) = delete;
    SockBlockBuffer& operator=(const SockBlockBuffer&) = delete;

    char* data() { return m_data + m_begin; }
    size_t size() const { return m_end - m_begin; }
    bool empty() const { return m_end == m_begin; }
    size_t blocks() const { return m_blocks; }
    size_t capacity() const { return m_blocks * BlockSize; }
    // Room for more data, counting the consumed front that tail() reclaims.
    size_t freeSpace() const { return capacity() - size(); }
    // Where freeSpace() bytes may be written.
    char* tail() {
        compact();
        return m_data + m_end;
    }
    bool atMaxBlocks() const { return m_blocks >= MaxBlocks; }
    // Whether `n` more bytes fit without growing past the maximum.
    bool canTake(size_t n) const { return (size() + n + BlockSize - 1) / BlockSize <= MaxBlocks; }

    // Grows the buffer by `blocks` blocks; false beyond the maximum or without memory. The
    // storage behind them grows geometrically (up to the maximum), so that a buffer grown step by
    // step to megabytes is not copied once per step; blocks() and capacity() count only the
    // blocks grown, and every limit applies to them as before.
    bool grow(size_t blocks) {
        if (blocks == 0) return true;
        if (m_blocks + blocks > MaxBlocks) return false;
        const size_t wanted = m_blocks + blocks;
        if (wanted > m_storageBlocks) {
            size_t storage = m_storageBlocks * 2;
            if (storage < wanted) storage = wanted;
            if (storage > MaxBlocks) storage = MaxBlocks;
            char* p = static_cast<char*>(std::realloc(m_data, storage * BlockSize));
            if (p == nullptr && storage > wanted) {
                storage = wanted;
                p = static_cast<char*>(std::realloc(m_data, storage * BlockSize));
            }
            if (p == nullptr) return false;
            m_data = p;
            m_storageBlocks = storage;
            ++m_storageMoves;
        }
        m_blocks = wanted;
        return true;
    }
    // How often the storage has been reallocated since construction.
    size_t storageMoves() const { return m_storageMoves; }
    // Counts `n` bytes written at tail() as data.
    void commit(size_t n) { m_end += n; }

    bool append(const char* bytes, size_t n) {
        if (n == 0) return true;
        if (capacity() - m_end < n) compact();
        if (capacity() - m_end < n) {
            const size_t need = m_end + n - capacity();
            if (!grow((need + BlockSize - 1) / BlockSize)) return false;
        }
        std::memcpy(m_data + m_end, bytes, n);
        m_end += n;
        return true;
    }
    // Drops `n` bytes from the front; an emptied buffer gives its storage back.
    void erase(size_t n) {
        if (n >= size()) {
            release();
            return;
        }
        m_begin += n;
    }
    void release() {
        std::free(m_data);
        m_data = nullptr;
        m_blocks = 0;
        m_storageBlocks = 0;
        m_begin = m_end = 0;
    }

private:
    void compact() {
        if (m_begin == 0) return;
        std::memmove(m_data, m_data + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }

    char* m_data = nullptr;
    size_t m_blocks = 0;         // blocks grown: what capacity() and the limits count
    size_t m_storageBlocks = 0;  // blocks allocated, at least m_blocks
    size_t m_storageMoves = 0;
    size_t m_begin = 0;
    size_t m_end = 0;
};

template <typename Buffer, typename Filter> class SockBuffer : public Buffer {
public:
    Filter& filter() { return m_filter; }

private:
    Filter m_filter;
};

// 8 KiB blocks, at most 1024 of them (8 MiB).
using TcpSockBuffer = SockBuffer<SockBlockBuffer<8192, 1024>, RC4Filter>;

}  // namespace TransCommonV3
