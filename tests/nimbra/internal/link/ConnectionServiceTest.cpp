// The connection service over the whole transport path, against loopback peers: the events
// the AP link sees, each exactly once, and the service's start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/NimbraException.h"
#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "nimbra/internal/link/Liveness.h"
#include "nimbra/internal/core/Logger.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"
#include "support/WireBytes.h"

using namespace std::chrono_literals;
using nimbra::test::advanceClock;
using nimbra::test::frame;
using nimbra::test::LoopbackPeer;
using nimbra::test::waitUntil;
namespace platform = nimbra::platform;

namespace nimbra {
namespace {

// The key-exchange answer: one varstr.
std::string keyExchangeAnswer() { return frame(13060, std::string("\x03\x00key", 5)); }

class RecordingCallback : public ConnectionCallback {
public:
    struct Event {
        std::string kind;
        uint64_t id;
        DisconnectReason reason;  // disconnected only
    };
    void onConnected(uint64_t id) override { add("connected", id); }
    void onConnectFailed(uint64_t id) override { add("failed", id); }
    void onDisconnected(uint64_t id, DisconnectReason reason) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytesAtDisconnect = m_bytes.size();
        }
        add("disconnected", id, reason);
    }
    size_t bytesAtDisconnect() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytesAtDisconnect;
    }
    void onRecv(uint64_t id, const char* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.append(data, length);
        (void)id;
    }
    // With keepLoans, every loan is kept, as the AP link keeps them until the SDK thread has
    // processed their bytes; the transport must go on lending the next bytes meanwhile.
    void onRecvLoan(uint64_t id, TransCommonV3::RecvLoan&& loan) override {
        TransCommonV3::RecvLoan passed;  // given back outside the lock
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.append(loan.data(), loan.size());
        if (keepLoans)
            m_kept.push_back(std::move(loan));
        else
            passed = std::move(loan);
        (void)id;
    }
    bool keepLoans = false;  // under m_mutex once the service runs
    void setKeepLoans(bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        keepLoans = on;
    }
    size_t kept() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept.size();
    }
    // Stops keeping and gives every kept loan back.
    void giveBackKept() {
        std::vector<TransCommonV3::RecvLoan> kept;
        std::lock_guard<std::mutex> lock(m_mutex);
        keepLoans = false;
        kept.swap(m_kept);
    }
    size_t count(const std::string& kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(
            std::count_if(m_events.begin(), m_events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t byteCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes.size();
    }
    std::string bytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    void add(const char* kind, uint64_t id, DisconnectReason reason = DisconnectReason::kUnknown) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({kind, id, reason});
    }
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::string m_bytes;
    std::vector<TransCommonV3::RecvLoan> m_kept;
    size_t m_bytesAtDisconnect = 0;
};

// A real SDK thread runs start, stop and connect, as the load step does.
class ConnectionServiceTest : public ::testing::Test {
protected:
    // The dispatcher comes first, since the service accepts start only on the SDK thread and onSdk
    // needs that thread running.
    void SetUp() override {
        ASSERT_TRUE(m_dispatcher.start());
        Dispatcher::setCurrent(&m_dispatcher);
        onSdk([&] { m_service.start(&m_callback); });
    }
    // Stopping here also protects the callback: members are destroyed in reverse order, so
    // m_callback goes before m_service and must not be called by then.
    void TearDown() override {
        onSdk([&] { m_service.stop(); });
        m_dispatcher.stop();
        Dispatcher::setCurrent(nullptr);
    }
    // Returns only after the job has run, which is why the callers' lambdas may capture locals by
    // reference and read the results right after.
    void onSdk(std::function<void()> job) { m_dispatcher.sync(Action{"test", std::move(job)}); }
    // A result of 0 means the endpoint was refused outright. Any other id only says that the
    // attempt has begun; its outcome arrives later as an event.
    uint64_t connect(uint16_t port, const char* ip = "127.0.0.1") {
        uint64_t id = 0;
        onSdk([&] { id = m_service.connect(EndPoint{EndPoint::kTypeTcp, ip, port}); });
        return id;
    }
    // Connects to the peer and completes the key exchange.
    uint64_t connectPeer(LoopbackPeer& peer) {
        // Counted relative to the start, so the helper also works when the callback has already
        // seen earlier connections, as in the table of log lines below.
        const size_t connectedBefore = m_callback.count("connected");
        const uint16_t port = peer.listen(platform::Family::V4);
        const uint64_t id = connect(port);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(peer.accept());
        EXPECT_TRUE(peer.sendAll(keyExchangeAnswer()));
        EXPECT_TRUE(waitUntil([&] { return m_callback.count("connected") == connectedBefore + 1; }));
        return id;
    }
    // Gives late duplicates a chance to show up.
    void settle() { std::this_thread::sleep_for(nimbra::test::scaled(400ms)); }

