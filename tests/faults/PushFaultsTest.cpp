// The whole library, through the exported API, against the fleet's AP misbehaving on the push
// path: a host listener too slow for the stream, and a storm of malformed packets over many
// reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "PushLedger.h"
#include "support/LogCapture.h"
#include "sarnic/tcpTrans/TcpProtoAdapter.h"
#include "fleet/PushBuilder.h"
#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "nimbra/internal/link/PacketDispatcher.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"

namespace nimbra {
namespace faults {
namespace {

using fleet::Misbehaviour;
using Steady = std::chrono::steady_clock;

// A by-uid push of the numbered body `id`, with `crcText` as its CRC entry.
std::string byUidPacket(uint64_t id, uint32_t size, const std::string& crcText) {
    protocol::service::PDLServiceMsgByUid2 m;
    m.svcType = 3;
    m.uid = static_cast<uint32_t>(kUid);
    m.msg = numberedBody(id, size);
    m.suid = kUid;
    m.seq = id;
    m.props[protocol::service::PDLServiceMsgByUid2::kPropCrc] = crcText;
    return fleet::packetOf(protocol::service::PDLServiceMsgByUid2::kUri, m);
}

std::string byUidPacket(uint64_t id, uint32_t size) {
    return byUidPacket(id, size, std::to_string(fleet::crc32Of(numberedBody(id, size))));
}

// Push sizes: several pushes per read of the connection service, or several reads per push.
class SlowListener : public PushFaultTest, public ::testing::WithParamInterface<uint32_t> {};

// Fault: a listener slower than the AP must hold the stream back all the way to the socket, not
// pile the pushes up in the library; and nothing may be lost, doubled or reordered on the way.
TEST_P(SlowListener, HoldsTheStreamBackAndLosesNothing) {
    const uint32_t kSize = GetParam();
    constexpr size_t kCap = svc::APLinkImpl::kMaxRecvBytesInFlight;
    // 64 MiB natively; a quarter under Wine and ThreadSanitizer, where every byte costs more.
    const uint64_t total = (64ull << 20) / (kScale == 1 ? 1 : 4);
    const uint64_t count = total / kSize;
    // The fleet is kept this far ahead of the listener: more than the library's queues and both
    // sockets' buffers hold together, so that the listener is always the slowest part.
    const uint64_t kAhead = (32u << 20) / kSize;
    // The listener stalls every 8 MiB until the library holds nearly all it may let in (the
    // transport's ring, whose bytes the link borrows, may end a little below the cap), for a
    // bounded time: small pushes cost the receive path more, and a loaded machine may take its
    // time. Only while 8 MiB or more are still to come.
    constexpr size_t kFull = kCap - (256u << 10);
    const size_t stallEvery = (8u << 20) / kSize;
    size_t stalls = 0, stallsFull = 0;
    m_listener.pace = [&](size_t n) {
        if (n % stallEvery != stallEvery - 1 || (count - n) * kSize < (8u << 20)) return;
        ++stalls;
        if (test::waitUntil([&] { return link()->recvBytesInFlight() >= kFull; }, 1000ms)) ++stallsFull;
    };
    // Built here and written a mebibyte at a time, so that the AP can always outrun the listener,
    // however small the pushes and however loaded the machine.
    const uint64_t perWrite = (1u << 20) / kSize;
    const auto started = Steady::now();
    for (uint64_t first = 1; first <= count; first += perWrite) {
        const uint64_t last = std::min(count, first + perWrite - 1);
        if (last > kAhead) {
            ASSERT_TRUE(test::waitUntil([&] { return m_listener.size() + kAhead >= last; }, 20000ms))
                << "push " << last;
        }
        std::string pushes;
        for (uint64_t id = first; id <= last; ++id) pushes += byUidPacket(id, kSize);
        m_fleet->sendRaw(0, pushes, m_conn);
    }
    ASSERT_TRUE(test::waitUntil([&] { return m_listener.size() >= count; }, 30000ms))
        << m_listener.size() << " of " << count;
    const double seconds = std::chrono::duration<double>(Steady::now() - started).count();

    const std::vector<uint64_t> ids = m_listener.ids();
    EXPECT_EQ(m_listener.corrupt(), 0u);
    ASSERT_EQ(ids.size(), count);
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1) << "arrival " << i;
    // One connection all along: the stream was held back, never given up.
    EXPECT_EQ(m_fleet->count("close"), 0u);
    EXPECT_EQ(m_fleet->count("login"), 1u);

