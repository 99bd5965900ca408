// Pushes through the whole receive path (TCP engine, facade, connection-service thread, the
// AP link's task on the SDK thread, its packet cutter and decoder) to a listener that copies
// each push's bytes, beside a plain blocking recv() loop over the same loopback traffic.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "BenchFraming.h"
#include "BenchPushPeer.h"
#include "common/platform/Platform.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "nimbra/internal/discovery/LBSService.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "nimbra/internal/link/APLinkImpl.h"
#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"

namespace platform = nimbra::platform;

namespace {

using benchsupport::frame;
using benchsupport::loopbackV4;
using benchsupport::Peer;

// A PDLServiceMsgByUid2 push with a body of `size` bytes, framed by hand.
std::string push(size_t size) {
    // The push's own fields take 10 bytes (u16 type, u32 uid, u32 length) before the payload, and
    // frame() adds a 10-byte header, so a size of 16 gives a 36-byte packet.
    std::string body;
    const uint16_t svcType = 7;
    const uint32_t uid = 42;
    const uint32_t length = static_cast<uint32_t>(size);
    body.append(reinterpret_cast<const char*>(&svcType), 2);  // little-endian hosts only
    body.append(reinterpret_cast<const char*>(&uid), 4);
    body.append(reinterpret_cast<const char*>(&length), 4);
    body.append(size, 'b');
    return frame(nimbra::protocol::service::PDLServiceMsgByUid2::kUri, body);
}

// Discovery is not measured: the endpoint is handed over directly.
class NoLBS : public nimbra::LBSService {
public:
    void start(std::shared_ptr<nimbra::LBSAdapter>, nimbra::LBSServiceCallback*) override {}
    void reload(bool) override {}
    void stop() override {}
};

// Joins two threads: the link's callbacks count pushes and record the connection state, while the
// benchmark thread sleeps in waitConnected or waitPushes. The mutex guards the three flags; m_copy
// is touched by onRecv alone and needs no lock.
class CopyListener : public nimbra::APLinkListener {
public:
    void onAPLinkStateChanged(nimbra::LinkState, nimbra::LinkState to) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = to == nimbra::LinkState::kConnected;
            // States passed through before the first connection are not a loss. Once set, m_lost
            // stays set, so each later waitPushes fails at once instead of running into its
            // timeout.
            if (!m_connected && m_wasConnected) m_lost = true;
            m_wasConnected = m_wasConnected || m_connected;
        }
        m_cv.notify_all();
    }
    void onRecv(uint32_t, TransCommonV3::Marshallable* message) override {
        // The cast is unchecked: it holds for the one packet kind that push() builds and libPeer
        // repeats.
        const auto* p = static_cast<const nimbra::protocol::service::PDLServiceMsgByUid2*>(message);
        // Equal-sized pushes reuse the vector's capacity, so after the first one this costs a copy
        // and no allocation.
        m_copy.assign(p->bodyData(), p->bodyData() + p->bodySize());
        benchmark::DoNotOptimize(m_copy.data());
        const uint64_t n = m_pushes.fetch_add(1, std::memory_order_relaxed) + 1;
        // Pushes short of the target skip the mutex. One that reaches it takes and frees the mutex
        // before notifying, so the wake-up cannot fall between the waiter's check and its sleep.
        if (n >= m_target.load(std::memory_order_relaxed)) {
            { std::lock_guard<std::mutex> lock(m_mutex); }
            m_cv.notify_all();
        }
    }
    bool waitConnected() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_connected; });
    }
    // `n` is a running total since the listener was made, not a batch size. Returns false after 30
    // s or on a lost connection, even if the count was reached.
    bool waitPushes(uint64_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_target.store(n);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_lost || m_pushes.load() >= n; }) && !m_lost;
    }
    uint64_t pushes() const { return m_pushes.load(); }

private:
    std::vector<char> m_copy;
    std::atomic<uint64_t> m_pushes{0};
    // Starts at the largest value so that no push notifies before the first waitPushes sets a real
    // target.
    std::atomic<uint64_t> m_target{~0ull};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_connected = false;
    bool m_wasConnected = false;
    bool m_lost = false;
};

void BM_PairedRatio(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    const std::string packet = push(body);
    // Only libPeer answers the key exchange; the plain cutter would count such an answer as one of
    // its packets.
    Peer basePeer(packet, false), libPeer(packet, true);

    const platform::SocketHandle h = platform::openStream(platform::Family::V4);
    platform::connectTo(h, loopbackV4(basePeer.port()));

    nimbra::PortableDispatcher dispatcher("SVC");
    dispatcher.start();
    nimbra::Dispatcher::setCurrent(&dispatcher);
    nimbra::ConnectionServiceImpl service(1);
    nimbra::setConnectionService(&service);
    NoLBS lbs;
    nimbra::LBSService::setInstance(&lbs);
    nimbra::svc::APLinkImpl link;
    link.setLBSAdapterFactory(&nimbra::svc::makeLBSAdapter);
    CopyListener listener;
    // The listener is added before the link starts, so it cannot miss the change to connected that
    // waitConnected needs.
    dispatcher.sync(nimbra::Action{"bench", [&] {
                                       link.addListener(&listener);
                                       link.start();
                                   }});
    link.onUpdateEndPoints({nimbra::EndPoint{nimbra::EndPoint::kTypeTcp, "127.0.0.1", libPeer.port()}}, {}, "");

    benchsupport::BlockingCutter baseline(h);
    // No return here: with the error set, the timing loop runs no iterations and the teardown
    // below still takes place.
    if (!listener.waitConnected()) state.SkipWithError("not connected");
    benchsupport::runPairedBatches(
        state, basePeer, baseline,
        [&] {
            // The total is fixed before the push is requested, since pushes may arrive before
            // waitPushes is entered. With 16-byte bodies a batch is 63 chunks of 7282 packets,
            // 458766 pushes.
            const uint64_t want = listener.pushes() + libPeer.packetsPerBatch();
            libPeer.push();
            return listener.waitPushes(want);
        },
        "library path lost its connection");
    // The link stops on the dispatcher's thread, so this must come before dispatcher.stop().
    dispatcher.sync(nimbra::Action{"bench", [&] { link.stop(); }});
    dispatcher.stop();
    nimbra::Dispatcher::setCurrent(nullptr);
    nimbra::setConnectionService(nullptr);
    nimbra::LBSService::setInstance(nullptr);
    platform::closeSocket(h);
}

}  // namespace

BENCHMARK(BM_PairedRatio)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