    PortableDispatcher m_dispatcher{"SVC"};
    ConnectionServiceImpl m_service{1};
    RecordingCallback m_callback;
};

TEST_F(ConnectionServiceTest, AReceiverThatKeepsEachLoanGetsEveryByteInOrder) {
    m_callback.setKeepLoans(true);
    LoopbackPeer peer;
    connectPeer(peer);
    // Several reads' worth, each byte telling its place.
    std::string sent;
    // Payloads vary from 1000 to 1006 letters and end in their index, so frames drift against the
    // buffer's edges. For i = 27 the payload is 1006 times 'b' followed by "27".
    for (uint32_t i = 0; sent.size() < 5 * ConnectionServiceImpl::kRecvBufferSize; ++i)
        sent += frame(0x1234, std::string(1000 + i % 7, static_cast<char>('a' + i % 26)) + std::to_string(i));
    ASSERT_TRUE(peer.sendAll(sent));
    ASSERT_TRUE(waitUntil([&] { return m_callback.bytes().size() >= sent.size(); }));
    EXPECT_EQ(m_callback.bytes(), sent);
    // At least five buffers' worth was sent, so with no loan larger than one buffer there must be
    // five or more of them.
    EXPECT_GE(m_callback.kept(), 5u);
}

// Kept loans keep their room in the transport's receive queue: once it is full the transport
// stops reading the socket (the sender blocks) instead of closing the session, and giving the
// loans back lets the rest through, whole and in order. A full queue of lent bytes used to be
// taken for a packet too long for any queue, which closed the session.
TEST_F(ConnectionServiceTest, KeptLoansHoldTheStreamBackAndGivingThemBackResumesIt) {
    m_callback.setKeepLoans(true);
    LoopbackPeer peer;
    connectPeer(peer);
    // More than the receive queue, the socket's input and both kernel buffers can hold.
    std::string sent;
    // Stops at the first frame that reaches 48 MiB. The index leads each payload and the length
    // varies between 16000 and 16012 letters, so a lost or swapped piece changes the text.
    for (uint32_t i = 0; sent.size() < (48u << 20); ++i)
        sent += frame(0x1234, std::to_string(i) + std::string(16000 + i % 13, static_cast<char>('a' + i % 26)));
    // Captures from before the first byte is sent, so the line about the full queue cannot slip
    // past.
    test::TransLogCapture log;
    std::atomic<bool> sentAll{false};
    // Sending needs its own thread: it blocks once the transport stops reading, and the test's
    // thread must stay free to give the loans back.
    std::thread sender([&] { sentAll = peer.sendAll(sent); });
    // The queue is full once the transport logs its refusal to grow it.
    EXPECT_TRUE(waitUntil([&] { return log.contains("circle buffer full"); }, 20000ms));
    settle();
    EXPECT_LT(m_callback.byteCount(), sent.size()) << "the queue took everything: nothing was held back";
    EXPECT_FALSE(sentAll.load());
    EXPECT_EQ(m_callback.count("disconnected"), 0u) << "a full queue of lent bytes closed the session";
    // Also switches keeping off, so the loans that follow go back at once and the queue does not
    // fill a second time.
    m_callback.giveBackKept();
    EXPECT_TRUE(waitUntil([&] { return m_callback.byteCount() >= sent.size(); }, 30000ms));
    sender.join();
    EXPECT_TRUE(sentAll.load());
    // Compared as a plain bool because a failing EXPECT_EQ would try to print both strings, each
    // over 48 MiB.
    EXPECT_TRUE(m_callback.bytes() == sent) << "bytes lost, reordered or changed";
    EXPECT_EQ(m_callback.count("disconnected"), 0u);
}