    const size_t peak = link()->recvBytesInFlightPeak();
    std::printf(
        "slow listener: %llu pushes of %u bytes in %.2f s, %zu stalls (%zu found the library full); peak "
        "bytes between the connection service and the SDK thread %zu\n",
        static_cast<unsigned long long>(count), kSize, seconds, stalls, stallsFull, peak);
    RecordProperty("peakBytesInFlight", std::to_string(peak));
    // The library filled up, so the test did hold the stream back, and then went no further
    // than the cap: at most one read of the connection service's more.
    EXPECT_GT(stallsFull, 0u);
    EXPECT_LE(peak, kCap + ConnectionServiceImpl::kRecvBufferSize);
    EXPECT_TRUE(test::waitUntil([] { return link()->recvBytesInFlight() == 0; }, 5000ms));
}

INSTANTIATE_TEST_SUITE_P(PushSizes, SlowListener, ::testing::Values(16u * 1024, 1024u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) { return std::to_string(p.param) + "Bytes"; });

// Fault: once a stalled listener has caught up, the receive path must fill up to its cap again
// at once from what waits behind it (the transport's ring, the socket, the AP), not after a
// period of one of the threads on the way: the transport resuming its paused read, the
// connection service waiting for the data-ready event, the gate letting its waiter go. The
// listener stalls every 8 MiB (twice the cap, so that everything in flight at the last stall has
// been taken and the transport's pause has had to end) and each stall times the library back to
// full.
TEST_F(PushFaultTest, AfterAStallTheReceivePathRefillsToItsCapAtOnce) {
    constexpr uint32_t kSize = 16 * 1024;
    constexpr size_t kCap = svc::APLinkImpl::kMaxRecvBytesInFlight;
    constexpr size_t kFull = kCap - (256u << 10);
    constexpr uint64_t kStallEvery = (8u << 20) / kSize;
    constexpr int kStalls = 5;
    constexpr uint64_t count = kStallEvery * kStalls + (8u << 20) / kSize;
    std::vector<double> refillMs;
    bool allFull = true;
    m_listener.pace = [&](size_t n) {
        if (n % kStallEvery != kStallEvery - 1 || n / kStallEvery >= kStalls) return;
        const auto t0 = Steady::now();
        allFull = test::waitUntil([&] { return link()->recvBytesInFlight() >= kFull; }, 2000ms) && allFull;
        refillMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    };
    // Built before the first is sent, then all of it at once, a mebibyte a write: the AP is
    // always ahead of the listener, and the refill never waits for the test to build pushes.
    const uint64_t perWrite = (1u << 20) / kSize;
    std::vector<std::string> writes;
    for (uint64_t first = 1; first <= count; first += perWrite) {
        writes.emplace_back();
        for (uint64_t id = first; id <= std::min(count, first + perWrite - 1); ++id)
            writes.back() += byUidPacket(id, kSize);
    }
    for (const std::string& w : writes) m_fleet->sendRaw(0, w, m_conn);
    ASSERT_TRUE(test::waitUntil([&] { return m_listener.size() >= count; }, 30000ms))
        << m_listener.size() << " of " << count;
    EXPECT_EQ(m_listener.corrupt(), 0u);
    ASSERT_EQ(refillMs.size(), static_cast<size_t>(kStalls));
    EXPECT_TRUE(allFull) << "a stall did not find the library full";
    std::string figures;
    for (double ms : refillMs) figures += " " + std::to_string(static_cast<int>(ms + 0.5));
    std::printf("refill to the cap after each stall, ms:%s\n", figures.c_str());
    RecordProperty("refillMs", figures);
    // The first stall fills from nothing; the later ones after a catch-up. 50 ms is the aim; the
    // bound leaves room for sanitizers and a loaded machine.
    for (int i = 1; i < kStalls; ++i)
        EXPECT_LT(refillMs[static_cast<size_t>(i)], 150.0 * kScale) << "stall " << i << ":" << figures;
}

std::string frameOf(uint32_t uri, const std::string& body) { return fleet::frameOf(uri, body); }

// A by-uid push whose CRC entry is not a number: it reads as 0 and never matches the body.
std::string pushWithBadCrcText(uint64_t id) { return byUidPacket(id, 200, "crc?"); }

// A by-session push of an ordinary service type whose CRC entry holds garbage.
std::string sessionPushWithBadCrc(uint64_t id) {
    protocol::service::PDLServiceMsgBySid m;
    m.serviceType = 100;
    m.sid = 7;
    m.msg = numberedBody(id, 300);
    m.props[protocol::service::PDLServiceMsgBySid::kPropCrc] = "\xff\x01 not a crc";
    m.props[protocol::service::PDLServiceMsgBySid::kPropUserGroupId] = "group?";
    return fleet::packetOf(protocol::service::PDLServiceMsgBySid::kUri, m);
}

// `inner` (a body with its uri) wrapped in `depth` routed envelopes.
std::string routed(uint32_t uri, const std::string& inner, int depth) {
    std::string payload = inner;
    uint32_t innerUri = uri;
    for (int i = 0; i < depth; ++i) {
        protocol::service::PAPRouter r;
        r.routeName = "storm";
        r.uri = innerUri;
        r.payload = payload;
        const std::string packet = fleet::packetOf(protocol::service::PAPRouter::kUri, r);
        payload = packet.substr(10);
        innerUri = protocol::service::PAPRouter::kUri;
    }
    return frameOf(innerUri, payload);
}

// The body of a by-uid push that would be delivered, were it not nested too deep.
std::string byUidBody(uint64_t id) {
    protocol::service::PDLServiceMsgByUid2 m;
    m.svcType = 3;
    m.uid = static_cast<uint32_t>(kUid);
    m.msg = numberedBody(id, 100);
    m.suid = kUid;
    m.seq = id;
    return fleet::packetOf(protocol::service::PDLServiceMsgByUid2::kUri, m).substr(10);
}

// Fault: malformed input, many packets a second over many connections, must neither crash the
// library nor leave a thread spinning, and the session must come back each time.
TEST_F(PushFaultTest, AStormOfMalformedPacketsNeitherCrashesNorSpins) {
    // Ids of pushes that must never reach the host: their CRCs do not hold, or they lie nested
    // too deep.
    constexpr uint64_t kRejected = 900000;
    // Packets the library drops or hands over raw, the connection staying up.
    const std::vector<std::string> survivable = {
        frameOf(0x00ABCD58, "unknown uri"),
        frameOf(0x7FFFFF58, std::string(3000, '\x7f')),
        frameOf(0x00000001, ""),
        pushWithBadCrcText(kRejected),
        sessionPushWithBadCrc(kRejected + 1),
        routed(0x00ABCD58, "routed to an unknown uri", 1),
        routed(protocol::service::PDLServiceMsgByUid2::kUri, byUidBody(kRejected + 3), 12),
        routed(0x00ABCD58, "", 3),
    };
    // The unknown uris, routed or not (five of the kinds above), reach the host raw.
    const size_t rawPerVolley = 40 / survivable.size() * 5;
    std::string volley;
    for (int i = 0; i < 40; ++i) volley += survivable[i % survivable.size()];
    // What ends a connection: framing errors and unreadable messages.
    struct Fatal {
        const char* name;
        std::function<void(fleet::Fleet&, uint64_t conn)> send;
    };
    const std::vector<Fatal> fatal = {
        {"garbage", [](fleet::Fleet& f, uint64_t c) { f.misbehave(0, Misbehaviour::Garbage, c); }},
        {"length 0", [](fleet::Fleet& f, uint64_t c) { f.misbehave(0, Misbehaviour::Length0, c); }},
        {"length 5", [](fleet::Fleet& f, uint64_t c) { f.misbehave(0, Misbehaviour::Length5, c); }},
        {"length 9", [](fleet::Fleet& f, uint64_t c) { f.misbehave(0, Misbehaviour::Length9, c); }},
        {"huge length", [](fleet::Fleet& f, uint64_t c) { f.misbehave(0, Misbehaviour::HugeLength, c); }},
        {"truncated push",
         [](fleet::Fleet& f, uint64_t c) {
             f.sendRaw(0, frameOf(protocol::service::PDLServiceMsgByUid2::kUri, "abc"), c);
         }},
        {"push cut short in its props",
         [](fleet::Fleet& f, uint64_t c) {
             const std::string whole = pushWithBadCrcText(kRejected + 2);
             std::string body = whole.substr(10, whole.size() - 10 - 7);
             f.sendRaw(0, frameOf(protocol::service::PDLServiceMsgByUid2::kUri, body), c);
         }},
        {"routed push cut short",
         [](fleet::Fleet& f, uint64_t c) {
             f.sendRaw(0, routed(protocol::service::PDLServiceMsgByUid2::kUri, "abc", 2), c);
         }},
    };
    // Paced, as a stream of bad input arrives, so that the CPU it costs can be told from a spin:
    // 200 malformed packets and a lost connection every tenth of a second.
    const int rounds = kScale == 1 ? 30 : 15;
    const auto period = std::chrono::milliseconds(100);

    const int64_t cpuBefore = platform::processCpuMicros();
    const auto started = Steady::now();
    uint64_t nextId = 1;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_until(started + round * period);
        const Fatal& f = fatal[static_cast<size_t>(round) % fatal.size()];
        // The volleys leave the connection working: a good push still gets through after them.
        for (int v = 0; v < 5; ++v) m_fleet->sendRaw(0, volley, m_conn);
        const uint64_t good = nextId++;
        m_fleet->push(0, numberedPush(good, 64), m_conn);
        ASSERT_TRUE(test::waitUntil([&] { return m_listener.has(good); }, 10000ms)) << f.name << ", round " << round;
        const uint64_t was = m_conn;
        f.send(*m_fleet, m_conn);
        ASSERT_NE(nextLoginAfterLoss(), 0u) << "no login after " << f.name << ", round " << round;
        ASSERT_NE(m_conn, was) << f.name;
    }
    const double stormWall = std::chrono::duration<double>(Steady::now() - started).count();
    const int64_t cpuStorm = platform::processCpuMicros() - cpuBefore;

