#include "common/platform/Platform.h"

namespace nimbra {
namespace platform {

// Both backends: connecting a datagram socket only looks up the route and fixes the peer; no
// packet leaves the host. POSIX and Winsock both fail the connect at once (ENETUNREACH,
// WSAENETUNREACH) when no route covers the address.
bool hasRouteTo(const SockAddr& to) {
    if (to.family == Family::None) return false;
    networkStartup();
    const SocketHandle s = openDatagram(to.family);
    if (s == kInvalidSocket) return false;
    const bool routed = connectTo(s, to) == 0;
    closeSocket(s);
    return routed;
}

SockAddr routeProbeAddress(Family family) {
    SockAddr a;
    a.family = family;
    a.port = 9;  // discard; nothing is ever sent to it
    if (family == Family::V4) {
        // 192.0.2.1, TEST-NET-1: a documentation address that no host owns.
        a.addr[0] = 192;
        a.addr[1] = 0;
        a.addr[2] = 2;
        a.addr[3] = 1;
    } else if (family == Family::V6) {
        // 2001:db8::1, the IPv6 documentation prefix.
        a.addr[0] = 0x20;
        a.addr[1] = 0x01;
        a.addr[2] = 0x0d;
        a.addr[3] = 0xb8;
        a.addr[15] = 1;
    }
    return a;
}

bool hasRouteFor(Family family) { return hasRouteTo(routeProbeAddress(family)); }

}  // namespace platform
}  // namespace nimbra
