#pragma once
// The AP link on a real SDK thread, with a scripted connection service and LBS service: tests
// drive the service callbacks from their own thread, as the services' threads do, and read
// what the link connected, closed and sent.
#include <gtest/gtest.h>

#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/PackBuffer.h"
#include "common/Unpack.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "nimbra/internal/discovery/LBSService.h"
#include "nimbra/internal/link/APLinkImpl.h"
#include "nimbra/internal/link/ConnectionService.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"
#include "support/WireBytes.h"

namespace nimbra {
namespace test {

class ScriptedConnectionService : public ConnectionService {
public:
    struct Sent {
        uint64_t connId;
        uint32_t uri;
        std::string packet;
    };
    void start(ConnectionCallback*) override { ++starts; }
    void stop() override { ++stops; }
    uint64_t connect(const EndPoint& endpoint) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        connects.push_back(endpoint);
        if (refuseConnect) return 0;
        const uint64_t id = ++m_lastId;
        ids.push_back(id);
        return id;
    }
    void close(uint64_t connId) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        closed.push_back(connId);
    }
    bool send(uint64_t connId, const char* data, uint32_t length) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        TransCommonV3::Unpack up(data, length);
        up.pop_uint32();
        const uint32_t uri = up.pop_uint32();
        sent.push_back({connId, uri, std::string(data, length)});
        return !refuseSend;
    }
    std::vector<Sent> sentWith(uint32_t uri) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.uri == uri) out.push_back(s);
        return out;
    }

    // Read and written on the SDK thread (through the link) and by the test between syncs.
    int starts = 0;
    int stops = 0;
    bool refuseConnect = false;
    bool refuseSend = false;
    std::vector<EndPoint> connects;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> closed;
    std::vector<Sent> sent;

private:
    mutable std::mutex m_mutex;
    uint64_t m_lastId = 0;
};

class ScriptedLBSService : public LBSService {
public:
    void start(std::shared_ptr<LBSAdapter> a, LBSServiceCallback* cb) override {
        ++starts;
        running = true;
        adapter = std::move(a);
        callback = cb;
    }
    void reload(bool) override {
        ++reloads;
        if (!running) ++reloadsWhileStopped;
        if (onReload) onReload();
    }
    void stop() override {
        ++stops;
        running = false;
    }
    int starts = 0;
    int stops = 0;
    int reloads = 0;
    int reloadsWhileStopped = 0;
    bool running = false;
    std::shared_ptr<LBSAdapter> adapter;  // the latest start's
    LBSServiceCallback* callback = nullptr;
    std::function<void()> onReload;
};

class RecordingListener : public APLinkListener {
public:
    struct Recv {
        uint32_t uri;
        std::string type;
        std::string body;  // the push's msg, or the raw packet
        size_t sentBefore;
    };
    void onSyncServerTimestamp(uint64_t ts) override { serverTs.push_back(ts); }
    void onAPLinkStateChanged(LinkState from, LinkState to) override {
        transitions.push_back(std::string(linkStateName(from)) + "->" + linkStateName(to));
    }
    void onRecvRaw(uint32_t uri, const char* packet, uint32_t length) override {
        raw.push_back({uri, "raw", std::string(packet, length), sentCount ? sentCount() : 0});
    }
    void onRecv(uint32_t uri, TransCommonV3::Marshallable* message) override;

    std::function<size_t()> sentCount;
    std::function<void()> onEachRecv;
    std::vector<uint64_t> serverTs;
    std::vector<std::string> transitions;
    std::vector<Recv> raw;
    std::vector<Recv> recv;
};

// A compressor for the AP's push stream: every block may refer to the 64 KiB before it.
class Lz4PushCompressor {
public:
    Lz4PushCompressor() : m_stream(LZ4_createStream()) { m_history.reserve(64u << 20); }
    ~Lz4PushCompressor() { LZ4_freeStream(m_stream); }
    // One framed inner packet compressed as the next block.
    std::string block(const std::string& innerPacket) {
        const size_t at = m_history.size();
        m_history += innerPacket;
        std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(innerPacket.size()))), '\0');
        const int n = LZ4_compress_fast_continue(m_stream, m_history.data() + at, &out[0],
                                                 static_cast<int>(innerPacket.size()), static_cast<int>(out.size()), 1);
        out.resize(static_cast<size_t>(n));
        return out;
    }

private:
    LZ4_stream_t* m_stream;
    std::string m_history;  // contiguous, so earlier blocks stay where they were compressed
};

std::string packetOf(uint32_t uri, const TransCommonV3::Marshallable& message);
std::string uid2Push(const std::string& msg, uint32_t uri = 0x00013958);
std::string lz4Packet(const std::string& block);

class APLinkFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void onSdk(std::function<void()> job) { m_dispatcher.sync(Action{"test", std::move(job)}); }
    // Every job posted so far, and every timed job due by now, has run.
    void settle() {
        onSdk([] {});
        onSdk([] {});
    }
    void advance(std::chrono::milliseconds by) {
        advanceClock(std::chrono::duration_cast<std::chrono::microseconds>(by));
        settle();
    }
    void startLink();
    void update(const std::vector<EndPoint>& endpoints) {
        m_link->onUpdateEndPoints(endpoints, {}, "");
        settle();
    }
    // Starts, hands one endpoint over and connects it; the active id.
    uint64_t connectOne(const std::string& ip = "10.0.0.1");
    void recv(const std::string& bytes) {
        m_link->onRecv(m_active, bytes.data(), static_cast<uint32_t>(bytes.size()));
        settle();
    }
    // The attempt of the round after a lost link (idsBefore: connects before the loss), once
    // whatever back-off the link waits has passed.
    // The service's ids grow on the SDK thread, so they are read there.
    uint64_t nextAttempt(size_t idsBefore) {
        size_t count = 0;
        onSdk([&] { count = m_service.ids.size(); });
        if (count == idsBefore) advance(std::chrono::seconds(svc::APRacer::kMaxBackoffSeconds + 1));
        uint64_t id = 0;
        onSdk([&] { id = m_service.ids.empty() ? 0 : m_service.ids.back(); });
        return id;
    }
    LinkState linkState() {
        LinkState s = LinkState::kStopped;
        onSdk([&] { s = m_link->state(); });
        return s;
    }
    std::vector<EndPoint> endpoints(int v4, int v6);

    PortableDispatcher m_dispatcher{"SVC"};
    ScriptedConnectionService m_service;
    ScriptedLBSService m_lbs;
    RecordingListener m_listener;
    LogCapture m_log;
    std::unique_ptr<svc::APLinkImpl> m_link;
    int m_stack = 1;
    uint64_t m_active = 0;
};

}  // namespace test
}  // namespace nimbra
