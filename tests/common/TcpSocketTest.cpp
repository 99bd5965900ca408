/*
 * Runs TcpSocket over real loopback connections, with the event loop driven by the test thread and
 * the far end played by a LoopbackPeer, on a second thread where both sides must move at once.
 * Endpoint is the handler behind the loop: it owns the sockets, cuts packets from their input and
 * keeps what the assertions need after a socket is gone. Its mode decides what onDataRecv answers,
 * which is how a test provokes an echo, a close or a stalled input. Endpoint's fields are plain
 * because the loop and the assertions share the test thread; the flags that helper threads set for
 * the loop's conditions are atomic.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/SelectorEPoll.h"
#include "common/TcpSocket.h"
#include "common/WindowPipe.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace TransCommonV3;
using namespace std::chrono_literals;
namespace platform = nimbra::platform;
using nimbra::test::LoopbackPeer;
using nimbra::test::Packet;
using nimbra::test::runLoopUntil;

namespace {

const char* loopbackText(platform::Family f) { return f == platform::Family::V4 ? "127.0.0.1" : "::1"; }

// A repeatable pattern: the same n and seed give the same bytes, so a test can rebuild a body
// instead of storing it. With seed 1 the first bytes are 7, 138 and 13, the last being 269 & 0xFF.
std::string bodyOf(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return s;
}

// The loop side of a connection: cuts packets, optionally echoes them, and records how the
// connection ended. Owns the sockets it is handed (and the ones it accepts).
class Endpoint : public SocketHandler {
public:
    // Echo cuts packets and answers each one, Keep only stores them, CloseRequest asks for the
    // socket to be closed, and ConsumeNothing leaves the input where it is.
    enum class Mode { Echo, Keep, CloseRequest, ConsumeNothing };

    explicit Endpoint(SelectorEPoll& sel) : m_sel(sel) {}
    // Deletes what is still listed. onClose takes a socket off the list before deleting it, so
    // none is deleted twice. The loop must outlive this object, because the sockets unregister
    // from it as they go.
    ~Endpoint() override {
        for (TcpSocket* s : sockets) delete s;
    }

    // The loop reports a listener's readiness here. Accept() may give null, and then nothing is
    // counted. A new socket enters the list before it is registered, so it has an owner from the
    // start.
    int SocketRead(SocketBase* listener) override {
        TcpSocket* s = static_cast<TcpSocket*>(listener)->Accept();
        if (s != nullptr) {
            sockets.push_back(s);
            m_sel.addSocket(s, 0, SelectorEPoll::kMaskRead);
            ++accepted;
        }
        return 0;
    }
    // Returns the number of packets and the number of bytes used, or kCloseRequest in place of the
    // bytes. Reporting only the bytes that were cut is what lets a packet arrive split over
    // several reads.
    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length, SocketBase* socket) override {
        events.push_back("data");
        if (mode == Mode::CloseRequest) return {0, kCloseRequest};
        if (mode == Mode::ConsumeNothing) return {0, 0};
        std::vector<Packet> cut;
        const size_t used = nimbra::test::cutPackets(data, length, &cut);
        for (const Packet& p : cut) {
            if (mode == Mode::Echo) {
                // The reply carries the request's uri plus one, so request 1000 comes back as 1001
                // with the same body.
                const std::string reply = nimbra::test::frame(p.uri + 1, p.body);
                static_cast<TcpSocket*>(socket)->send(reply.data(), static_cast<uint32_t>(reply.size()));
            }
            packets.push_back(p);
        }
        return {static_cast<uint32_t>(cut.size()), static_cast<uint32_t>(used)};
    }
    // Copies the reason and the error first, since the socket does not survive this call. A
    // pointer to it that a test still holds dangles afterwards, so tests read the copies.
    void onClose(SocketBase* socket) override {
        events.push_back("close");
        closeReason = socket->closeReason();
        closeError = socket->closeError();
        ++closes;
        for (auto it = sockets.begin(); it != sockets.end(); ++it) {
            if (*it == socket) {
                sockets.erase(it);
                break;
            }
        }
        delete socket;  // its destructor unregisters it
    }
    void onConnected(SocketBase*) override { ++connectedCalls; }

    // Takes ownership and hands the pointer back as a borrowed one, so that creating and storing a
    // socket fit in one expression.
    TcpSocket* adopt(TcpSocket* s) {
        sockets.push_back(s);
        return s;
    }

    Mode mode = Mode::Echo;
    std::vector<TcpSocket*> sockets;
    std::vector<Packet> packets;
    std::vector<std::string> events;
    int accepted = 0;
    int connectedCalls = 0;
    int closes = 0;
    uint8_t closeReason = 0;
    uint32_t closeError = 0;

private:
    SelectorEPoll& m_sel;
};

class TcpSocketTest : public ::testing::Test {
protected:
    // In the destructor, after the derived fixtures' peers have closed.
    ~TcpSocketTest() override {
        // Must come before the checks: it deletes the remaining sockets, which would otherwise be
        // counted as leaks.
        endpoint.reset();
        EXPECT_EQ(sel.socketCount(), 0u) << "a socket is still registered";
        EXPECT_TRUE(resources.handlesBack()) << "a socket was left open";
        EXPECT_TRUE(resources.threadsBack()) << "a thread was left running";
    }
    // The result of Connect is not looked at, because a non-blocking connect may still be under
    // way on return. Callers run the loop and watch connectedCalls or closes.
    TcpSocket* connectTo(platform::Family f, uint16_t port, bool nonBlocking = true) {
        TcpSocket* s = endpoint->adopt(new TcpSocket(&sel, endpoint.get()));
        s->Connect(SocketAddress(loopbackText(f), port), nonBlocking);
        return s;
    }

    // The order of these members matters: the snapshot is taken before the loop exists, and sel
    // must be built before the endpoint, which keeps a reference to it.
    nimbra::test::ResourceSnapshot resources;
    SelectorEPoll sel;
    std::unique_ptr<Endpoint> endpoint{new Endpoint(sel)};
};

struct ExchangeCase {
    const char* name;
    platform::Family family;
    // True if the loop side listens and the peer connects, false for the opposite roles.
    bool loopListens;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class FramedExchange : public TcpSocketTest, public ::testing::WithParamInterface<ExchangeCase> {};

// Sends seven packets, with bodies from empty to 300,000 bytes, and expects each one echoed. The
// peer needs its own thread because the echo only moves while the test thread runs the loop.
TEST_P(FramedExchange, PacketsOfEverySizeTravelBothWaysIntact) {
    const ExchangeCase& c = GetParam();
    const std::vector<size_t> sizes = {0, 1, 10, 1000, 8192, 20000, 300000};
    std::string stream, expectedEcho;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string body = bodyOf(sizes[i], static_cast<uint32_t>(i));
        stream += nimbra::test::frame(1000 + static_cast<uint32_t>(i), body);
        expectedEcho += nimbra::test::frame(1001 + static_cast<uint32_t>(i), body);
    }
    LoopbackPeer peer;
    uint16_t port = 0;
    if (c.loopListens) {
        TcpSocket* listener = endpoint->adopt(new TcpSocket(&sel, endpoint.get()));
        // Port 0 lets the system choose a free port, which localPort() then reports for the peer.
        ASSERT_TRUE(listener->Listen(SocketAddress(loopbackText(c.family), 0)));
        port = listener->localPort();
    } else {
        port = peer.listen(c.family);
        ASSERT_NE(port, 0);
        // The peer is already listening, so the system can complete this connection before the
        // thread calls accept().
        connectTo(c.family, port);
    }
    std::atomic<bool> peerDone{false};
    std::string echoed;
    bool peerOk = false;
    std::thread far([&] {
        const bool up = c.loopListens ? peer.connect(c.family, port) : peer.accept();
        // Odd-sized pieces, so packets are split at every kind of boundary.
        bool sent = up;
        for (size_t pos = 0; sent && pos < stream.size(); pos += 7777) sent = peer.sendAll(stream.substr(pos, 7777));
        peerOk = sent && peer.recvExact(expectedEcho.size(), &echoed);
        // Set after a failure too, so that the loop ends at once instead of running for its full
        // 10 seconds.
        peerDone = true;
    });
    const bool done = runLoopUntil(
        sel, [&] { return peerDone.load(); }, 10000ms);
    // Joined before the first assertion that can return, since destroying a joinable std::thread
    // ends the program. After the join, echoed and peerOk can be read without a lock.
    far.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(peerOk);
    // Compared inside EXPECT_TRUE so that a difference does not print hundreds of kilobytes.
    EXPECT_TRUE(echoed == expectedEcho) << "the echo differs";
    ASSERT_EQ(endpoint->packets.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(endpoint->packets[i].uri, 1000 + i);
        EXPECT_EQ(endpoint->packets[i].resCode, 200);
        EXPECT_EQ(endpoint->packets[i].body, bodyOf(sizes[i], static_cast<uint32_t>(i)));
    }
    // onConnected is expected for an outgoing connection only; an accepted one is counted in
    // SocketRead.
    EXPECT_EQ(endpoint->connectedCalls, c.loopListens ? 0 : 1);
    EXPECT_EQ(endpoint->accepted, c.loopListens ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, FramedExchange,
                         ::testing::Values(ExchangeCase{"V4LoopConnects", platform::Family::V4, false},
                                           ExchangeCase{"V4LoopListens", platform::Family::V4, true},
                                           ExchangeCase{"V6LoopConnects", platform::Family::V6, false},
                                           ExchangeCase{"V6LoopListens", platform::Family::V6, true}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& i) { return std::string(i.param.name); });

class ConnectRefused : public TcpSocketTest, public ::testing::WithParamInterface<platform::Family> {};

TEST_P(ConnectRefused, AtOnceGivesFalseWithReasonFiveAndNoRegistration) {
    nimbra::test::TransLogCapture log;
    const uint16_t port = nimbra::test::closedPort(GetParam());
    TcpSocket* s = endpoint->adopt(new TcpSocket(&sel, endpoint.get()));
    // A blocking connect learns the refusal in the call itself.
    EXPECT_FALSE(s->Connect(SocketAddress(loopbackText(GetParam()), port), false));
    EXPECT_EQ(s->closeReason(), kCloseConnectFailed);
    EXPECT_NE(s->closeError(), 0u);
    // The failed socket object stays alive without a handle or a registration, and the endpoint
    // still deletes it.
    EXPECT_EQ(s->handle(), kInvalidSocket);
    EXPECT_FALSE(sel.isRegistered(s));
    const std::string target = std::string(GetParam() == platform::Family::V4 ? "127.0.0.1" : "::1") + ":" +
                               std::to_string(port) + ", errno:" + std::to_string(s->closeError());
    EXPECT_TRUE(log.contains("TcpSocket::Connect, fail to connect to " + target));
}

// With a non-blocking connect the refusal arrives as an event, and its reason is kCloseReadFailed,
// not the kCloseConnectFailed of the blocking call. After the loop has run, s must not be used,
// because onClose has deleted it.
TEST_P(ConnectRefused, LaterIsReportedThroughReadinessAndOnClose) {
    nimbra::test::TransLogCapture log;
    const uint16_t port = nimbra::test::closedPort(GetParam());
    TcpSocket* s = connectTo(GetParam(), port, true);
    ASSERT_TRUE(sel.isRegistered(s));
    ASSERT_TRUE(runLoopUntil(
        sel, [&] { return endpoint->closes > 0; }, 5000ms));
    EXPECT_EQ(endpoint->closeReason, kCloseReadFailed);
    EXPECT_NE(endpoint->closeError, 0u);
    EXPECT_EQ(endpoint->connectedCalls, 0);
    EXPECT_TRUE(log.contains("TcpSocket Connect erron=" + std::to_string(endpoint->closeError) + ", addr="));
}

TEST_F(TcpSocketTest, IPv6ListenerOnTheAnyAddressTakesNoIPv4Peer) {
    TcpSocket* listener = endpoint->adopt(new TcpSocket(&sel, endpoint.get()));
    ASSERT_TRUE(listener->Listen(SocketAddress("::", 0)));
    const uint16_t port = listener->localPort();
    // IPv6 sockets are IPv6-only on both builds, as on Windows.
    LoopbackPeer v4;
    // Needs no running loop: the system itself answers a connect to a listening or closed port.
    // The loop runs only later, to accept the IPv6 peer.
    EXPECT_FALSE(v4.connect(platform::Family::V4, port));
    LoopbackPeer v6;
    EXPECT_TRUE(v6.connect(platform::Family::V6, port));
    EXPECT_TRUE(runLoopUntil(sel, [&] { return endpoint->accepted == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Loopback, ConnectRefused, ::testing::Values(platform::Family::V4, platform::Family::V6),
                         [](const ::testing::TestParamInfo<platform::Family>& i) {
                             return std::string(i.param == platform::Family::V4 ? "V4" : "V6");
                         });

// A connection from the loop to a loopback peer, connected before the test body goes on.
class Connected : public TcpSocketTest {
protected:
    // This order lets one thread play both ends: the peer listens, the loop's socket starts to
    // connect, the peer accepts, and the loop then delivers onConnected. A failed ASSERT here
    // makes the test body be skipped.
    void SetUp() override {
        const uint16_t port = peer.listen(platform::Family::V4);
        ASSERT_NE(port, 0);
        socket = connectTo(platform::Family::V4, port);
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(runLoopUntil(sel, [&] { return endpoint->connectedCalls == 1; }));
        ASSERT_TRUE(socket->connected());
    }
    LoopbackPeer peer;
    // Owned by the endpoint, and valid only until onClose runs.
    TcpSocket* socket = nullptr;
};

TEST_F(Connected, PeerCloseEndsTheSocketWithReasonSix) {
    peer.close();
    ASSERT_TRUE(runLoopUntil(sel, [&] { return endpoint->closes == 1; }));
    EXPECT_EQ(endpoint->closeReason, kClosePeerClosed);
}

// Moves the test clock rather than waiting: against a limit of 5 seconds, 3 seconds must change
// nothing and 3 + 3 = 6 must close the socket.
TEST_F(Connected, IdleTimeOutClosesOnlyOnceTheTimeHasPassed) {
    nimbra::test::TransLogCapture log;
    socket->setIdleTimeout(5);
    nimbra::test::advanceClock(3s);
    // The condition never holds, so the loop gets the full 100 ms in which a premature close would
    // show.
    runLoopUntil(
        sel, [] { return false; }, 100ms);
    EXPECT_EQ(endpoint->closes, 0) << "closed before its time-out";
    nimbra::test::advanceClock(3s);
    ASSERT_TRUE(runLoopUntil(
        sel, [&] { return endpoint->closes == 1; }, 3000ms));
    EXPECT_TRUE(log.contains("TcpSocket close timeout connection socket:"));
}

TEST_F(Connected, HandlerAskingToCloseGetsOnCloseInTheSameRead) {
    nimbra::test::TransLogCapture log;
    endpoint->mode = Endpoint::Mode::CloseRequest;
    ASSERT_TRUE(peer.sendAll(nimbra::test::frame(7, "bye")));
    // Waits for the first event, not for the close, so a close put off to a later pass would be
    // missing from the list below.
    ASSERT_TRUE(runLoopUntil(sel, [&] { return !endpoint->events.empty(); }));
    // Nothing ran between the data and the close: the close came from that same read.
    EXPECT_EQ(endpoint->events, (std::vector<std::string>{"data", "close"}));
    // A close that the handler asks for carries the same reason as one made by the peer.
    EXPECT_EQ(endpoint->closeReason, kClosePeerClosed);
    EXPECT_TRUE(log.contains("close the socket initiative socketId:"));
    EXPECT_TRUE(log.contains(" ret=-1"));
    EXPECT_TRUE(peer.waitClosed());
}

// Sends 100 frames before the loop runs or the peer reads, then 100 more from a second thread
// while the loop flushes the first ones. The peer must receive all 200 in the order sent.
TEST_F(Connected, QueuedOutputIsFlushedInOrderWhileAnotherThreadKeepsSending) {
    // Small kernel buffers, so most of what is sent before the peer reads is queued by us.
    platform::setSendBufferSize(socket->handle(), 16384);
    platform::setRecvBufferSize(peer.connection(), 16384);
    std::string expected;
    uint32_t seq = 0;
    // The sequence number goes into both the uri and the body, so swapped frames cannot compare
    // equal.
    auto nextFrame = [&] {
        const std::string f = nimbra::test::frame(seq, bodyOf(32768, seq));
        ++seq;
        return f;
    };
    for (int i = 0; i < 100; ++i) {
        const std::string f = nextFrame();
        expected += f;
        // A refused send returns 0 and passes here as well; the comparison of all bytes at the end
        // is what shows that no frame was dropped.
        ASSERT_GE(socket->send(f.data(), static_cast<uint32_t>(f.size())), 0);
    }
    std::vector<std::string> more;
    // Built before the sender starts, so that seq and expected are touched by the test thread
    // alone.
    for (int i = 0; i < 100; ++i) more.push_back(nextFrame());
    for (const std::string& f : more) expected += f;
    // Without queued bytes at this point the rest would not exercise the flush at all.
    EXPECT_GT(socket->outputBytes(), 0u);
    std::atomic<bool> senderDone{false}, peerDone{false};
    std::string received;
    bool peerOk = false;
    std::thread sender([&] {
        for (const std::string& f : more)
            if (socket->send(f.data(), static_cast<uint32_t>(f.size())) < 0) break;
        senderDone = true;
    });
    std::thread reader([&] {
        peerOk = peer.recvExact(expected.size(), &received, 10000ms);
        peerDone = true;
    });
    const bool done = runLoopUntil(
        sel, [&] { return peerDone.load() && senderDone.load(); }, 15000ms);
    sender.join();
    reader.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(peerOk);
    EXPECT_TRUE(received == expected) << "bytes lost or reordered";
    EXPECT_EQ(socket->outputBytes(), 0u);
    EXPECT_FALSE(socket->writeInterest()) << "an empty output buffer keeps asking for write readiness";
}

// The limit counts blocks, the chunk counts bytes.
struct OutputLimitCase {
    uint32_t limit;
    size_t chunk;
};

class OutputLimit : public Connected, public ::testing::WithParamInterface<OutputLimitCase> {};

// A chunk that is not a whole number of blocks leaves the queue a few blocks short of the buffer's
// maximum, so that the next chunk cannot fit: that send must be refused, not fail the socket.
TEST_P(OutputLimit, SendIsRefusedOnceTheQueueHoldsItsBlockLimit) {
    nimbra::test::TransLogCapture log;
    const uint32_t limit = GetParam().limit;
    socket->SetBufferSize(-1, -1, limit);
    EXPECT_EQ(socket->blockLimit(), limit);
    const std::string chunk(GetParam().chunk, 'q');
    // Rounds up to whole blocks: with blocks of 8192 bytes, a chunk of 65536 needs 8 and one of
    // 65636 needs 9.
    const size_t chunkBlocks = (chunk.size() + TcpSockBuffer::kBlockSize - 1) / TcpSockBuffer::kBlockSize;
    // The queue is full in two cases: it has reached the limit, or the next chunk would pass the
    // buffer's maximum. With a maximum of 1024, 1018 queued blocks and a 9-block chunk give 1027,
    // so the queue is full although it is below its limit. The first test uses >= because one
    // chunk can carry the count past a limit of 2.
    const auto full = [&] {
        return socket->outputBlocks() >= limit || socket->outputBlocks() + chunkBlocks > TcpSockBuffer::kMaxBlocks;
    };
    // The peer reads nothing: first the kernel's buffers fill, then ours, up to the limit.
    for (int i = 0; i < 4000 && !full(); ++i)
        ASSERT_GE(socket->send(chunk.data(), static_cast<uint32_t>(chunk.size())), 0)
            << "a full queue failed the socket instead of refusing the send";
    // The loop above also stops after 4000 sends, so being full has to be asserted.
    ASSERT_TRUE(full());
    const size_t queued = socket->outputBytes();
    // A result of 0 means refused with the socket still usable, where a negative one means
    // failure. The queue must not change, since a partly queued chunk would break the byte stream.
    EXPECT_EQ(socket->send(chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    EXPECT_EQ(socket->outputBytes(), queued) << "a refused send was queued";
    EXPECT_TRUE(socket->alive());
    EXPECT_TRUE(log.contains("tcp socket send buffer error max block:" + std::to_string(limit) +
                             " current:" + std::to_string(socket->outputBlocks())));
}

INSTANTIATE_TEST_SUITE_P(Blocks, OutputLimit,
                         ::testing::Values(OutputLimitCase{2, 65536}, OutputLimitCase{1024, 65536},
                                           OutputLimitCase{1024, 65536 + 100}));

TEST_F(Connected, FullInputThatTheHandlerNeverTakesIsClosedAndTheLoopStaysIdle) {
    nimbra::test::TransLogCapture log;
    endpoint->mode = Endpoint::Mode::ConsumeNothing;
    WindowPipe pipe;  // keeps the loop waiting in the platform wait after the socket is gone
    ASSERT_TRUE(pipe.init(&sel));
    std::atomic<bool> peerDone{false};
    std::thread far([&] {
        // More than the 8 MiB input limit; the send fails once the loop gives up.
        const std::string chunk(1 << 20, 'z');
        // Twelve pieces of 1 MiB are 4 MiB more than the limit, so the input buffer fills before
        // the peer runs out of data.
        for (int i = 0; i < 12 && peer.sendAll(chunk); ++i) {
        }
        peerDone = true;
    });
    const bool closed = runLoopUntil(
        sel, [&] { return endpoint->closes == 1; }, 10000ms);
    // Not an ASSERT: returning here would destroy the joinable thread and skip the clean-up below.
    EXPECT_TRUE(closed);
    EXPECT_EQ(endpoint->closeReason, kCloseFramingError);
    EXPECT_TRUE(log.contains("TcpSocket input buffer full, handler consumed nothing"));
    // Count passes over 300 ms with a 50 ms wait each: a socket readable on every pass would
    // make this thousands.
    int passes = 0;
    const auto start = std::chrono::steady_clock::now();
    runLoopUntil(
        sel,
        [&] {
            ++passes;
            return std::chrono::steady_clock::now() - start >= 300ms;
        },
        2000ms, 50);
    // 300 ms at 50 ms a pass makes about 6 passes; 12 leaves room for a few extra wake-ups.
    EXPECT_LE(passes, 12);
    if (!closed) {
        // Close our end so that the peer's blocked send fails and its thread ends.
        for (TcpSocket* s : endpoint->sockets) delete s;
        // Emptied so that the endpoint's destructor does not delete the same sockets again.
        endpoint->sockets.clear();
    }
    far.join();
    EXPECT_TRUE(peerDone);
}

}  // namespace
