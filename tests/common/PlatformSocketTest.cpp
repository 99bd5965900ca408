// What the platform layer's sockets are like before any protocol touches them.
#include <gtest/gtest.h>

#include "common/platform/Platform.h"

namespace platform = nimbra::platform;

namespace {

// Sets the first and last of the four bytes and leaves the middle two as SockAddr's construction
// made them, which must be zero for this to be 127.0.0.1.
platform::SockAddr loopbackV4(uint16_t port) {
    platform::SockAddr a;
    a.family = platform::Family::V4;
    a.port = port;
    a.addr[0] = 127;
    a.addr[3] = 1;
    return a;
}

// A child process the host starts must not keep the library's connections open.
TEST(PlatformSockets, NoSocketIsInheritedByChildProcesses) {
    const platform::SocketHandle listener = platform::openStream(platform::Family::V4);
    ASSERT_NE(listener, platform::kInvalidSocket);
    ASSERT_TRUE(platform::bindTo(listener, loopbackV4(0)));
    ASSERT_TRUE(platform::listenOn(listener, 1));
    platform::SockAddr bound;
    ASSERT_TRUE(platform::localAddress(listener, &bound));
    const platform::SocketHandle client = platform::openStream(platform::Family::V4);
    ASSERT_EQ(platform::connectTo(client, loopbackV4(bound.port)), 0);
    const platform::SocketHandle accepted = platform::acceptFrom(listener, nullptr);
    ASSERT_NE(accepted, platform::kInvalidSocket);
    const platform::SocketHandle datagram = platform::openDatagram(platform::Family::V4);
    const platform::SocketHandle stream6 = platform::openStream(platform::Family::V6);

    const struct {
        const char* name;
        platform::SocketHandle handle;
    } cases[] = {{"listener", listener},
                 {"client", client},
                 {"accepted", accepted},
                 {"datagram", datagram},
                 {"IPv6 stream", stream6}};
    for (const auto& c : cases) {
        if (c.handle == platform::kInvalidSocket) continue;  // no IPv6 on this machine
        EXPECT_FALSE(platform::inheritedByChildren(c.handle)) << c.name;
        platform::closeSocket(c.handle);
    }
}

// The route probe answers from the routing table alone and leaves no socket behind: loopback is
// always routed, an address of no family never is.
TEST(PlatformSockets, RouteProbeAnswersByRouteAndLeavesNoSocket) {
    platform::SockAddr loopbackV6;
    loopbackV6.family = platform::Family::V6;
    loopbackV6.addr[15] = 1;
    const platform::SocketHandle v6 = platform::openDatagram(platform::Family::V6);
    const bool haveV6 = v6 != platform::kInvalidSocket;
    if (haveV6) platform::closeSocket(v6);

    const int handlesBefore = platform::openHandleCount();
    const struct {
        const char* name;
        platform::SockAddr to;
        bool routed;
    } cases[] = {{"IPv4 loopback", loopbackV4(9), true},
                 {"IPv6 loopback", loopbackV6, haveV6},
                 {"no family", platform::SockAddr{}, false}};
    for (const auto& c : cases) EXPECT_EQ(platform::hasRouteTo(c.to), c.routed) << c.name;
    // Whatever this machine's routes are, each probe is answered and closed.
    platform::hasRouteFor(platform::Family::V4);
    platform::hasRouteFor(platform::Family::V6);
    EXPECT_EQ(platform::openHandleCount(), handlesBefore);

    const platform::SockAddr probe4 = platform::routeProbeAddress(platform::Family::V4);
    EXPECT_EQ(probe4.addr[0], 192);
    EXPECT_EQ(probe4.addr[2], 2) << "documentation range 192.0.2.0/24";
    const platform::SockAddr probe6 = platform::routeProbeAddress(platform::Family::V6);
    EXPECT_EQ(probe6.addr[2] * 256 + probe6.addr[3], 0x0db8) << "documentation prefix 2001:db8::/32";
}

}  // namespace
