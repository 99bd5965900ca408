// Receive throughput of framed packets over loopback TCP: TcpSocket on SelectorEPoll with a
// handler that cuts the packets, beside a plain blocking recv() loop cutting the same frames.
// A peer thread writes packets as fast as it can in both cases.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/SelectorEPoll.h"
#include "common/TcpSocket.h"
#include "BenchFraming.h"
#include "common/platform/Platform.h"

using namespace TransCommonV3;
namespace platform = nimbra::platform;

namespace {

using benchsupport::cut;
using benchsupport::frame;
using benchsupport::loopbackV4;

constexpr size_t kBatchBytes = 16 << 20;  // bytes of packets per iteration

// Writes back-to-back packets with `bodySize` bodies until the connection breaks.
class Writer {
public:
    explicit Writer(size_t bodySize) {
        const std::string one = frame(1234, std::string(bodySize, 'b'));
        while (m_chunk.size() < (256u << 10)) m_chunk += one;
        m_listener = platform::openStream(platform::Family::V4);
        platform::bindTo(m_listener, loopbackV4(0));
        platform::listenOn(m_listener, 4);
        platform::SockAddr a;
        platform::localAddress(m_listener, &a);
        m_port = a.port;
    }
    ~Writer() {
        if (m_conn != platform::kInvalidSocket) platform::closeSocket(m_conn);
        platform::closeSocket(m_listener);
    }
    uint16_t port() const { return m_port; }
    // Accepts the reader's connection and writes on a thread of its own.
    void start() {
        m_thread = std::thread([this] {
            m_conn = platform::acceptFrom(m_listener, nullptr);
            if (m_conn == platform::kInvalidSocket) return;
            for (;;) {
                size_t pos = 0;
                while (pos < m_chunk.size()) {
                    const long n = platform::sendSome(m_conn, m_chunk.data() + pos, m_chunk.size() - pos);
                    if (n <= 0) return;
                    pos += static_cast<size_t>(n);
                }
            }
        });
    }
    // The reader has closed its end; the writer's next send fails and its thread ends.
    void join() { m_thread.join(); }

private:
    platform::SocketHandle m_listener = platform::kInvalidSocket;
    platform::SocketHandle m_conn = platform::kInvalidSocket;
    std::string m_chunk;
    uint16_t m_port = 0;
    std::thread m_thread;
};

class Cutter : public SocketHandler {
public:
    explicit Cutter(SelectorEPoll& sel) : m_sel(sel) {}
    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length, SocketBase*) override {
        const uint64_t before = packets;
        const size_t used = cut(data, length, &packets);
        if (packets >= target) m_sel.setStopRequested(true);
        return {static_cast<uint32_t>(packets - before), static_cast<uint32_t>(used)};
    }
    void onClose(SocketBase*) override {
        closed = true;
        m_sel.setStopRequested(true);
    }
    uint64_t packets = 0;
    uint64_t target = 0;
    bool closed = false;

private:
    SelectorEPoll& m_sel;
};

void BM_TcpSocketSelector(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    const uint64_t perBatch = kBatchBytes / (body + 10);
    Writer writer(body);
    writer.start();
    SelectorEPoll sel;
    Cutter cutter(sel);
    auto* socket = new TcpSocket(&sel, &cutter);
    socket->Connect(SocketAddress("127.0.0.1", writer.port()), true);
    for (auto _ : state) {
        cutter.target = cutter.packets + perBatch;
        sel.run();
        if (cutter.closed) {
            state.SkipWithError("connection closed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(cutter.packets));
    delete socket;
    writer.join();
}

void BM_BlockingRecvBaseline(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    const uint64_t perBatch = kBatchBytes / (body + 10);
    Writer writer(body);
    writer.start();
    const platform::SocketHandle h = platform::openStream(platform::Family::V4);
    platform::connectTo(h, loopbackV4(writer.port()));
    benchsupport::BlockingCutter baseline(h);
    for (auto _ : state) {
        if (!baseline.readUntil(baseline.packets + perBatch)) {
            state.SkipWithError("connection closed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(baseline.packets));
    platform::closeSocket(h);
    writer.join();
}

// Both paths in turn within each iteration, so that load on the shared machine hits both alike;
// reports each path's packets per second and their ratio.
void BM_PairedRatio(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    const uint64_t perBatch = kBatchBytes / (body + 10);
    Writer libWriter(body), baseWriter(body);
    libWriter.start();
    baseWriter.start();
    SelectorEPoll sel;
    Cutter cutter(sel);
    auto* socket = new TcpSocket(&sel, &cutter);
    socket->Connect(SocketAddress("127.0.0.1", libWriter.port()), true);
    const platform::SocketHandle h = platform::openStream(platform::Family::V4);
    platform::connectTo(h, loopbackV4(baseWriter.port()));
    benchsupport::BlockingCutter baseline(h, body + 10);
    double libSeconds = 0, baseSeconds = 0;
    uint64_t libCount = 0, baseCount = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        baseline.readUntil(baseline.packets + perBatch);
        auto t1 = std::chrono::steady_clock::now();
        const uint64_t libBefore = cutter.packets;
        cutter.target = cutter.packets + perBatch;
        sel.run();
        auto t2 = std::chrono::steady_clock::now();
        baseSeconds += std::chrono::duration<double>(t1 - t0).count();
        libSeconds += std::chrono::duration<double>(t2 - t1).count();
        baseCount += perBatch;
        libCount += cutter.packets - libBefore;
        if (cutter.closed) {
            state.SkipWithError("connection closed");
            break;
        }
    }
    const double basePps = static_cast<double>(baseCount) / baseSeconds;
    const double libPps = static_cast<double>(libCount) / libSeconds;
    state.counters["baseline_pps"] = basePps;
    state.counters["library_pps"] = libPps;
    state.counters["ratio"] = libPps / basePps;
    platform::closeSocket(h);
    delete socket;
    libWriter.join();
    baseWriter.join();
}

}  // namespace

BENCHMARK(BM_PairedRatio)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime()->MinTime(2.0);
// One 7 MiB packet fills the socket's input buffer almost to its 8 MiB limit: the growth of that
// buffer, step by step from 8 KiB, is what this case weighs.
BENCHMARK(BM_PairedRatio)->Arg(7 << 20)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BlockingRecvBaseline)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TcpSocketSelector)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
