/*
 * Opens and binds a datagram socket, sends single datagrams and, when the loop reports it
 * readable, passes received ones to the handler. Bind() or BindAnyV6() comes first and replaces an
 * earlier handle, since both close it before opening another. Failures are recorded through
 * setClosed() with a reason and the system's error code. The receive path reuses one buffer and
 * one set of peer fields, so these describe the latest datagram only.
 */
#include "common/UdpSocket.h"

#include <algorithm>

#include "common/SocketHandler.h"
#include "common/TransLog.h"

namespace TransCommonV3 {

namespace platform = nimbra::platform;

// An ordinary UDP datagram cannot exceed 65535 bytes, its length field being 16 bits wide, so the
// 102400-byte area takes one whole.
UdpSocket::UdpSocket(SocketHandler* handler) : SocketBase(kSocketUdp, handler), m_receiveArea(kReceiveArea) {}

uint16_t UdpSocket::Bind(uint32_t ipv4, uint16_t port, bool tryNextPorts) {
    closeHandle();
    m_handle = platform::openDatagram(platform::Family::V4);
    if (m_handle == kInvalidSocket) {
        setClosed(kCloseCreateFailed, static_cast<uint32_t>(platform::lastSocketError()));
        SARNIC_LOG(3) << "udp socket create failed, errno:" << closeError();
        return 0;
    }
    platform::SockAddr a;
    a.family = platform::Family::V4;
    // The four bytes are copied in memory order, which keeps a network-order address right on any
    // host without swapping.
    std::copy(reinterpret_cast<const uint8_t*>(&ipv4), reinterpret_cast<const uint8_t*>(&ipv4) + 4, a.addr);
    const int tries = tryNextPorts ? kMaxBindTries : 1;
    uint16_t p = port;
    // With tryNextPorts and port 65530, the loop tries 65530 to 65535; then p wraps to 0 and the
    // search ends after six attempts. A port of 0 passed by the caller is still tried, because the
    // wrap test starts with the second round.
    for (int i = 0; i < tries; ++i, ++p) {
        // Past 65535 the next number would be 0, which binds any free port instead.
        if (i > 0 && p == 0) break;
        a.port = p;
        if (!platform::bindTo(m_handle, a)) continue;
        utility::setNBlock(m_handle);
        platform::setSendBufferSize(m_handle, kSendBufferSize);
        platform::setRecvBufferSize(m_handle, kRecvBufferSize);
        // After a bind to port 0 the system has picked the number, so it is asked for; otherwise
        // the port just tried is the answer.
        const uint16_t bound = p != 0 ? p : localPort();
        m_address.init(a);
        SARNIC_LOG(5) << "bind udp ipv4 socket port: " << bound << " successfully socket:" << m_handle;
        return bound;
    }
    // Fetched before logging and closing, since either may make system calls that replace the last
    // error.
    const int err = platform::lastSocketError();
    SARNIC_LOG(3) << "bind udp socket port: " << port << " failed try more than 10 times";
    closeHandle();
    setClosed(kCloseBindFailed, static_cast<uint32_t>(err));
    return 0;
}

bool UdpSocket::BindAnyV6() {
    closeHandle();
    m_handle = platform::openDatagram(platform::Family::V6);
    if (m_handle == kInvalidSocket) {
        setClosed(kCloseCreateFailed, static_cast<uint32_t>(platform::lastSocketError()));
        SARNIC_LOG(3) << "socket create v6 failed";
        return false;
    }
    platform::SockAddr any;
    any.family = platform::Family::V6;
    if (!platform::bindTo(m_handle, any)) {
        const int err = platform::lastSocketError();
        SARNIC_LOG(3) << "bind udp ipv6 socket failed, errno:" << err;
        closeHandle();
        setClosed(kCloseBindFailed, static_cast<uint32_t>(err));
        return false;
    }
    utility::setNBlock(m_handle);
    m_address.init(any);
    m_addressMode = 2;
    return true;
}

void UdpSocket::setRcvBuf(int bytes) {
    int before = 0, after = 0;
    platform::recvBufferSize(m_handle, &before);
    platform::setRecvBufferSize(m_handle, bytes);
    // Read back because the system may grant a size other than the one requested; the log line
    // shows both.
    platform::recvBufferSize(m_handle, &after);
    SARNIC_LOG(6) << "set udp socket recv buffer size, sock:" << m_handle << ", set size:" << bytes
                  << ", before set:" << before << ", after set:" << after;
}

void UdpSocket::setSndBuf(int bytes) {
    int before = 0, after = 0;
    platform::sendBufferSize(m_handle, &before);
    platform::setSendBufferSize(m_handle, bytes);
    platform::sendBufferSize(m_handle, &after);
    SARNIC_LOG(6) << "set udp socket send buffer size, sock:" << m_handle << ", set size:" << bytes
                  << ", before set:" << before << ", after set:" << after;
}

int UdpSocket::sendTo(const platform::SockAddr& to, const char* data, uint32_t length, const std::string& target) {
    const long n = platform::sendDatagram(m_handle, data, length, to);
    if (n < 0) {
        const int err = platform::lastSocketError();
        SARNIC_LOG(3) << "udp socket " << target << " send failed errno: " << err;
        setClosed(kCloseSendFailed, static_cast<uint32_t>(err));
    }
    return static_cast<int>(n);
}

// Also records the destination in m_peerIp and m_peerPort, which the SocketAddress overload does
// not do. Port 0 is refused before these fields change.
int UdpSocket::SendBin(uint32_t ipv4, uint16_t port, const char* data, uint32_t length) {
    if (port == 0) return -1;
    platform::SockAddr a;
    a.family = platform::Family::V4;
    a.port = port;
    std::copy(reinterpret_cast<const uint8_t*>(&ipv4), reinterpret_cast<const uint8_t*>(&ipv4) + 4, a.addr);
    m_peerIp = ipv4;
    m_peerPort = port;
    return sendTo(a, data, length, platform::ipv4Text(ipv4));
}

int UdpSocket::SendBin(const SocketAddress& address, const char* data, uint32_t length) {
    if (address.port() == 0) {
        SARNIC_LOG(3) << "cannot send to port 0";
        return -1;
    }
    return sendTo(address.raw(), data, length, address.addressPortText());
}

// Sorts a receive error by how much it ends. Would-block, 0, one datagram's error and transient
// errors return false and leave the socket's state alone; anything else marks it not alive and
// closed. The handler is not called from here.
bool UdpSocket::checkRecvErrorDisConnect(int error) {
    if (platform::isWouldBlock(error) || error == 0) return false;
    if (platform::isDatagramOnlyError(error)) {
        // One datagram's error: the datagram is lost, the socket is not.
        SARNIC_LOG(5) << " socketId:" << m_handle << " datagram error:" << error;
        return false;
    }
    if (platform::isTransientError(error) && !platform::isWouldBlock(error)) {
        // Interrupted (or in progress): try again on the next readiness.
        return false;
    }
    setAlive(false);
    setClosed(kCloseReadFailed, static_cast<uint32_t>(error));
    SARNIC_LOG(5) << " socketId:" << m_handle << " erron:" << error;
    return true;
}

int UdpSocket::onReadSocket() {
    int got = 0;
    // The limit counts attempts, not deliveries, and keeps a busy socket from holding the loop
    // thread. If the first of five receives reports a datagram error and the other four succeed,
    // the result is 4.
    for (int i = 0; i < kMaxDatagramsPerRead; ++i) {
        platform::SockAddr from;
        const long n = platform::recvDatagram(m_handle, m_receiveArea.data(), m_receiveArea.size(), &from);
        if (n == 0) break;
        if (n < 0) {
            const int err = platform::lastSocketError();
            checkRecvErrorDisConnect(err);
            if (platform::isDatagramOnlyError(err)) continue;  // the next datagram may be good
            break;
        }
        m_lastLength = static_cast<uint32_t>(n);
        m_peer.init(from);
        // m_peerIp takes IPv4 addresses only, so after an IPv6 datagram it keeps its earlier
        // value; m_peer is set for either family.
        if (from.family == platform::Family::V4)
            std::copy(from.addr, from.addr + 4, reinterpret_cast<uint8_t*>(&m_peerIp));
        m_peerPort = from.port;
        ++got;
        if (m_statistics) UdpStatManager::getInstance()->count(m_lastLength);
        // Called last, so the handler can already read the peer and length from the socket. The
        // bytes lie in the shared receive area and the next receive overwrites them: a handler
        // that needs them later must copy them.
        if (m_handler != nullptr) m_handler->onDataRecv(m_receiveArea.data(), m_lastLength, this);
    }
    return got;
}

}  // namespace TransCommonV3