TEST_F(ConnectionServiceTest, ConnectedOnlyAfterTheKeyExchangeAnswer) {
    LoopbackPeer peer;
    const uint16_t port = peer.listen(platform::Family::V4);
    const uint64_t id = connect(port);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(peer.accept());
    // The TCP connection stands at this point, so an implementation that reported the bare connect
    // would show its event during this wait.
    settle();
    EXPECT_EQ(m_callback.count("connected"), 0u) << "connected before the key exchange was answered";
    ASSERT_TRUE(peer.sendAll(keyExchangeAnswer()));
    ASSERT_TRUE(waitUntil([&] { return m_callback.count("connected") == 1; }));
    EXPECT_EQ(m_callback.events().front().id, id);
    settle();
    // Counts events of every kind, so a second "connected" fails the test just as a stray "failed"
    // or "disconnected" would.
    EXPECT_EQ(m_callback.events().size(), 1u);
}

TEST_F(ConnectionServiceTest, FramedPacketsGoBothWaysWhole) {
    LoopbackPeer peer;
    const uint64_t id = connectPeer(peer);
    std::string pushed;
    for (int i = 0; i < 50; ++i)
        pushed += frame(0x1000 + i, std::string(static_cast<size_t>(i * 37), static_cast<char>('a' + i % 26)));
    // The answer and the first packets may share one segment with the key exchange; here they
    // follow it in pieces of arbitrary size.
    for (size_t pos = 0; pos < pushed.size(); pos += 700) ASSERT_TRUE(peer.sendAll(pushed.substr(pos, 700)));
    ASSERT_TRUE(waitUntil([&] { return m_callback.bytes().size() >= pushed.size(); }));
    EXPECT_EQ(m_callback.bytes(), pushed);

    const std::string out = frame(0x2000, std::string(5000, 'z')) + frame(0x2001, "tail");
    bool sent = false;
    onSdk([&] { sent = m_service.send(id, out.data(), static_cast<uint32_t>(out.size())); });
    ASSERT_TRUE(sent);
    std::string got;
    ASSERT_TRUE(peer.recvExact(out.size(), &got));
    EXPECT_EQ(got, out);
}

// The answer and two packets are sent in one call. The service has to take the answer for itself
// and deliver just the rest, so the expected bytes hold both data frames and nothing of the key
// exchange.
TEST_F(ConnectionServiceTest, KeyExchangeAndDataInOneSegment) {
    LoopbackPeer peer;
    const uint16_t port = peer.listen(platform::Family::V4);
    ASSERT_NE(connect(port), 0u);
    ASSERT_TRUE(peer.accept());
    const std::string data = frame(77, "first") + frame(78, "second");
    ASSERT_TRUE(peer.sendAll(keyExchangeAnswer() + data));
    ASSERT_TRUE(waitUntil([&] { return m_callback.bytes().size() >= data.size(); }));
    EXPECT_EQ(m_callback.bytes(), data);
    EXPECT_EQ(m_callback.count("connected"), 1u);
}

