#pragma once
// The loopback pusher the receive benchmarks share: it accepts one connection, answers the key
// exchange when asked to, and writes one batch of back-to-back copies of a packet per push().
// Header-only, so it is no benchmark of its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "BenchFraming.h"
#include "common/platform/Platform.h"

namespace benchsupport {

constexpr size_t kBatchBytes = 16 << 20;  // bytes of packets per iteration and path

inline const std::string& keyExchangeAnswer() {
    static const std::string answer = frame(13060, std::string("\x03\x00key", 5));
    return answer;
}

inline bool sendAll(nimbra::platform::SocketHandle h, const char* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        const long n = nimbra::platform::sendSome(h, data + pos, size - pos);
        if (n <= 0) return false;
        pos += static_cast<size_t>(n);
    }
    return true;
}

// A loopback peer that accepts one connection, answers the key exchange when asked to, and
// writes one batch of whole packets each time push() is called.
class Peer {
public:
    // `one` is the packet the peer repeats.
    Peer(const std::string& one, bool answer) : m_answer(answer) {
        while (m_chunk.size() < (256u << 10)) m_chunk += one;
        m_packetsPerChunk = m_chunk.size() / one.size();
        m_chunksPerBatch = std::max<size_t>(1, kBatchBytes / m_chunk.size());
        m_listener = nimbra::platform::openStream(nimbra::platform::Family::V4);
        nimbra::platform::bindTo(m_listener, loopbackV4(0));
        nimbra::platform::listenOn(m_listener, 4);
        nimbra::platform::SockAddr a;
        nimbra::platform::localAddress(m_listener, &a);
        m_port = a.port;
        m_thread = std::thread([this] { _run(); });
    }
    ~Peer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        if (m_conn != nimbra::platform::kInvalidSocket) nimbra::platform::closeSocket(m_conn);
        nimbra::platform::closeSocket(m_listener);
    }
    uint16_t port() const { return m_port; }
    uint64_t packetsPerBatch() const { return m_packetsPerChunk * m_chunksPerBatch; }
    uint64_t bytesPerBatch() const { return m_chunk.size() * m_chunksPerBatch; }
    void push() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_requested;
        }
        m_cv.notify_all();
    }

private:
    void _run() {
        m_conn = nimbra::platform::acceptFrom(m_listener, nullptr);
        if (m_conn == nimbra::platform::kInvalidSocket) return;
        if (m_answer && !sendAll(m_conn, keyExchangeAnswer().data(), keyExchangeAnswer().size())) return;
        uint64_t done = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [&] { return m_stop || m_requested > done; });
                if (m_stop) return;
            }
            for (size_t i = 0; i < m_chunksPerBatch; ++i)
                if (!sendAll(m_conn, m_chunk.data(), m_chunk.size())) return;
            ++done;
        }
    }

    bool m_answer;
    std::string m_chunk;
    size_t m_packetsPerChunk = 0;
    size_t m_chunksPerBatch = 0;
    nimbra::platform::SocketHandle m_listener = nimbra::platform::kInvalidSocket;
    nimbra::platform::SocketHandle m_conn = nimbra::platform::kInvalidSocket;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_requested = 0;
    bool m_stop = false;
};

// Times each iteration twice: one batch of `basePeer` read by the plain blocking loop, then one
// batch through the library, which `libraryBatch` pushes and waits for (false when it did not
// all arrive). Reports both rates and their ratio as counters.
template <typename LibraryBatch>
void runPairedBatches(benchmark::State& state, Peer& basePeer, BlockingCutter& baseline, LibraryBatch libraryBatch,
                      const char* lostText) {
    double libSeconds = 0, baseSeconds = 0;
    uint64_t batches = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        basePeer.push();
        baseline.readUntil(baseline.packets + basePeer.packetsPerBatch());
        const auto t1 = std::chrono::steady_clock::now();
        const bool ok = libraryBatch();
        const auto t2 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError(lostText);
            break;
        }
        baseSeconds += std::chrono::duration<double>(t1 - t0).count();
        libSeconds += std::chrono::duration<double>(t2 - t1).count();
        ++batches;
    }
    if (batches == 0) return;
    const double packets = static_cast<double>(batches * basePeer.packetsPerBatch());
    const double mb = static_cast<double>(batches * basePeer.bytesPerBatch()) / 1e6;
    state.counters["baseline_pps"] = packets / baseSeconds;
    state.counters["library_pps"] = packets / libSeconds;
    state.counters["baseline_MBps"] = mb / baseSeconds;
    state.counters["library_MBps"] = mb / libSeconds;
    state.counters["ratio"] = baseSeconds / libSeconds;
}

}  // namespace benchsupport
