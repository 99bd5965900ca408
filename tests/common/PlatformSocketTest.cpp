// What the platform layer's sockets are like before any protocol touches them.
#include <gtest/gtest.h>

#include "common/platform/Platform.h"

namespace platform = nimbra::platform;

namespace {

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

}  // namespace