TEST_F(ConnectionServiceTest, CloseByTheUserGivesNoEvent) {
    LoopbackPeer peer;
    const uint64_t id = connectPeer(peer);
    // This frame may or may not be delivered before the close takes effect, so the test makes no
    // claim about bytes, only about events.
    ASSERT_TRUE(peer.sendAll(frame(5, "queued before the close")));
    onSdk([&] { m_service.close(id); });
    EXPECT_TRUE(peer.waitClosed());
    settle();
    // The one event is the "connected" from connectPeer; a close asked for by the user is not
    // reported back as a disconnect.
    EXPECT_EQ(m_callback.events().size(), 1u) << "an event after close: " << m_callback.events().back().kind;
}

TEST_F(ConnectionServiceTest, PeerCloseGivesOneDisconnectAfterTheLastBytes) {
    LoopbackPeer peer;
    const uint64_t id = connectPeer(peer);
    // A last message right before the close (a forced log-out does this) is delivered first.
    std::string last;
    for (int i = 0; i < 100; ++i) last += frame(3000 + i, std::string(1000, 'q'));
    ASSERT_TRUE(peer.sendAll(last));
    peer.close();
    ASSERT_TRUE(waitUntil([&] { return m_callback.count("disconnected") == 1; }));
    EXPECT_EQ(m_callback.events().back().id, id);
    // The total received at the end could not show the order. This count was taken inside
    // onDisconnected, so it proves that no byte came after the event.
    EXPECT_EQ(m_callback.bytesAtDisconnect(), last.size());
    EXPECT_EQ(m_callback.bytes(), last);
    settle();
    // One "connected" and one "disconnected", with nothing added during the wait.
    EXPECT_EQ(m_callback.events().size(), 2u);
}

// The link logs why its connection ended: the transport's reason must survive to the callback.
TEST_F(ConnectionServiceTest, EachWayAConnectionEndsCarriesItsReason) {
    struct Case {
        const char* name;
        std::function<void(LoopbackPeer&)> end;
        DisconnectReason want;
    };
    const Case cases[] = {
        {"peer close", [](LoopbackPeer& p) { p.close(); }, DisconnectReason::kPeerClosed},
        {"peer reset", [](LoopbackPeer& p) { p.reset(); },
         test::kResetReadsAsClose ? DisconnectReason::kPeerClosed : DisconnectReason::kReset},
        // Taken for the peer's close before: the transport asks to close, the socket obeys.
        {"length below the header", [](LoopbackPeer& p) { EXPECT_TRUE(p.sendAll(test::le32(5) + "abcdef")); },
         DisconnectReason::kFramingError},
        {"length beyond any input",
         [](LoopbackPeer& p) {
             EXPECT_TRUE(p.sendAll(test::le32(0x7FFFFFF0u) + test::le32(0x1234) + test::le16(200)));
         },
         DisconnectReason::kFramingError},
        {"silence", [](LoopbackPeer&) { advanceClock(std::chrono::milliseconds(kLivenessMs) + 1s); },
         DisconnectReason::kTransferTimeout},
    };
    for (const Case& c : cases) {
        LoopbackPeer peer;
        const uint64_t id = connectPeer(peer);
        const size_t before = m_callback.count("disconnected");
        c.end(peer);
        ASSERT_TRUE(waitUntil([&] { return m_callback.count("disconnected") == before + 1; })) << c.name;
        const RecordingCallback::Event last = m_callback.events().back();
        EXPECT_EQ(last.id, id) << c.name;
        EXPECT_EQ(disconnectReasonText(last.reason), std::string(disconnectReasonText(c.want))) << c.name;
    }
}

TEST_F(ConnectionServiceTest, RefusedConnectGivesOneConnectFailed) {
    const uint16_t port = nimbra::test::closedPort(platform::Family::V4);
    const uint64_t id = connect(port);
    // The refusal is not known yet when connect returns, so the caller still gets a real id, and
    // the later event carries the same one.
    ASSERT_NE(id, 0u);
    // Windows takes about two seconds to report a refused loopback connect.
    ASSERT_TRUE(waitUntil([&] { return m_callback.count("failed") == 1; }, 8000ms));
    EXPECT_EQ(m_callback.events().front().id, id);
    settle();
    EXPECT_EQ(m_callback.events().size(), 1u);
}

