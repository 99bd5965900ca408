#pragma once
// A non-blocking UDP socket: one datagram is one packet. Lives on its loop's thread; its
// owner registers it with the loop. A receive failure only marks it failed: the loop then
// hands it to its handler's onClose. A handler deletes a UDP socket only from onClose or outside
// the socket's own callbacks, never from onDataRecv.
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/ISingleton.h"
#include "common/SocketBase.h"

namespace TransCommonV3 {

class UdpSocket : public SocketBase {
public:
    static constexpr size_t kReceiveArea = 102400;
    static constexpr int kMaxDatagramsPerRead = 5;
    static constexpr int kMaxBindTries = 100;
    static constexpr int kSendBufferSize = 0x8000000;
    static constexpr int kRecvBufferSize = 0x1000000;

    explicit UdpSocket(SocketHandler* handler);
    ~UdpSocket() override = default;

    // Binds an IPv4 socket to `port` (network-order `ipv4`), or with tryNextPorts to the first
    // free one of port..port+99. Returns the bound port, 0 on failure.
    uint16_t Bind(uint32_t ipv4, uint16_t port, bool tryNextPorts);
    // An IPv6 socket on the any-address and port 0.
    bool BindAnyV6();
    void setRcvBuf(int bytes);
    void setSndBuf(int bytes);

    int onReadSocket() override;
    int onWriteSocket() override { return 0; }
    int SendBin(const SocketAddress& address, const char* data, uint32_t length) override;
    int SendBin(uint32_t ipv4, uint16_t port, const char* data, uint32_t length) override;
    // True when `error` ends the socket (anything but interrupted, would-block or an error of
    // one datagram).
    bool checkRecvErrorDisConnect(int error);

    const SocketAddress& peer() const { return m_peer; }
    uint32_t lastLength() const { return m_lastLength; }
    void setStatistics(bool on) { m_statistics = on ? 1 : 0; }

private:
    int sendTo(const nimbra::platform::SockAddr& to, const char* data, uint32_t length, const std::string& target);

    std::vector<char> m_receiveArea;
    uint32_t m_lastLength = 0;
    SocketAddress m_peer;
    uint8_t m_statistics = 1;
};

// Counts datagrams received by sockets whose statistics flag is set.
class UdpStatManager : public ISingleton<UdpStatManager> {
public:
    void count(uint32_t bytes) {
        m_datagrams.fetch_add(1, std::memory_order_relaxed);
        m_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    uint64_t datagrams() const { return m_datagrams.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_datagrams{0};
    std::atomic<uint64_t> m_bytes{0};
};

}  // namespace TransCommonV3
