/*
 * Carries out the socket operations on POSIX descriptors: a SocketHandle is the descriptor number,
 * which fd() casts back for the system calls. Addresses pass through toNative on the way to the
 * kernel and fromNative on the way back, so callers handle only SockAddr. A failed socket call
 * returns false, -1 or kInvalidSocket and leaves its cause in errno; lastSocketError() must read
 * it before another call overwrites it, and the is...Error functions then sort it.
 */
#include "common/platform/Platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nimbra {
namespace platform {
namespace {

#include "common/platform/SockAddrNative.inc"

int fd(SocketHandle h) { return static_cast<int>(h); }

bool setIntOption(SocketHandle h, int level, int name, int value) {
    return setsockopt(fd(h), level, name, &value, sizeof value) == 0;
}

bool getIntOption(SocketHandle h, int level, int name, int* value) {
    socklen_t len = sizeof *value;
    return getsockopt(fd(h), level, name, value, &len) == 0;
}

SocketHandle openSocket(Family family, int type) {
    // Close-on-exec so that a host's child processes never inherit our connections.
    const int s = ::socket(toNative(family), type | SOCK_CLOEXEC, 0);
    if (s < 0) return kInvalidSocket;
    // Linux IPv6 sockets are dual-stack by default, Windows ones IPv6-only; take the
    // Windows behaviour so that an "any" IPv6 socket serves the same peers on both builds.
    if (family == Family::V6) {
        // Set before the handle is given out, because Linux refuses to change IPV6_V6ONLY once the
        // socket is bound.
        const int on = 1;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    return static_cast<SocketHandle>(s);
}

}  // namespace

int familyCode(Family family) { return toNative(family); }

// Nothing to start on POSIX; SIGPIPE is avoided per call with MSG_NOSIGNAL instead of a
// process-wide signal disposition, which belongs to the host.
bool networkStartup() { return true; }

SocketHandle openStream(Family family) { return openSocket(family, SOCK_STREAM); }
SocketHandle openDatagram(Family family) { return openSocket(family, SOCK_DGRAM); }

int closeSocket(SocketHandle h) { return ::close(fd(h)); }

// A descriptor whose flags cannot be read, such as a closed one, counts as not inherited.
bool inheritedByChildren(SocketHandle h) {
    const int flags = ::fcntl(fd(h), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// Reads the status flags first and changes one bit, so that the others survive the F_SETFL.
bool setNonBlocking(SocketHandle h, bool on) {
    const int flags = fcntl(fd(h), F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd(h), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool setReuseAddress(SocketHandle h) { return setIntOption(h, SOL_SOCKET, SO_REUSEADDR, 1); }
bool setNoDelay(SocketHandle h) { return setIntOption(h, IPPROTO_TCP, TCP_NODELAY, 1); }
bool setSendBufferSize(SocketHandle h, int bytes) { return setIntOption(h, SOL_SOCKET, SO_SNDBUF, bytes); }
bool setRecvBufferSize(SocketHandle h, int bytes) { return setIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes); }
// Linux doubles the requested size for its own bookkeeping and reports the doubled value: after a
// request for 65536 this gives 131072, if the system limit allows that much.
bool sendBufferSize(SocketHandle h, int* bytes) { return getIntOption(h, SOL_SOCKET, SO_SNDBUF, bytes); }
bool recvBufferSize(SocketHandle h, int* bytes) { return getIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes); }

// Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has arrived. -1
// means that the query itself failed; errno codes are positive, so the two cannot be confused.
int pendingError(SocketHandle h) {
    int err = 0;
    return getIntOption(h, SOL_SOCKET, SO_ERROR, &err) ? err : -1;
}

bool bindTo(SocketHandle h, const SockAddr& address) {
    sockaddr_storage ss;
    const socklen_t len = static_cast<socklen_t>(toNative(address, &ss));
    return ::bind(fd(h), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

bool listenOn(SocketHandle h, int backlog) {
    // The kernel caps the backlog at somaxconn; a huge value is simply "as many as allowed".
    return ::listen(fd(h), backlog) == 0;
}

// On a non-blocking stream socket -1 with EINPROGRESS means that the connect is still running:
// wait until the socket is writable, then take the outcome from pendingError().
int connectTo(SocketHandle h, const SockAddr& address) {
    sockaddr_storage ss;
    const socklen_t len = static_cast<socklen_t>(toNative(address, &ss));
    return ::connect(fd(h), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : -1;
}

// After a bind to port 0 this is how to learn the port the kernel chose.
bool localAddress(SocketHandle h, SockAddr* address) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    fromNative(reinterpret_cast<sockaddr*>(&ss), address);
    return true;
}

// May take fewer bytes than asked; the caller sends the rest. With MSG_NOSIGNAL a broken
// connection gives -1 and EPIPE.
long sendSome(SocketHandle h, const void* data, size_t length) {
    return static_cast<long>(::send(fd(h), data, length, MSG_NOSIGNAL));
}

// On a stream, 0 for a non-zero length means that the peer has finished sending.
long recvSome(SocketHandle h, void* data, size_t length) { return static_cast<long>(::recv(fd(h), data, length, 0)); }

long sendDatagram(SocketHandle h, const void* data, size_t length, const SockAddr& to) {
    sockaddr_storage ss;
    const socklen_t len = static_cast<socklen_t>(toNative(to, &ss));
    return static_cast<long>(::sendto(fd(h), data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len));
}

// Here 0 is an empty datagram, not an end. A datagram longer than the buffer is cut without an
// error, and `from` is written only on success.
long recvDatagram(SocketHandle h, void* data, size_t length, SockAddr* from) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(fd(h), data, length, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0 && from) fromNative(reinterpret_cast<sockaddr*>(&ss), from);
    return static_cast<long>(n);
}

// Shutting down leaves the descriptor open, so its number cannot be reused until closeSocket().
void shutdownBoth(SocketHandle h) { ::shutdown(fd(h), SHUT_RDWR); }
void shutdownSend(SocketHandle h) { ::shutdown(fd(h), SHUT_WR); }

// Lingering for zero seconds makes close() drop unsent data and reset a TCP connection instead of
// ending it in order.
int abortSocket(SocketHandle h) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(fd(h), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return ::close(fd(h));
}

int lastSocketError() { return errno; }
bool isWouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN; }
bool isTransientError(int error) { return isWouldBlock(error) || error == EINTR || error == EINPROGRESS; }
int badHandleError() { return EBADF; }

// These concern one datagram or its destination, and a datagram socket remains usable after them.
// On a stream, ECONNRESET ends the connection, so ask this only for datagram sockets.
bool isDatagramOnlyError(int error) { return error == EMSGSIZE || error == ECONNREFUSED || error == ECONNRESET; }
int connectionResetError() { return ECONNRESET; }

uint32_t ipv4FromText(const char* text) {
    in_addr a{};
    if (text == nullptr || inet_aton(text, &a) == 0) return 0xFFFFFFFFu;
    return a.s_addr;
}

// Takes network byte order, as ipv4FromText() returns it. The buffer holds the longest text, 15
// characters and the terminator.
std::string ipv4Text(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int resolveStream(const char* host, const char* service, std::vector<SockAddr>* out) {
    return resolveStreamNative(host, service, Family::None, out);
}

int resolveStream(const char* host, const char* service, Family family, std::vector<SockAddr>* out) {
    return resolveStreamNative(host, service, family, out);
}

}  // namespace platform
}  // namespace nimbra
