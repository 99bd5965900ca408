// The transport facade over the real engine and loopback peers: framing faults, a reader that
// falls behind, and the facade's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sarnic/SarnicTrans.h"
#include "sarnic/SarnicTransIf.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "sarnic/tcpTrans/TcpTransIf.h"
#include "common/SocketBase.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
using namespace SarnicTrans;
using nimbra::test::frame;
using nimbra::test::LoopbackPeer;
namespace platform = nimbra::platform;

namespace {

// The engine started for one test, with one interface; stopped and joined at the end.
class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        SarnicConfig config;
        config.transMode = kModeTcp;
        ASSERT_TRUE(globalInit(config));
        m_iface = createSarnicTrans();
    }
    void TearDown() override {
        globalUnInit(kModeTcp, m_iface);
        delete m_iface;
    }
    // The next event within the limit, skipping nothing; code 0 when none came.
    SarnicEvent nextEvent(std::chrono::milliseconds limit = 5000ms) {
        SarnicEvent e;
        const auto deadline = std::chrono::steady_clock::now() + nimbra::test::scaled(limit);
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_iface->waitEvent(&e, 50)) return e;
        }
        return SarnicEvent{};
    }
    // An open session without key exchange; where names the case in failure messages.
    uint32_t openSession(LoopbackPeer& peer, const std::string& where = "") {
        const uint16_t port = peer.listen(platform::Family::V4);
        const uint32_t id = m_iface->connect("127.0.0.1", port, kModeTcp, 1, 0);
        EXPECT_NE(id, 0u) << where;
        EXPECT_TRUE(peer.accept()) << where;
        const SarnicEvent e = nextEvent();
        EXPECT_EQ(e.code, kEventConnected) << where;
        EXPECT_EQ(e.sessionId, id) << where;
        return id;
    }

    SarnicTransIf* m_iface = nullptr;
};

