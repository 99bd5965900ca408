/*
 * Runs UdpSocket over real loopback datagrams, through the fixture's SelectorEPoll or by direct
 * calls to bind, send and onReadSocket. A DatagramEndpoint attached to a socket cuts what arrives
 * into packets, records them and, while echo is on, answers through the same socket, so one loop
 * drives both directions of an exchange. Sockets are locals of each test body, while the selector
 * belongs to the fixture and outlives them. A socket that was added is therefore removed before
 * the body ends, and the fixture checks for leaked handles afterwards.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <string>
#include <vector>

#include "common/SelectorEPoll.h"
#include "common/UdpSocket.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace TransCommonV3;
using namespace std::chrono_literals;
namespace platform = nimbra::platform;
using nimbra::test::Packet;
using nimbra::test::runLoopUntil;

namespace {

const uint32_t kLoopback = platform::ipv4FromText("127.0.0.1");

// Cuts each datagram as one packet and answers it with uri + 1 to the sender.
class DatagramEndpoint : public SocketHandler {
public:
    // Returns the number of packets cut and the bytes they used. The cast below is unchecked, so
    // an echoing endpoint may be attached to a UdpSocket only. The reply goes to u->peer(), read
    // during the callback, while it still names the sender of this datagram.
    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length, SocketBase* s) override {
        std::vector<Packet> cut;
        const size_t used = nimbra::test::cutPackets(data, length, &cut);
        for (const Packet& p : cut) {
            packets.push_back(p);
            if (echo) {
                auto* u = static_cast<UdpSocket*>(s);
                const std::string reply = nimbra::test::frame(p.uri + 1, p.body);
                u->SendBin(u->peer(), reply.data(), static_cast<uint32_t>(reply.size()));
            }
        }
        return {static_cast<uint32_t>(cut.size()), static_cast<uint32_t>(used)};
    }
    void onClose(SocketBase*) override { ++closes; }
    bool echo = true;
    std::vector<Packet> packets;
    int closes = 0;
};

class UdpSocketTest : public ::testing::Test {
protected:
    // Runs after the body's local sockets are destroyed but before sel and resources are, because
    // members go after the destructor body.
    ~UdpSocketTest() override { EXPECT_TRUE(resources.handlesBack()) << "a socket was left open"; }
    nimbra::test::ResourceSnapshot resources;
    SelectorEPoll sel;
};

struct UdpCase {
    const char* name;
    platform::Family family;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds GetParam without bringing in a second ::testing::Test base beside the
// fixture's.
class UdpExchange : public UdpSocketTest, public ::testing::WithParamInterface<UdpCase> {};

TEST_P(UdpExchange, EachDatagramIsOnePacketBothWays) {
    const bool v6 = GetParam().family == platform::Family::V6;
    DatagramEndpoint server, client;
    // Only one side may echo, or the two endpoints would answer each other without end.
    client.echo = false;
    UdpSocket a(&server), b(&client);
    uint16_t portA = 0;
    if (v6) {
        ASSERT_TRUE(a.BindAnyV6());
        ASSERT_TRUE(b.BindAnyV6());
        portA = a.localPort();
    } else {
        // Port 0 lets the system pick a free port. Bind returns the chosen port, or 0 on failure,
        // whereas BindAnyV6 only reports success and needs localPort().
        portA = a.Bind(kLoopback, 0, false);
        ASSERT_NE(b.Bind(kLoopback, 0, false), 0);
    }
    ASSERT_NE(portA, 0);
    sel.addSocket(&a, 0, SelectorEPoll::kMaskRead);
    sel.addSocket(&b, 0, SelectorEPoll::kMaskRead);
    const SocketAddress target(v6 ? "::1" : "127.0.0.1", portA);
    // Covers an empty body, and one far above a usual 1500-byte MTU yet below the 65507 bytes that
    // an IPv4 datagram can carry.
    const std::vector<size_t> sizes = {0, 1, 1400, 60000};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string f =
            nimbra::test::frame(500 + static_cast<uint32_t>(i), std::string(sizes[i], 'a' + static_cast<char>(i)));
        ASSERT_EQ(b.SendBin(target, f.data(), static_cast<uint32_t>(f.size())), static_cast<int>(f.size()));
    }
    // Waiting for the client is enough: the server records a packet before it replies. For i = 2
    // the server sees uri 502 and the client 503, with 1400 bytes of 'c'.
    ASSERT_TRUE(runLoopUntil(sel, [&] { return client.packets.size() == sizes.size(); }));
    ASSERT_EQ(server.packets.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(server.packets[i].uri, 500 + i);
        EXPECT_EQ(client.packets[i].uri, 501 + i);
        EXPECT_EQ(client.packets[i].body.size(), sizes[i]);
    }
    EXPECT_EQ(a.peer().port(), b.localPort());
    EXPECT_EQ(a.peer().addressText(), v6 ? "::1" : "127.0.0.1");
    sel.removeSocket(&a);
    sel.removeSocket(&b);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpExchange,
                         ::testing::Values(UdpCase{"V4", platform::Family::V4}, UdpCase{"V6", platform::Family::V6}),
                         [](const ::testing::TestParamInfo<UdpCase>& i) { return std::string(i.param.name); });

TEST_F(UdpSocketTest, ReadsAtMostFiveDatagramsPerReadiness) {
    DatagramEndpoint ep;
    ep.echo = false;
    UdpSocket a(&ep), b(nullptr);
    const uint16_t port = a.Bind(kLoopback, 0, false);
    ASSERT_NE(b.Bind(kLoopback, 0, false), 0);
    const std::string f = nimbra::test::frame(1, "x");
    for (int i = 0; i < 7; ++i) ASSERT_GT(b.SendBin(kLoopback, port, f.data(), static_cast<uint32_t>(f.size())), 0);
    // waitReady polls with a zero timeout, so waitUntil does the waiting.
    ASSERT_TRUE(nimbra::test::waitUntil([&] {
        platform::WaitEntry e;
        e.handle = a.handle();
        e.wantRead = true;
        return platform::waitReady(&e, 1, 0) > 0;
    }));
    // No selector is involved, so each call stands for one readiness: seven datagrams are read as
    // 5, then 2, then 0.
    EXPECT_EQ(a.onReadSocket(), 5);
    EXPECT_EQ(ep.packets.size(), 5u);
    EXPECT_EQ(a.onReadSocket(), 2);
    EXPECT_EQ(a.onReadSocket(), 0) << "nothing left: would-block ends the read quietly";
    EXPECT_TRUE(a.alive());
}

TEST_F(UdpSocketTest, BindWithTryNextPortsSkipsABusyPort) {
    UdpSocket busy(nullptr);
    const uint16_t taken = busy.Bind(kLoopback, 0, false);
    ASSERT_NE(taken, 0);
    // The search may reach taken + 99, which must still be a valid port: 65435 gives 65534, while
    // 65436 already skips.
    if (taken > 65535 - 100) GTEST_SKIP() << "no room above the busy port";
    UdpSocket next(nullptr);
    const uint16_t got = next.Bind(kLoopback, taken, true);
    EXPECT_GT(got, taken);
    EXPECT_LE(got, taken + 99);
    EXPECT_EQ(next.localPort(), got);
}

TEST_F(UdpSocketTest, BindOnABusyPortWithoutRetryFailsWithReasonFour) {
    nimbra::test::TransLogCapture log;
    UdpSocket busy(nullptr);
    const uint16_t taken = busy.Bind(kLoopback, 0, false);
    ASSERT_NE(taken, 0);
    UdpSocket again(nullptr);
    EXPECT_EQ(again.Bind(kLoopback, taken, false), 0);
    EXPECT_EQ(again.closeReason(), kCloseBindFailed);
    EXPECT_EQ(again.handle(), kInvalidSocket);
    EXPECT_TRUE(log.contains("bind udp socket port: " + std::to_string(taken) + " failed try more than 10 times"));
}

TEST_F(UdpSocketTest, SendToPortZeroIsRefusedWithoutSending) {
    nimbra::test::TransLogCapture log;
    UdpSocket s(nullptr);
    ASSERT_NE(s.Bind(kLoopback, 0, false), 0);
    EXPECT_EQ(s.SendBin(kLoopback, 0, "a", 1), -1);
    // Both overloads must refuse, and the refusal must not count as a socket failure, so
    // closeReason stays kCloseNone.
    EXPECT_EQ(s.SendBin(SocketAddress("127.0.0.1", 0), "a", 1), -1);
    EXPECT_TRUE(log.contains("cannot send to port 0"));
    EXPECT_EQ(s.closeReason(), kCloseNone);
}

}  // namespace

namespace {

// Some platforms report the ICMP error on the socket's next receive, as Windows does with
// WSAECONNRESET. That error must not close the socket: b's later datagram still has to reach ep.
TEST_F(UdpSocketTest, SendingToAClosedPortDoesNotFailTheSocket) {
    DatagramEndpoint ep;
    ep.echo = false;
    UdpSocket a(&ep), b(nullptr);
    const uint16_t portA = a.Bind(kLoopback, 0, false);
    ASSERT_NE(portA, 0);
    ASSERT_NE(b.Bind(kLoopback, 0, false), 0);
    // A datagram port that was just free: the send draws an ICMP "port unreachable".
    const platform::SocketHandle probe = platform::openDatagram(platform::Family::V4);
    platform::bindTo(probe, nimbra::test::loopback(platform::Family::V4, 0));
    const uint16_t closed = [&] {
        platform::SockAddr addr;
        platform::localAddress(probe, &addr);
        return addr.port;
    }();
    // Closed before the send, or the datagram would simply queue at probe and draw no error. It is
    // also a raw handle that no destructor closes.
    platform::closeSocket(probe);
    const std::string f = nimbra::test::frame(9, "late");
    a.SendBin(kLoopback, closed, f.data(), static_cast<uint32_t>(f.size()));
    sel.addSocket(&a, 0, SelectorEPoll::kMaskRead);
    ASSERT_GT(b.SendBin(kLoopback, portA, f.data(), static_cast<uint32_t>(f.size())), 0);
    // Stopping on a close as well lets a failing socket end the wait at once, so the checks below
    // report it.
    ASSERT_TRUE(runLoopUntil(sel, [&] { return !ep.packets.empty() || ep.closes > 0; }));
    EXPECT_EQ(ep.closes, 0);
    EXPECT_TRUE(a.alive());
    EXPECT_EQ(ep.packets.size(), 1u);
    sel.removeSocket(&a);
}

}  // namespace
