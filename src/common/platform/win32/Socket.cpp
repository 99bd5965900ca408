#include "common/platform/Platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>
#include <mutex>

namespace nimbra {
namespace platform {
namespace {

#include "common/platform/SockAddrNative.inc"

SOCKET sock(SocketHandle h) { return static_cast<SOCKET>(h); }

bool setIntOption(SocketHandle h, int level, int name, int value) {
    return setsockopt(sock(h), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool getIntOption(SocketHandle h, int level, int name, int* value) {
    int len = sizeof *value;
    return getsockopt(sock(h), level, name, reinterpret_cast<char*>(value), &len) == 0;
}

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

// Windows creates sockets inheritable: a child process the host starts would keep the library's
// connections open. POSIX creates them close-on-exec.
void keepFromChildren(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

SocketHandle openSocket(Family family, int type, int protocol) {
    networkStartup();
    // The flags of socket() itself (overlapped), plus no inheritance from creation on.
    SOCKET s =
        WSASocketW(toNative(family), type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // Systems older than Windows 7 SP1 refuse the flag: create, then clear the flag.
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        s = ::socket(toNative(family), type, protocol);
        if (s != INVALID_SOCKET) keepFromChildren(s);
    }
    // INVALID_SOCKET is ~0, which becomes kInvalidSocket (-1) as a signed handle.
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

}  // namespace

int familyCode(Family family) { return toNative(family); }

// Winsock must be started before any other call; once per process, never cleaned up, since
// sockets of the process may be in use until it ends.
bool networkStartup() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

SocketHandle openStream(Family family) {
    const SocketHandle h = openSocket(family, SOCK_STREAM, IPPROTO_TCP);
    if (h != kInvalidSocket && family == Family::V6) setIntOption(h, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    return h;
}

SocketHandle openDatagram(Family family) {
    const SocketHandle h = openSocket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (h == kInvalidSocket) return h;
    if (family == Family::V6) setIntOption(h, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    // A datagram sent to a closed port comes back as an ICMP message, which Windows reports as
    // WSAECONNRESET from the next recvfrom() of this unconnected socket; the socket would then
    // count as failed although nothing is wrong with it. Linux reports nothing here.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(sock(h), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    return h;
}

int closeSocket(SocketHandle h) { return ::closesocket(sock(h)); }

bool inheritedByChildren(SocketHandle h) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(sock(h)), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool setNonBlocking(SocketHandle h, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(sock(h), FIONBIO, &mode) == 0;
}

// Unlike POSIX, Windows' SO_REUSEADDR also lets another socket bind a port that is in use.
bool setReuseAddress(SocketHandle h) { return setIntOption(h, SOL_SOCKET, SO_REUSEADDR, 1); }
bool setNoDelay(SocketHandle h) { return setIntOption(h, IPPROTO_TCP, TCP_NODELAY, 1); }
bool setSendBufferSize(SocketHandle h, int bytes) { return setIntOption(h, SOL_SOCKET, SO_SNDBUF, bytes); }
bool setRecvBufferSize(SocketHandle h, int bytes) { return setIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes); }
bool sendBufferSize(SocketHandle h, int* bytes) { return getIntOption(h, SOL_SOCKET, SO_SNDBUF, bytes); }
bool recvBufferSize(SocketHandle h, int* bytes) { return getIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes); }

int pendingError(SocketHandle h) {
    int err = 0;
    return getIntOption(h, SOL_SOCKET, SO_ERROR, &err) ? err : -1;
}

bool bindTo(SocketHandle h, const SockAddr& address) {
    sockaddr_storage ss;
    const int len = toNative(address, &ss);
    return ::bind(sock(h), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

bool listenOn(SocketHandle h, int backlog) { return ::listen(sock(h), backlog) == 0; }

SocketHandle acceptFrom(SocketHandle h, SockAddr* peer) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    // The accepted socket inherits the listener's non-blocking mode on Windows.
    const SOCKET s = ::accept(sock(h), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    keepFromChildren(s);
    if (peer) fromNative(reinterpret_cast<sockaddr*>(&ss), peer);
    return static_cast<SocketHandle>(s);
}

int connectTo(SocketHandle h, const SockAddr& address) {
    sockaddr_storage ss;
    const int len = toNative(address, &ss);
    return ::connect(sock(h), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : -1;
}

bool localAddress(SocketHandle h, SockAddr* address) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(sock(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    fromNative(reinterpret_cast<sockaddr*>(&ss), address);
    return true;
}

// Winsock lengths are int; callers never pass more than 2 GiB at once.
long sendSome(SocketHandle h, const void* data, size_t length) {
    return ::send(sock(h), static_cast<const char*>(data), static_cast<int>(length), 0);
}

long recvSome(SocketHandle h, void* data, size_t length) {
    return ::recv(sock(h), static_cast<char*>(data), static_cast<int>(length), 0);
}

long sendDatagram(SocketHandle h, const void* data, size_t length, const SockAddr& to) {
    sockaddr_storage ss;
    const int len = toNative(to, &ss);
    return ::sendto(sock(h), static_cast<const char*>(data), static_cast<int>(length), 0,
                    reinterpret_cast<sockaddr*>(&ss), len);
}

long recvDatagram(SocketHandle h, void* data, size_t length, SockAddr* from) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    const int n = ::recvfrom(sock(h), static_cast<char*>(data), static_cast<int>(length), 0,
                             reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0 && from) fromNative(reinterpret_cast<sockaddr*>(&ss), from);
    return n;
}

void shutdownBoth(SocketHandle h) { ::shutdown(sock(h), SD_BOTH); }
void shutdownSend(SocketHandle h) { ::shutdown(sock(h), SD_SEND); }

int abortSocket(SocketHandle h) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(sock(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    return ::closesocket(sock(h));
}

int lastSocketError() { return WSAGetLastError(); }
bool isWouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool isTransientError(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS; }
int badHandleError() { return WSAEBADF; }

// A datagram larger than the buffer is cut and reported as WSAEMSGSIZE; an ICMP "port
// unreachable" for an earlier sendto comes back as WSAECONNRESET on the next recvfrom.
bool isDatagramOnlyError(int error) { return error == WSAEMSGSIZE || error == WSAECONNRESET; }
int connectionResetError() { return WSAECONNRESET; }

uint32_t ipv4FromText(const char* text) {
    if (text == nullptr) return 0xFFFFFFFFu;
    return ::inet_addr(text);
}

std::string ipv4Text(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    const char* t = ::inet_ntoa(a);
    return t ? t : "";
}

int resolveStream(const char* host, const char* service, std::vector<SockAddr>* out) {
    networkStartup();
    return resolveStreamNative(host, service, Family::None, out);
}

int resolveStream(const char* host, const char* service, Family family, std::vector<SockAddr>* out) {
    networkStartup();
    return resolveStreamNative(host, service, family, out);
}

}  // namespace platform
}  // namespace nimbra