TEST_F(ConnectionServiceTest, IPv6PeerConnects) {
    LoopbackPeer peer;
    const uint16_t port = peer.listen(platform::Family::V6);
    // Port 0 stands for a listen that did not succeed; a machine without IPv6 skips the test
    // instead of failing it.
    if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_NE(connect(port, "::1"), 0u);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.sendAll(keyExchangeAnswer()));
    EXPECT_TRUE(waitUntil([&] { return m_callback.count("connected") == 1; }));
}

TEST_F(ConnectionServiceTest, PendingConnectTimesOut) {
    // A listener whose backlog is full and that never accepts: the kernel leaves further
    // handshakes unanswered, so the service's connect stays pending.
    const platform::SocketHandle listener = platform::openStream(platform::Family::V4);
    // Binding to port 0 lets the system choose a free port, which localAddress reads back for the
    // connects below.
    ASSERT_TRUE(platform::bindTo(listener, nimbra::test::loopback(platform::Family::V4, 0)));
    ASSERT_TRUE(platform::listenOn(listener, 0));
    platform::SockAddr addr;
    ASSERT_TRUE(platform::localAddress(listener, &addr));
    std::vector<platform::SocketHandle> fillers;
    for (int i = 0; i < 4; ++i) {
        const platform::SocketHandle h = platform::openStream(platform::Family::V4);
        platform::setNonBlocking(h, true);
        // The results are ignored on purpose: being non-blocking, these connects may finish or
        // stay pending, and either way they use up the listener's backlog.
        platform::connectTo(h, addr);
        fillers.push_back(h);
    }
    std::this_thread::sleep_for(100ms);
    const uint64_t id = connect(addr.port);
    ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(100ms);
    // Shows that the connect is really pending. Had it succeeded or failed by itself, the later
    // event would say nothing about the time-out.
    EXPECT_EQ(m_callback.events().size(), 0u);
    // Moves the test clock instead of waiting, so the time-out is reached without four real
    // seconds passing.
    advanceClock(4s);
    ASSERT_TRUE(waitUntil([&] { return m_callback.count("failed") == 1; }));
    EXPECT_EQ(m_callback.events().front().id, id);
    settle();
    EXPECT_EQ(m_callback.events().size(), 1u);
    for (platform::SocketHandle h : fillers) platform::closeSocket(h);
    platform::closeSocket(listener);
}

TEST_F(ConnectionServiceTest, SilenceAfterTheKeyExchangeTimesOut) {
    LoopbackPeer peer;
    const uint64_t id = connectPeer(peer);
    // The two jumps bracket the limit: 40 s of silence must leave the session alone, and 40 + 6 =
    // 46 s must end it.
    advanceClock(40s);
    settle();
    EXPECT_EQ(m_callback.count("disconnected"), 0u) << "timed out before 45 s of silence";
    advanceClock(6s);
    ASSERT_TRUE(waitUntil([&] { return m_callback.count("disconnected") == 1; }));
    EXPECT_EQ(m_callback.events().back().id, id);
    EXPECT_TRUE(peer.waitClosed());
    settle();
    EXPECT_EQ(m_callback.events().size(), 2u);
}