    ASSERT_TRUE(test::waitUntil([] { return svc::state() == NIMBRA_LOGGED_IN; }, 10000ms));
    // Logged in and left alone: whatever the storm left behind must not keep a thread busy.
    const int64_t cpuIdleBefore = platform::processCpuMicros();
    const auto idleStarted = Steady::now();
    // A measuring window: nothing happens in it that could be waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double idleWall = std::chrono::duration<double>(Steady::now() - idleStarted).count();
    const int64_t cpuIdle = platform::processCpuMicros() - cpuIdleBefore;

    const uint64_t after = nextId++;
    m_fleet->push(0, numberedPush(after, 64), m_conn);
    EXPECT_TRUE(test::waitUntil([&] { return m_listener.has(after); }, 10000ms));
    EXPECT_EQ(m_listener.corrupt(), 0u);
    for (uint64_t id : m_listener.ids()) EXPECT_LT(id, kRejected) << "a push whose CRC does not hold was delivered";
    EXPECT_EQ(m_listener.raw(), static_cast<size_t>(rounds) * 5 * rawPerVolley)
        << "the unknown uris reach the host raw";

    std::printf("storm: %d rounds in %.2f s wall, %.2f s CPU (%.2f cores); idle after it: %.3f s CPU in %.2f s\n",
                rounds, stormWall, double(cpuStorm) / 1e6, double(cpuStorm) / 1e6 / stormWall, double(cpuIdle) / 1e6,
                idleWall);
    RecordProperty("stormCpuPerWall", std::to_string(double(cpuStorm) / 1e6 / stormWall));
    RecordProperty("idleCpuPerWall", std::to_string(double(cpuIdle) / 1e6 / idleWall));
    if (cpuBefore >= 0) {
        // Every thread of the process counts here, the fleet's and this one's included; a thread
        // spinning on the storm would add a whole core.
        EXPECT_LT(double(cpuStorm) / 1e6, 0.5 * stormWall);
        EXPECT_LT(double(cpuIdle) / 1e6, 0.25 * idleWall);
    }
}

// The lengths of the packets of unknown uri the host is handed.
class RawLengths : public RkServiceListener {
public:
    void onRecvRaw(uint32_t, const char*, uint32_t length) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lengths.push_back(length);
    }
    void onUidMessage(uint32_t, const Message&) override {}
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const Message&) override {}
    void onRpcMessage(uint32_t, const Message&) override {}
    std::vector<uint32_t> lengths() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lengths;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_lengths;
};