TEST_F(FacadeTest, LengthBelowTheHeaderClosesTheSessionOnce) {
    LoopbackPeer peer;
    const uint32_t id = openSession(peer);
    std::string bad = frame(3, "");
    bad[0] = 4;  // a length of 4
    ASSERT_TRUE(peer.sendAll(frame(1, "ok") + bad + std::string(100, 'x')));
    std::string got;
    for (int i = 0; i < 10; ++i) {
        const SarnicEvent e = nextEvent();
        ASSERT_NE(e.code, kEventNone) << "no close after a framing error";
        ASSERT_EQ(e.sessionId, id);
        if (e.code == kEventDataReady) {
            char buf[256];
            const int n = m_iface->recv(id, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            continue;
        }
        EXPECT_EQ(e.code, kEventClosed);
        // Not the peer's close: the session asked to close because the stream cannot be cut.
        EXPECT_EQ(e.closeReason, TransCommonV3::kCloseFramingError);
        break;
    }
    EXPECT_EQ(got, frame(1, "ok"));
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_EQ(nextEvent(300ms).code, kEventNone);
}

TEST_F(FacadeTest, ReaderThatFallsBehindLosesNothingAndKeepsTheSession) {
    LoopbackPeer peer;
    const uint32_t id = openSession(peer);
    // Far more than the receive queue holds: the engine must hold back, not drop or close.
    std::string packets;
    for (uint32_t i = 0; packets.size() < (12u << 20); ++i)
        packets += frame(i, std::string(1000 + i % 3000, static_cast<char>(i)));
    std::atomic<bool> written{false};
    std::thread writer([&] { written = peer.sendAll(packets); });
    std::this_thread::sleep_for(nimbra::test::scaled(300ms));  // let the queue fill up
    std::string got;
    got.reserve(packets.size());
    char buf[32768];
    const auto deadline = std::chrono::steady_clock::now() + nimbra::test::scaled(20000ms);
    while (got.size() < packets.size() && std::chrono::steady_clock::now() < deadline) {
        SarnicEvent e;
        if (!m_iface->waitEvent(&e, 50)) continue;
        ASSERT_EQ(e.code, kEventDataReady) << "session ended under load";
        const int n = m_iface->recv(id, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_TRUE(written.load());
    ASSERT_EQ(got.size(), packets.size());
    EXPECT_TRUE(got == packets) << "bytes differ";
}

// The engine reads the socket straight into the receive queue and cuts the packets there; an
// unfinished packet waits at the queue's end for the next read, and key-exchange answers are
// taken out of the middle of a read. Packets from empty to longer than the queue's free room,
// read by a reader that takes small pieces, so that the queue wraps, fills and drains.
TEST_F(FacadeTest, PacketsCutWhereTheyAreReadArriveWholeAndInOrder) {
    LoopbackPeer peer;
    const uint32_t id = openSession(peer);
    const size_t bodies[] = {0, 1, 9, 700, 5000, 16384, 20000, 40000, 70000, 300000};
    std::string sent;
    std::string expected;
    for (uint32_t i = 0; sent.size() < (6u << 20); ++i) {
        if (i % 37 == 5) sent += frame(13060, std::string("\x02\x00kk", 4));  // a late answer: dropped
        const std::string p = frame(1000 + i, std::string(bodies[(i * 7) % 10], static_cast<char>('a' + i % 26)));
        sent += p;
        expected += p;
    }
    std::atomic<bool> written{false};
    std::thread writer([&] {
        // Uneven pieces, so that reads end anywhere within a packet.
        const size_t pieces[] = {1, 3000, 17, 65536, 999, 200000};
        bool ok = true;
        for (size_t pos = 0, k = 0; ok && pos < sent.size(); ++k) {
            const size_t n = std::min(pieces[k % 6], sent.size() - pos);
            ok = peer.sendAll(sent.substr(pos, n));
            pos += n;
        }
        written = ok;
    });
    std::string got;
    got.reserve(expected.size());
    const size_t reads[] = {100, 32768, 5000};
    char buf[32768];
    const auto deadline = std::chrono::steady_clock::now() + nimbra::test::scaled(20000ms);
    for (size_t k = 0; got.size() < expected.size() && std::chrono::steady_clock::now() < deadline; ++k) {
        SarnicEvent e;
        if (!m_iface->waitEvent(&e, 50)) continue;
        ASSERT_EQ(e.code, kEventDataReady) << "session ended";
        const int n = m_iface->recv(id, buf, static_cast<uint32_t>(reads[k % 3]));
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_TRUE(written.load());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes differ";
}

// Reads every data event until the session ends; the code that ended it, kEventNone if none did.
struct Ending {
    int code = kEventNone;
    std::string received;
};

// A packet the receive queue can never take (4 MiB and more) used to freeze the session until
// its 45 s transfer time-out; one longer than the socket's input limit was waited for as well.
TEST_F(FacadeTest, PacketsTheEngineCanNeverTakeCloseTheSessionAtOnce) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a whole 4 MiB packet", frame(7, std::string((4u << 20) - 10, 'q'))},
        {"a header announcing more than 8 MiB", frame(7, "").replace(0, 4, std::string("\x01\x00\x90\x00", 4))},
    };
    for (const auto& c : cases) {
        LoopbackPeer peer;
        const uint32_t id = openSession(peer, c.name);
        ASSERT_TRUE(peer.sendAll(frame(1, "ok") + c.bytes)) << c.name;
        Ending end;
        for (int i = 0; i < 20 && end.code == kEventNone; ++i) {
            const SarnicEvent e = nextEvent();
            if (e.code == kEventNone) break;
            ASSERT_EQ(e.sessionId, id) << c.name;
            if (e.code != kEventDataReady) {
                end.code = e.code;
                break;
            }
            char buf[256];
            const int n = m_iface->recv(id, buf, sizeof buf);
            if (n > 0) end.received.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(end.code, kEventClosed) << "the session was left waiting: " << c.name;
        EXPECT_EQ(end.received, frame(1, "ok")) << c.name;
        EXPECT_TRUE(peer.waitClosed()) << c.name;
    }
}

// The engine keeps an ended session only so that its last bytes stay readable; a send on it used
// to be reported as queued although nothing could carry it.
TEST_F(FacadeTest, SendOnAnEndedSessionIsRefusedWhileItsLastBytesStayReadable) {
    LoopbackPeer peer;
    const uint32_t id = openSession(peer);
    ASSERT_TRUE(peer.sendAll(frame(1, "last words")));
    peer.close();
    int code = kEventNone;
    for (int i = 0; i < 10 && code != kEventClosed; ++i) {
        code = nextEvent().code;
        ASSERT_NE(code, kEventNone) << "the peer's close was not reported";
    }
    EXPECT_LE(m_iface->send(id, "abc", 3), 0);
    char buf[64];
    const int n = m_iface->recv(id, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), frame(1, "last words"));
}

// The records the connection service reads: who the peer is on connect, why a session ended.
TEST_F(FacadeTest, RecordsNameThePeerOnConnectAndThePeersCloseOnClose) {
    LoopbackPeer peer;
    const uint16_t port = peer.listen(platform::Family::V4);
    const uint32_t id = m_iface->connect("127.0.0.1", port, kModeTcp, 1, 0);
    ASSERT_TRUE(peer.accept());
    const SarnicEvent up = nextEvent();
    ASSERT_EQ(up.code, kEventConnected);
    EXPECT_EQ(up.sessionId, id);
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&up.peerIp);  // network order
    EXPECT_EQ(std::vector<int>(ip, ip + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(up.peerPort, port);
    EXPECT_STREQ(up.address, "127.0.0.1");
    EXPECT_EQ(up.mode, kModeTcp);
    EXPECT_EQ(up.listenIp, 0u);
    EXPECT_EQ(up.listenPort, 0);
    peer.close();
    const SarnicEvent down = nextEvent();
    EXPECT_EQ(down.code, kEventClosed);
    EXPECT_EQ(down.sessionId, id);
    EXPECT_EQ(down.closeReason, TransCommonV3::kClosePeerClosed);
}

// A setting given to a session that is already open takes effect on it.
TEST_F(FacadeTest, TransferTimeOutSetOnALiveSessionApplies) {
    LoopbackPeer peer;
    const uint32_t id = openSession(peer);
    ASSERT_TRUE(m_iface->setConfig(id, ConfigKey::kTransTimeout, 2000));
    nimbra::test::advanceClock(3s);
    const SarnicEvent e = nextEvent();
    EXPECT_EQ(e.code, kEventTransTimeout) << "the new time-out was not used";
    EXPECT_EQ(e.sessionId, id);
}

// The loopback net's broadcast address: the system refuses a TCP connect to it inside the call,
// before anything is sent, which is how a connect fails at once.
constexpr const char* kRefusedInTheCall = "127.255.255.255";

// The error the system gives a non-blocking connect to `ip`:`port` inside the call, or 0 when
// the call starts the connect.
int errorOfAnImmediateConnect(const char* ip, uint16_t port) {
    platform::SockAddr target;
    target.family = platform::Family::V4;
    target.port = port;
    const uint32_t a = platform::ipv4FromText(ip);
    std::memcpy(target.addr, &a, 4);
    const platform::SocketHandle h = platform::openStream(platform::Family::V4);
    platform::setNonBlocking(h, true);
    int error = 0;
    if (platform::connectTo(h, target) != 0 && !platform::isTransientError(platform::lastSocketError()))
        error = platform::lastSocketError();
    platform::closeSocket(h);
    return error;
}

// A connect that fails inside the call: one connect-failed event with the socket's reason and
// the system's error, counted as a failed connect call, for either key-exchange flag.
TEST_F(FacadeTest, ConnectThatFailsInsideTheCallReportsTheReasonAndErrorAndIsCounted) {
    const uint16_t port = 9;
    const int expected = errorOfAnImmediateConnect(kRefusedInTheCall, port);
    ASSERT_NE(expected, 0) << "this system does not refuse " << kRefusedInTheCall << " inside the call";
    auto* stats = TalvoTrans::StatReportManager::getInstance();
    const uint32_t countedBefore = stats->tcpConnectApiFailCnt();
    for (uint8_t keyExchange : {uint8_t{0}, uint8_t{1}}) {
        const std::string where = "key exchange " + std::to_string(keyExchange);
        const uint32_t id = m_iface->connect(kRefusedInTheCall, port, kModeTcp, 1, keyExchange);
        ASSERT_NE(id, 0u) << where << ": the failure comes as an event, not as a refused call";
        const SarnicEvent e = nextEvent();
        EXPECT_EQ(e.code, kEventConnectFailed) << where;
        EXPECT_EQ(e.sessionId, id) << where;
        EXPECT_EQ(e.closeReason, TransCommonV3::kCloseConnectFailed) << where;
        EXPECT_EQ(e.error, static_cast<uint32_t>(expected)) << where;
        EXPECT_EQ(nextEvent(300ms).code, kEventNone) << where << ": a second event for the failed connect";
        EXPECT_LT(m_iface->send(id, "abc", 3), 0) << where << ": the failed session is still there";
    }
    // Read once the transport thread, which counts, has been joined.
    globalUnInit(kModeTcp, m_iface);
    EXPECT_EQ(stats->tcpConnectApiFailCnt() - countedBefore, 2u);
}

TEST_F(FacadeTest, UnknownSessionsAreRefused) {
    char buf[4];
    EXPECT_EQ(m_iface->send(999, "abc", 3), -1);
    EXPECT_EQ(m_iface->recv(999, buf, sizeof buf), -1);
    EXPECT_FALSE(m_iface->setConfig(999, ConfigKey::kTransTimeout, 5000));
    EXPECT_EQ(m_iface->connect("", 80, kModeTcp, 1, 0), 0u);
    EXPECT_EQ(m_iface->connect("not an address", 80, kModeTcp, 1, 0), 0u);
}

TEST_F(FacadeTest, SecondInitStartsNoSecondEngine) {
    nimbra::test::TransLogCapture log;
    SarnicConfig config;
    config.transMode = kModeTcp;
    EXPECT_TRUE(globalInit(config));
    EXPECT_FALSE(log.contains("start!"));
}

TEST(Facade, ConnectBeforeInitIsRefused) {
    SarnicTransIf* iface = createSarnicTrans();
    EXPECT_EQ(iface->connect("127.0.0.1", 80, kModeTcp, 1, 0), 0u);
    delete iface;
}

TEST(Facade, UninitWakesABlockedWaitAndJoinsTheEngine) {
    const nimbra::test::ResourceSnapshot before;
    SarnicConfig config;
    config.transMode = kModeTcp;
    ASSERT_TRUE(globalInit(config));
    SarnicTransIf* iface = createSarnicTrans();
    auto* trans = dynamic_cast<::SarnicTrans::SarnicTrans*>(iface);
    ASSERT_NE(trans, nullptr);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        SarnicEvent e;
        iface->waitEvent(&e, 60000);
        returned = true;
    });
    // An uninit that comes before the wait would pass without waking anyone.
    const bool blocked = nimbra::test::waitUntil([&] { return trans->blockedWaiters() == 1; });
    globalUnInit(kModeTcp, iface);
    EXPECT_TRUE(blocked) << "the waiter never blocked";
    EXPECT_TRUE(nimbra::test::waitUntil([&] { return returned.load(); }, 2000ms));
    waiter.join();
    delete iface;
    EXPECT_TRUE(before.threadsBack()) << "the transport thread outlived uninit";
}

// A host log sink that holds the transport thread on its way out ("tcp exit main thread")
// until released, and keeps every line it was given.
struct StuckSink {
    static StuckSink& get() {
        static StuckSink s;
        return s;
    }
    static void sink(int, const char* text) { get().log(text); }
    void log(const char* text) {
        std::unique_lock<std::mutex> lock(mutex);
        lines.emplace_back(text);
        if (std::string(text).find("tcp exit main thread") == std::string::npos) return;
        held = true;
        changed.notify_all();
        // Bounded, so that a test that fails still ends.
        changed.wait_for(lock, nimbra::test::scaled(20000ms), [&] { return released; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool saw(const std::string& needle) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool held = false;
    bool released = false;
};

// uninit joined the transport thread without a bound after its 200 ms wait, under the init
// lock: a transport thread held in a host's log sink hung it for as long as the sink held.
TEST(Facade, UninitReturnsWhileTheTransportThreadIsHeldInAHostSinkAndRestartsOnceItEnds) {
    StuckSink& sink = StuckSink::get();
    SarnicConfig config;
    config.transMode = kModeTcp;
    config.logSink = &StuckSink::sink;
    ASSERT_TRUE(globalInit(config));
    SarnicTransIf* iface = createSarnicTrans();

    std::atomic<bool> returned{false};
    std::thread host([&] {
        globalUnInit(kModeTcp, iface);
        returned = true;
    });
    const bool uninitReturned = nimbra::test::waitUntil([&] { return returned.load(); }, 3000ms);
    EXPECT_TRUE(uninitReturned) << "uninit waited for the held transport thread";
    EXPECT_TRUE(sink.saw("sarnic uninit cost time ms:"));
    EXPECT_TRUE(sink.saw("left to end by itself, pinned:1")) << "the code of the thread left running may be unloaded";
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_TRUE(sink.held) << "the transport thread never reached the sink";
    }
    // A second loop must not run beside the one still on its way out.
    if (uninitReturned) {
        EXPECT_FALSE(globalInit(config));
    }
    const size_t linesBeforeRelease = [&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.lines.size();
    }();
    sink.release();
    host.join();
    ASSERT_TRUE(nimbra::test::waitUntil([] { return !TcpTransV1::TcpTransIf::threadRunning(); }));
    if (uninitReturned) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.lines.size(), linesBeforeRelease) << "the thread left behind called the host again";
    }

    // Once it has ended, the next start joins it and runs as before.
    const nimbra::test::ResourceSnapshot before;
    ASSERT_TRUE(globalInit(config));
    globalUnInit(kModeTcp, iface);
    delete iface;
    EXPECT_TRUE(before.threadsBack()) << "a transport thread was left behind";
}

}  // namespace
