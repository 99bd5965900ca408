// How fast one fleet AP pushes 1 KiB packets on loopback, beside a baseline thread that writes
// the same bytes, pre-built, with plain blocking sends. Both are read by the same plain recv()
// loop, in turn within each iteration, so that load on the shared machine hits both alike.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Platform.h"
#include "fleet/Fleet.h"
#include "fleet/PushBuilder.h"

namespace platform = nimbra::platform;
using nimbra::fleet::Push;

namespace {

constexpr size_t kPacket = 1024;
constexpr uint32_t kPerBatch = 200000;  // packets per iteration and path

platform::SockAddr loopbackV4(uint16_t port) {
    platform::SockAddr a;
    a.family = platform::Family::V4;
    a.port = port;
    a.addr[0] = 127;
    a.addr[3] = 1;
    return a;
}

// A push by uid whose packet is exactly kPacket bytes.
Push kibPush() {
    // Finds the body size by correction: build, then add the difference from kPacket. Were the
    // first build 950 bytes, 900 would become 974. Further rounds settle any overhead that itself
    // changes with the size.
    Push p;
    p.size = 900;
    for (int i = 0; i < 4; ++i) {
        nimbra::fleet::PushBuilder b;
        uint32_t crc = 0;
        const size_t got = b.build(p, &crc).size();
        p.size = static_cast<uint32_t>(p.size + kPacket - got);
    }
    return p;
}

// Discards `n` bytes. A read may take more than is still wanted, and the surplus is dropped, so
// callers must have nothing beyond `n` on its way. The clamp keeps the unsigned count from
// wrapping: 10 wanted and 30 read leaves 0.
bool readBytes(platform::SocketHandle h, uint64_t n, std::vector<char>& buf) {
    while (n > 0) {
        const long r = platform::recvSome(h, buf.data(), buf.size());
        if (r <= 0) return false;
        n -= static_cast<uint64_t>(r) > n ? n : static_cast<uint64_t>(r);
    }
    return true;
}

// A send may take only part of the data, so this goes on from where the last one ended; false once
// a send fails.
bool sendAll(platform::SocketHandle h, const char* p, size_t n) {
    while (n > 0) {
        const long s = platform::sendSome(h, p, n);
        if (s <= 0) return false;
        p += s;
        n -= static_cast<size_t>(s);
    }
    return true;
}

void BM_FleetPushRatio(benchmark::State& state) {
    platform::networkStartup();
    const Push push = kibPush();

    // The baseline: a listener whose one connection gets the same packets, already built.
    std::string chunk;
    {
        nimbra::fleet::PushBuilder b;
        uint64_t bytes = 0;
        uint32_t crc = 0;
        // 1024 packets of 1024 bytes make a 1 MiB chunk, built before any timing, so the baseline
        // pays for sending alone.
        b.appendMany(push, 1024, &chunk, &crc, &bytes);
    }
    const platform::SocketHandle listener = platform::openStream(platform::Family::V4);
    platform::SockAddr bound;
    // Port 0 lets the system choose a free port, which localAddress reads back for the connect
    // below.
    platform::bindTo(listener, loopbackV4(0));
    platform::listenOn(listener, 4);
    platform::localAddress(listener, &bound);
    const platform::SocketHandle base = platform::openStream(platform::Family::V4);
    // Connecting before accepting on the same thread works because the system completes the
    // handshake from the listen backlog.
    platform::connectTo(base, loopbackV4(bound.port));
    const platform::SocketHandle writer = platform::acceptFrom(listener, nullptr);
    // The baseline writer sleeps between its batches, so that it takes no CPU from the fleet.
    std::mutex mutex;
    std::condition_variable cv;
    int batches = 0;
    bool stop = false;
    std::thread baseline([&] {
        int done = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Comparing counts rather than waiting for a bare signal means that a batch
                // requested while the thread is still sending is not missed.
                cv.wait(lock, [&] { return stop || batches != done; });
                if (stop) return;
            }
            // The division gives 195 whole chunks; batchBytes below uses the same expression, so
            // the reader waits for exactly what is written here.
            for (uint32_t i = 0; i < kPerBatch / 1024; ++i)
                if (!sendAll(writer, chunk.data(), chunk.size())) return;
            ++done;
        }
    });

    nimbra::fleet::FleetConfig cfg;
    cfg.ap.resize(1);
    cfg.ap[0].pushEvents = false;
    cfg.ap[0].packetEvents = false;
    cfg.keepEvents = false;
    nimbra::fleet::Fleet fleet(cfg);
    if (!fleet.start()) {
        state.SkipWithError("fleet did not start");
        return;
    }
    const platform::SocketHandle client = platform::openStream(platform::Family::V4);
    platform::connectTo(client, loopbackV4(fleet.apPorts()[0]));
    std::vector<char> buf(1 << 20);
    // The key-exchange answer first.
    char head[10];
    readBytes(client, 0, buf);
    long got = 0;
    // Asks for no more than the 10 header bytes, in as many reads as they take, so that the rest
    // of the answer stays in the socket.
    while (got < 10) {
        const long r = platform::recvSome(client, head + got, static_cast<size_t>(10 - got));
        if (r <= 0) break;
        got += r;
    }
    // Uses the lowest byte of the length, which is enough for an answer under 256 bytes. The
    // length includes the 10 bytes already read, so 15 would leave 5.
    const uint32_t keyLength = static_cast<unsigned char>(head[0]);
    readBytes(client, keyLength - 10, buf);

    double fleetSeconds = 0, baseSeconds = 0;
    uint64_t fleetCount = 0, baseCount = 0;
    const uint64_t batchBytes = uint64_t(kPerBatch / 1024) * chunk.size();
    for (auto _ : state) {
        // The clock starts before the writer is woken, so its wake-up counts as part of the
        // baseline, as the fleet.push call does for the fleet.
        auto t0 = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++batches;
        }
        cv.notify_one();
        if (!readBytes(base, batchBytes, buf)) {
            state.SkipWithError("baseline connection ended");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        fleet.push(0, push, 0, kPerBatch);
        // Relies on kibPush having hit 1024 bytes exactly: a shorter packet would leave this read
        // waiting, a longer one would leave bytes for the next batch.
        if (!readBytes(client, uint64_t(kPerBatch) * kPacket, buf)) {
            state.SkipWithError("fleet connection ended");
            break;
        }
        auto t2 = std::chrono::steady_clock::now();
        baseSeconds += std::chrono::duration<double>(t1 - t0).count();
        fleetSeconds += std::chrono::duration<double>(t2 - t1).count();
        baseCount += kPerBatch;
        fleetCount += kPerBatch;
    }
    const double basePps = static_cast<double>(baseCount) / baseSeconds;
    const double fleetPps = static_cast<double>(fleetCount) / fleetSeconds;
    state.counters["baseline_pps"] = basePps;
    state.counters["fleet_pps"] = fleetPps;
    state.counters["ratio"] = fleetPps / basePps;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cv.notify_one();
    // `stop` is looked at only between batches; the shutdown makes a send that is blocked on a
    // full socket fail, so the join below can return. The sockets are closed after the join, when
    // the thread no longer uses `writer`.
    platform::shutdownBoth(writer);
    baseline.join();
    fleet.stop();
    platform::closeSocket(client);
    platform::closeSocket(base);
    platform::closeSocket(writer);
    platform::closeSocket(listener);
}

}  // namespace

// Real time is used because the sending is done by other threads, whose work the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_FleetPushRatio)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
