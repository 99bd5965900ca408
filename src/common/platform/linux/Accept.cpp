#include "common/platform/Platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace nimbra {
namespace platform {
namespace {
#include "common/platform/SockAddrNative.inc"
}  // namespace

// Linux-only: accept4 sets close-on-exec atomically with the accept.
SocketHandle acceptFrom(SocketHandle h, SockAddr* peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // accept4 with SOCK_CLOEXEC; the accepted socket does not inherit O_NONBLOCK on Linux,
    // so callers switch it themselves.
    const int s = ::accept4(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (s < 0) return kInvalidSocket;
    if (peer) fromNative(reinterpret_cast<sockaddr*>(&ss), peer);
    return static_cast<SocketHandle>(s);
}

}  // namespace platform
}  // namespace nimbra
