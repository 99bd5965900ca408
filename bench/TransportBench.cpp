// Receive throughput of framed packets through the whole transport path (TCP engine, facade,
// connection-service thread, a callback that copies the bytes) beside a plain blocking recv()
// loop over the same loopback traffic, and the latency from connect to onConnected against a
// peer that answers the key exchange at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "BenchFraming.h"
#include "BenchPushPeer.h"
#include "common/platform/Platform.h"

namespace platform = nimbra::platform;

namespace {

using benchsupport::cut;
using benchsupport::frame;
using benchsupport::keyExchangeAnswer;
using benchsupport::loopbackV4;
using benchsupport::Peer;
using benchsupport::sendAll;

// Copies every chunk it is given, as the AP link does, and tells the bench thread when the
// expected bytes are in.
class CopyCallback : public nimbra::ConnectionCallback {
public:
    CopyCallback() : m_copy(nimbra::ConnectionServiceImpl::kRecvBufferSize) {}
    void onConnected(uint64_t) override {
        signal([&] { m_connected = true; });
    }
    void onConnectFailed(uint64_t) override {
        signal([&] { m_failed = true; });
    }
    void onDisconnected(uint64_t, nimbra::DisconnectReason) override {
        signal([&] { m_failed = true; });
    }
    void onRecv(uint64_t, const char* data, uint32_t length) override {
        std::memcpy(m_copy.data(), data, length);
        benchmark::DoNotOptimize(m_copy.data());
        const uint64_t total = m_bytes.fetch_add(length, std::memory_order_relaxed) + length;
        if (total >= m_target.load(std::memory_order_relaxed)) signal([] {});
    }
    // Waits until `bytes` in total have arrived; false when the connection ended.
    bool waitBytes(uint64_t bytes) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_target.store(bytes);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_failed || m_bytes.load() >= bytes; }) &&
               !m_failed;
    }
    bool waitConnected() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_failed || m_connected; }) && m_connected;
    }
    void resetConnected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
    }
    uint64_t bytes() const { return m_bytes.load(); }

private:
    template <typename F> void signal(F change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        m_cv.notify_all();
    }
    std::vector<char> m_copy;
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<uint64_t> m_target{~0ull};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_connected = false;
    bool m_failed = false;
};

// Both paths in turn within each iteration, so that load on the shared machine hits both alike.
void BM_PairedRatio(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    const std::string packet = frame(1234, std::string(body, 'b'));
    Peer basePeer(packet, false), libPeer(packet, true);

    const platform::SocketHandle h = platform::openStream(platform::Family::V4);
    platform::connectTo(h, loopbackV4(basePeer.port()));

    nimbra::ConnectionServiceImpl service(1);
    CopyCallback callback;
    service.start(&callback);
    service.connect(nimbra::EndPoint{nimbra::EndPoint::kTypeTcp, "127.0.0.1", libPeer.port()});
    if (!callback.waitConnected()) {
        state.SkipWithError("not connected");
        service.stop();
        platform::closeSocket(h);
        return;
    }

    benchsupport::BlockingCutter baseline(h);
    benchsupport::runPairedBatches(
        state, basePeer, baseline,
        [&] {
            const uint64_t want = callback.bytes() + libPeer.bytesPerBatch();  // before the first byte can come
            libPeer.push();
            return callback.waitBytes(want);
        },
        "library path lost its connection");
    service.stop();
    platform::closeSocket(h);
}

// connect → TCP handshake → key-exchange answer → onConnected, per iteration.
void BM_ConnectLatency(benchmark::State& state) {
    const platform::SocketHandle listener = platform::openStream(platform::Family::V4);
    platform::bindTo(listener, loopbackV4(0));
    platform::listenOn(listener, 16);
    platform::SockAddr a;
    platform::localAddress(listener, &a);
    std::atomic<bool> stop{false};
    std::vector<platform::SocketHandle> accepted;  // kept open: the service closes its end
    std::thread answerer([&] {
        while (!stop.load()) {
            platform::WaitEntry e;
            e.handle = listener;
            e.wantRead = true;
            if (platform::waitReady(&e, 1, 50000) <= 0) continue;
            const platform::SocketHandle c = platform::acceptFrom(listener, nullptr);
            if (c == platform::kInvalidSocket) continue;
            sendAll(c, keyExchangeAnswer().data(), keyExchangeAnswer().size());
            accepted.push_back(c);
        }
    });
    nimbra::ConnectionServiceImpl service(1);
    CopyCallback callback;
    service.start(&callback);
    for (auto _ : state) {
        callback.resetConnected();
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t id = service.connect(nimbra::EndPoint{nimbra::EndPoint::kTypeTcp, "127.0.0.1", a.port});
        const bool ok = callback.waitConnected();
        const auto t1 = std::chrono::steady_clock::now();
        service.close(id);
        if (!ok) {
            state.SkipWithError("not connected");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    service.stop();
    stop = true;
    answerer.join();
    for (platform::SocketHandle c : accepted) platform::closeSocket(c);
    platform::closeSocket(listener);
}

}  // namespace

BENCHMARK(BM_PairedRatio)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ConnectLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