// Fault: the link took packets up to 4 MiB inclusive, but the transport's receive queue (a ring
// that keeps one byte free) closed the session on a packet of exactly 4 MiB. One limit now:
// a packet of that length arrives whole, one byte more ends the link as a framing error.
TEST_F(PushFaultTest, ThePacketLengthLimitHoldsEndToEndAtItsEdge) {
    constexpr uint32_t kLimit = svc::PacketDispatcher::kMaxPacketLength;
    static_assert(kLimit == TcpTransV1::svc::TcpProtoAdapterImpl::kMaxPacketLength, "one limit");
    test::LogCapture log;
    RawLengths raw;
    svc::service()->addListener(&raw);
    const uint32_t kUnknownUri = 0x00ABCD58;
    for (uint32_t length : {kLimit - 1, kLimit}) {
        m_fleet->sendRaw(0, frameOf(kUnknownUri, std::string(length - 10, 'L')), m_conn);
        ASSERT_TRUE(test::waitUntil([&] { return !raw.lengths().empty() && raw.lengths().back() == length; }, 20000ms))
            << "length " << length;
    }
    EXPECT_EQ(m_fleet->count("close"), 0u);

    const uint64_t was = m_conn;
    m_fleet->sendRaw(0, frameOf(kUnknownUri, std::string(kLimit + 1 - 10, 'L')), m_conn);
    ASSERT_NE(nextLoginAfterLoss(), 0u) << "the link stayed after a packet beyond the limit";
    EXPECT_NE(m_conn, was);
    EXPECT_EQ(raw.lengths(), (std::vector<uint32_t>{kLimit - 1, kLimit}));
    bool framing = false;
    for (const test::LogCapture::Line& l : log.matching("onDisconnected"))
        framing = framing || l.text.find("framing error") != std::string::npos;
    EXPECT_TRUE(framing) << "the link did not end as a framing error";
    svc::service()->removeListener(&raw);
}