// Fault: a peer that takes the connection and never answers the key exchange held the attempt
// for the 45 s of a live link's silence, while the connect logged 10 s. No connected event, and
// 10 s of silence end the session as a transfer time-out, counted as one.
TEST_F(ConnectionServiceTest, KeyExchangeNeverAnsweredEndsAsATransferTimeOutAfter10sOfSilence) {
    nimbra::test::LogCapture log;
    // Read before the connect, whose command orders this read before the transport's count.
    auto* stats = TalvoTrans::StatReportManager::getInstance();
    const uint32_t timeOutsBefore = stats->abnormal().tcpTransTimeoutCnt;
    LoopbackPeer peer;
    const uint64_t id = connect(peer.listen(platform::Family::V4));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(peer.accept());
    // The silence counts from the moment the engine saw the connection complete.
    ASSERT_TRUE(waitUntil([&] { return log.contains("sessionId:" + std::to_string(id) + " onConnected"); }));
    bool loggedTrue = false;
    for (const nimbra::test::LogCapture::Line& l : log.matching("sessionId:" + std::to_string(id) + " prototype:"))
        loggedTrue = loggedTrue || l.text.find(" transTimeout:10000 ") != std::string::npos;
    EXPECT_TRUE(loggedTrue) << "the connect logs another limit than the one in force";
    // Real time runs on as well, slower under Wine and the thread sanitizer: leave it a margin.
    const std::chrono::seconds margin(test::kTimeScale);
    advanceClock(10s - margin);
    settle();
    EXPECT_TRUE(m_callback.events().empty()) << "an event before 10 s: " << m_callback.events().front().kind;
    advanceClock(margin + 1s);
    ASSERT_TRUE(waitUntil([&] { return m_callback.count("disconnected") == 1; }));
    EXPECT_EQ(m_callback.events().size(), 1u) << "connected without a key exchange";
    EXPECT_EQ(m_callback.events().back().id, id);
    EXPECT_TRUE(log.contains("Trans timeout and need disconnect session, sessionId: " + std::to_string(id)))
        << "ended otherwise than by the transfer time-out";
    EXPECT_TRUE(peer.waitClosed());
    // Read once the transport thread, which counts, has been joined.
    onSdk([&] { m_service.stop(); });
    EXPECT_EQ(stats->abnormal().tcpTransTimeoutCnt - timeOutsBefore, 1u);
    onSdk([&] { m_service.start(&m_callback); });
}

TEST_F(ConnectionServiceTest, TrafficPostponesTheTransferTimeOut) {
    LoopbackPeer peer;
    connectPeer(peer);
    advanceClock(40s);
    ASSERT_TRUE(peer.sendAll(frame(9, "alive")));
    // The bytes must have arrived before the second jump. Otherwise the clock could reach 80 s
    // with no traffic seen, and the session would time out.
    ASSERT_TRUE(waitUntil([&] { return !m_callback.bytes().empty(); }));
    advanceClock(40s);
    settle();
    // In all 80 s have passed since the key exchange but only 40 s since the last frame, so the
    // limit runs from the latest traffic.
    EXPECT_EQ(m_callback.count("disconnected"), 0u);
}

// Fault: a service thread that waits on a period, or that only notices an event at the end of
// its wait, delivers a period late and holds stop for a period. Idle for a while (its waits
// found nothing), it must still take the next bytes, and stop, at once.
TEST_F(ConnectionServiceTest, AnIdleServiceTakesTheNextBytesAndItsStopAtOnce) {
    LoopbackPeer peer;
    connectPeer(peer);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(100ms);
        const size_t before = m_callback.bytes().size();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer.sendAll(frame(9, "next")));
        ASSERT_TRUE(waitUntil([&] { return m_callback.bytes().size() > before; })) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, nimbra::test::scaled(50ms)) << "round " << round;
    }
    std::this_thread::sleep_for(100ms);
    const auto stopAt = std::chrono::steady_clock::now();
    onSdk([&] { m_service.stop(); });
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, nimbra::test::scaled(150ms)) << "stop waited for a period";
    onSdk([&] { m_service.start(&m_callback); });  // for the teardown's stop
}

