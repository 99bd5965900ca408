#pragma once
// Growable contiguous byte buffer made of whole blocks of the allocator's block size. Owns its
// storage; not thread-safe (one owner at a time). Used for building packets and inside the TCP
// socket buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace TransCommonV3 {

template <std::size_t BlockSize> struct default_block_allocator_malloc_free {
    enum : std::size_t { requested_size = BlockSize };
    static char* ordered_malloc(std::size_t blocks) { return static_cast<char*>(std::malloc(blocks * BlockSize)); }
    static void ordered_free(char* block) { std::free(block); }
};

template <typename Allocator, std::size_t MaxBlocks> class BlockBuffer {
public:
    static constexpr std::size_t kBlockSize = Allocator::requested_size;
    static constexpr std::size_t kMaxBlocks = MaxBlocks;
    static constexpr std::size_t kMaxBytes = kBlockSize * MaxBlocks;

    BlockBuffer() = default;
    ~BlockBuffer() {
        if (m_data) Allocator::ordered_free(m_data);
    }
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t blocks() const { return m_blocks; }
    std::size_t capacity() const { return m_blocks * kBlockSize; }
    bool empty() const { return m_size == 0; }

    // Makes room for n more bytes. Grows to at least twice the current block count (within
    // MaxBlocks), so that filling the buffer copies it a logarithmic number of times.
    bool reserve(std::size_t n) {
        const std::size_t freeBytes = capacity() - m_size;
        if (n <= freeBytes) return true;
        if (n > kMaxBytes - m_size) return false;
        const std::size_t needed = m_blocks + (n - freeBytes + kBlockSize - 1) / kBlockSize;
        std::size_t target = m_blocks * 2;
        if (target > kMaxBlocks) target = kMaxBlocks;
        if (target < needed) target = needed;
        char* storage = Allocator::ordered_malloc(target);
        if (!storage) return false;
        if (m_size) std::memcpy(storage, m_data, m_size);
        if (m_data) Allocator::ordered_free(m_data);
        m_data = storage;
        m_blocks = target;
        return true;
    }

    bool append(const void* bytes, std::size_t n) {
        if (n == 0) return true;
        if (!reserve(n)) return false;
        std::memcpy(m_data + m_size, bytes, n);
        m_size += n;
        return true;
    }

    bool replace_uint16(std::size_t pos, uint16_t value) {
        char bytes[2] = {static_cast<char>(value), static_cast<char>(value >> 8)};
        return replace(pos, bytes, sizeof bytes);
    }
    bool replace_uint32(std::size_t pos, uint32_t value) {
        char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 24)};
        return replace(pos, bytes, sizeof bytes);
    }

    // New bytes are zero.
    bool resize(std::size_t n) {
        if (n <= m_size) {
            m_size = n;
            return true;
        }
        if (!reserve(n - m_size)) return false;
        std::memset(m_data + m_size, 0, n - m_size);
        m_size = n;
        return true;
    }

    // Removes n bytes at pos (a receive buffer drops what it has handled from its front).
    void erase(std::size_t pos, std::size_t n) {
        if (pos >= m_size) return;
        if (n > m_size - pos) n = m_size - pos;
        std::memmove(m_data + pos, m_data + pos + n, m_size - pos - n);
        m_size -= n;
    }

    void clear() { m_size = 0; }

private:
    bool replace(std::size_t pos, const char* bytes, std::size_t n) {
        if (pos <= m_size && n <= m_size - pos) {
            std::memcpy(m_data + pos, bytes, n);
            return true;
        }
        if (!resize(pos)) return false;
        return append(bytes, n);
    }

    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_blocks = 0;
};

}  // namespace TransCommonV3