// The AP's login turns compression on, so that its pushes may come as blocks of one LZ4 stream.
class CompressedPushFaults : public PushFaultTest {
protected:
    // The id of a push that must never reach the host.
    static constexpr uint64_t kTwice = 900000;
    fleet::ApConfig apConfig() override {
        fleet::ApConfig ap = PushFaultTest::apConfig();
        ap.compressMode = 1;
        return ap;
    }
    fleet::Push compressedPush(uint64_t id, fleet::PushKind inner) const {
        fleet::Push p = numberedPush(id, 2000);
        p.kind = fleet::PushKind::Lz4;
        p.inner = inner;
        return p;
    }
};

// Fault: a compressed packet inside a compressed one, or one dropped at the nesting bound, put
// the library's one stream decoder out of step with the AP's compressor; the link stayed up and
// the next blocks decoded to garbage that reached the host.
TEST_F(CompressedPushFaults, ABlockTheDecoderCannotFollowEndsTheLinkAndTheNextOneDecodesAfresh) {
    struct Case {
        const char* name;
        std::function<void(fleet::Fleet&, uint64_t conn)> send;
    };
    const std::vector<Case> cases = {
        {"compressed inside compressed",
         [this](fleet::Fleet& f, uint64_t c) { f.push(0, compressedPush(kTwice, fleet::PushKind::Lz4), c); }},
        {"compressed at the nesting bound",
         [](fleet::Fleet& f, uint64_t c) {
             protocol::service::PBroLz4Msg m;
             const std::string block(40, 'x');
             m.data.data = block.data();
             m.data.size = block.size();
             const std::string lz4 = fleet::packetOf(protocol::service::PBroLz4Msg::kUri, m);
             f.sendRaw(
                 0, routed(protocol::service::PBroLz4Msg::kUri, lz4.substr(10), svc::PacketDispatcher::kMaxNesting + 1),
                 c);
         }},
    };
    uint64_t nextId = 1;
    for (const Case& c : cases) {
        const uint64_t good = nextId++;
        m_fleet->push(0, compressedPush(good, fleet::PushKind::ByUid), m_conn);
        ASSERT_TRUE(test::waitUntil([&] { return m_listener.has(good); }, 10000ms)) << c.name;
        const uint64_t was = m_conn;
        const size_t closes = m_fleet->count("close");
        c.send(*m_fleet, m_conn);
        // The link ends on the block itself, before anything after it could be read.
        ASSERT_TRUE(test::waitUntil([&] { return m_fleet->count("close") > closes; }, 5000ms)) << c.name;
        ASSERT_NE(nextLoginAfterLoss(), 0u) << "no login after " << c.name;
        ASSERT_NE(m_conn, was) << c.name;
        // The new connection's stream decodes from its first block.
        const uint64_t after = nextId++;
        m_fleet->push(0, compressedPush(after, fleet::PushKind::ByUid), m_conn);
        ASSERT_TRUE(test::waitUntil([&] { return m_listener.has(after); }, 10000ms)) << c.name;
    }
    EXPECT_EQ(m_listener.corrupt(), 0u);
    EXPECT_EQ(m_listener.raw(), 0u) << "garbage reached the host";
    for (uint64_t id : m_listener.ids()) EXPECT_LT(id, kTwice) << "the twice-compressed push was delivered";
}

}  // namespace
}  // namespace faults
}  // namespace nimbra