TEST_F(ConnectionServiceTest, StatisticsLineOnlyAfterTrafficAndAtMostEveryFiveSeconds) {
    nimbra::test::LogCapture log;
    advanceClock(6s);
    settle();
    EXPECT_FALSE(log.contains("transLog")) << "logged with no traffic";
    LoopbackPeer peer;
    connectPeer(peer);
    ASSERT_TRUE(peer.sendAll(frame(9, "counted")));
    ASSERT_TRUE(waitUntil([&] { return !m_callback.bytes().empty(); }));
    advanceClock(6s);
    // The 17 bytes are the frame's 7 payload bytes and 10 of framing; the key-exchange answer is
    // not part of the total.
    ASSERT_TRUE(waitUntil([&] { return log.contains("recvTotalLen: 17"); }));
    settle();
    EXPECT_EQ(log.matching("transLog").size(), 1u);
}

// The service's own lines, whole, at their levels, one case per event or refusal.
TEST_F(ConnectionServiceTest, EachEventAndRefusalLeavesItsLine) {
    const std::string tag = "[SVC-ConnectionService] ";
    struct Line {
        std::string text;
        int level;
        bool prefixOnly;  // the rest is a pointer or a time
    };
    struct Case {
        const char* name;
        std::function<std::vector<Line>(LoopbackPeer&)> run;
    };
    const Case cases[] = {
        {"stop and start",
         [&](LoopbackPeer&) {
             onSdk([&] { m_service.stop(); });
             onSdk([&] { m_service.start(&m_callback); });
             return std::vector<Line>{{tag + "_run | exit sarnic thread uninit ms:", log::kInfo, true},
                                      {tag + "stop | stop cost:", log::kInfo, true},
                                      {tag + "start | SVC-ConnectionService start:", log::kInfo, false}};
         }},
        {"connect and connected",
         [&](LoopbackPeer& peer) {
             const uint16_t port = peer.listen(platform::Family::V4);
             const size_t connectedBefore = m_callback.count("connected");
             const std::string id = std::to_string(connect(port));
             EXPECT_TRUE(peer.accept());
             EXPECT_TRUE(peer.sendAll(keyExchangeAnswer()));
             EXPECT_TRUE(waitUntil([&] { return m_callback.count("connected") == connectedBefore + 1; }));
             const std::string p = std::to_string(port);
             return std::vector<Line>{
                 {tag + "connect | connectip: 127.0.0.1, port: " + p +
                      ", type: 0, prototypeL:2, transMode: 1, connId: " + id + ", sarnicTrans: ",
                  log::kInfo, true},
                 {tag + "_run | Connected success, connId: " + id + ", ip: 127.0.0.1, port: " + p + ", transMode: 2",
                  log::kInfo, false}};
         }},
        {"connect that fails",
         [&](LoopbackPeer&) {
             // The loopback net's broadcast address, refused inside the connect call.
             const std::string id = std::to_string(connect(9, "127.255.255.255"));
             return std::vector<Line>{{tag + "_run | Connected timeout, connId: " + id, log::kInfo, false}};
         }},
        {"peer close",
         [&](LoopbackPeer& peer) {
             const std::string id = std::to_string(connectPeer(peer));
             peer.close();
             return std::vector<Line>{{tag + "_run | Recv close event, connId: " + id, log::kInfo, false}};
         }},
        {"silence",
         [&](LoopbackPeer& peer) {
             const std::string id = std::to_string(connectPeer(peer));
             advanceClock(46s);
             return std::vector<Line>{
                 {tag + "_run | Trans timeout and need disconnect session, sessionId: " + id, log::kInfo, false}};
         }},
        {"send on an unknown id",
         [&](LoopbackPeer&) {
             onSdk([&] { EXPECT_FALSE(m_service.send(987654, "abc", 3)); });
             return std::vector<Line>{{tag + "send | The connId is not exist.", log::kError, false}};
         }},
        {"send of more than the queue can hold",
         [&](LoopbackPeer& peer) {
             const uint64_t id = connectPeer(peer);
             const std::string big(5u << 20, 'b');
             onSdk([&] { EXPECT_FALSE(m_service.send(id, big.data(), static_cast<uint32_t>(big.size()))); });
             return std::vector<Line>{{tag + "send | The send buffer is full.", log::kError, false}};
         }},
    };
    for (const Case& c : cases) {
        nimbra::test::LogCapture log;
        LoopbackPeer peer;
        for (const Line& want : c.run(peer)) {
            auto found = [&](nimbra::test::LogCapture::Line* out) {
                for (const auto& l : log.lines()) {
                    if (want.prefixOnly
                            ? l.text.compare(0, want.text.size(), want.text) == 0 && l.text.size() > want.text.size()
                            : l.text == want.text) {
                        *out = l;
                        return true;
                    }
                }
                return false;
            };
            nimbra::test::LogCapture::Line line;
            EXPECT_TRUE(waitUntil([&] { return found(&line); })) << c.name << ": no line \"" << want.text << "\"";
            if (!found(&line)) continue;
            EXPECT_EQ(line.level, want.level) << c.name << ": " << want.text;
        }
    }
}

