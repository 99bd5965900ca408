#pragma once
// Framing helpers the loopback benchmarks share: a loopback address, a packet written by hand,
// the plain cutter, and the blocking recv() loop their baselines run. Header-only, so it is no benchmark of its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/Platform.h"

namespace benchsupport {

inline nimbra::platform::SockAddr loopbackV4(uint16_t port) {
    nimbra::platform::SockAddr a;
    a.family = nimbra::platform::Family::V4;
    a.port = port;
    a.addr[0] = 127;
    a.addr[3] = 1;
    return a;
}

// One packet: u32 length (header included), u32 uri, u16 resCode 200, then the body.
inline std::string frame(uint32_t uri, const std::string& body) {
    std::string s(10, '\0');
    const uint32_t length = static_cast<uint32_t>(10 + body.size());
    const uint16_t resCode = 200;
    std::memcpy(&s[0], &length, 4);  // little-endian hosts only, as the benchmark machines are
    std::memcpy(&s[4], &uri, 4);
    std::memcpy(&s[8], &resCode, 2);
    return s + body;
}

inline uint32_t le32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // little-endian hosts only, as the benchmark machines are
    return v;
}

// Counts whole packets at the front of the bytes; returns the bytes they take.
inline size_t cut(const char* data, size_t length, uint64_t* packets) {
    size_t pos = 0;
    while (length - pos >= 10) {
        const uint32_t len = le32(data + pos);
        if (len < 10 || len > length - pos) break;
        benchmark::DoNotOptimize(le32(data + pos + 4));  // the uri, as a real cutter reads it
        ++*packets;
        pos += len;
    }
    return pos;
}

// The baseline reader: a plain blocking recv() loop into a 64 KiB buffer (larger when a packet
// needs more), cutting whole packets.
class BlockingCutter {
public:
    explicit BlockingCutter(nimbra::platform::SocketHandle handle, size_t bufferBytes = 64 << 10)
        : m_handle(handle), m_buf(bufferBytes < (64 << 10) ? (64 << 10) : bufferBytes) {}
    // Reads until `target` packets have been cut in all; false when the connection ends first.
    bool readUntil(uint64_t target) {
        while (packets < target) {
            const long n = nimbra::platform::recvSome(m_handle, m_buf.data() + m_have, m_buf.size() - m_have);
            if (n <= 0) return false;
            m_have += static_cast<size_t>(n);
            const size_t used = cut(m_buf.data(), m_have, &packets);
            std::memmove(m_buf.data(), m_buf.data() + used, m_have - used);
            m_have -= used;
        }
        return true;
    }
    uint64_t packets = 0;

private:
    nimbra::platform::SocketHandle m_handle;
    std::vector<char> m_buf;
    size_t m_have = 0;
};

}  // namespace benchsupport