// These calls come straight from the test's thread instead of through onSdk. Each has to throw
// without taking effect, as the service must still be running for TearDown to stop.
TEST_F(ConnectionServiceTest, ThreadBoundOperationsRefuseOtherThreads) {
    EXPECT_THROW(m_service.connect(EndPoint{EndPoint::kTypeTcp, "127.0.0.1", 1}), NimbraException);
    EXPECT_THROW(m_service.stop(), NimbraException);
    EXPECT_THROW(m_service.start(&m_callback), NimbraException);
}

TEST_F(ConnectionServiceTest, NonTcpEndpointIsRefused) {
    // Starts at 1 so that the 0 checked below can only come from connect itself.
    uint64_t id = 1;
    onSdk([&] { id = m_service.connect(EndPoint{1, "127.0.0.1", 80}); });
    EXPECT_EQ(id, 0u);
}

TEST(ConnectionServiceLifecycle, FiftyStartStopCyclesLeaveNoThreadOrSocket) {
    PortableDispatcher dispatcher("SVC");
    ASSERT_TRUE(dispatcher.start());
    Dispatcher::setCurrent(&dispatcher);
    ConnectionServiceImpl service(1);
    DummyConnectionCallback callback;
    auto cycle = [&](bool withSession, LoopbackPeer* peer) {
        dispatcher.sync(Action{"start", [&] { service.start(&callback); }});
        // Stop then meets a session whose key exchange was never answered and which nobody closed,
        // so stop alone has to release it.
        if (withSession) {
            uint64_t id = 0;
            const uint16_t port = peer->listen(platform::Family::V4);
            dispatcher.sync(Action{"connect", [&] { id = service.connect(EndPoint{0, "127.0.0.1", port}); }});
            EXPECT_NE(id, 0u);
            EXPECT_TRUE(peer->accept());
        }
        dispatcher.sync(Action{"stop", [&] { service.stop(); }});
    };
    // The first start creates the engine's process-wide pipe, which stays.
    cycle(false, nullptr);
    // Taken after the first cycle, so that what the engine keeps for the whole process is already
    // part of the baseline.
    const nimbra::test::ResourceSnapshot before;
    for (int i = 0; i < 49; ++i) {
        LoopbackPeer peer;
        // With the cycle above this makes fifty. Ten of these 49 open a session, at i = 0, 5, 10
        // and so on up to 45. The peer is local to each round, so its own sockets are gone before
        // the final count.
        cycle(i % 5 == 0, &peer);
    }
    // Compared while the dispatcher still runs, because its thread was already there when the
    // snapshot was taken.
    EXPECT_TRUE(before.threadsBack());
    EXPECT_TRUE(before.handlesBack());
    dispatcher.stop();
    Dispatcher::setCurrent(nullptr);
}

}  // namespace
}  // namespace nimbra
