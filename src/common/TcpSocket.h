#pragma once
// A non-blocking TCP socket on an event loop: connects or listens, buffers output beyond what
// the kernel takes (8 KiB blocks up to a limit) and input until its handler consumes it.
// Lives on its loop's thread; SendBin may also be called from other threads, since the send
// path and the output flush share the socket's critical section. Its owner (usually the
// handler) deletes it, before the selector it was registered with.
#include <cstdint>

#include "common/SockBuffer.h"
#include "common/SocketBase.h"
#include "common/Sync.h"

namespace TransCommonV3 {

class SelectorEPoll;

class TcpSocket : public SocketBase {
public:
    static constexpr uint32_t kDefaultBlockLimit = 1024;
    static constexpr uint32_t kConnectIdleTimeout = 3600;
    static constexpr int kConnectBufferSize = 0x200000;
    static constexpr size_t kInputStep = 8192;
    static constexpr size_t kInputLowWater = 4096;
    static constexpr size_t kInputReadAhead = 65536;

    TcpSocket(SelectorEPoll* selector, SocketHandler* handler);
    ~TcpSocket() override;

    // Opens a stream socket for the address family and starts connecting; registers with the
    // selector for reading and writing. False (close reason 3 or 5) when it fails at once.
    bool Connect(const SocketAddress& address, bool nonBlocking);
    bool Connect(uint32_t ipv4, uint16_t port, bool nonBlocking);
    // Binds, listens and registers for reading.
    bool Listen(const SocketAddress& address);
    // The next pending connection as a connected socket (not yet registered), or nullptr.
    TcpSocket* Accept();
    // -1 leaves a size unchanged; a block count other than 1024 becomes the output limit.
    void SetBufferSize(int sndbuf, int rcvbuf, uint32_t blocks);

    void CloseTimeout(uint32_t nowSeconds, uint32_t reserved) override;
    uint64_t tickDueMs() const override;
    int onReadSocket() override;
    int onWriteSocket() override;
    void reportClose() override;
    int SendBin(const SocketAddress& address, const char* data, uint32_t length) override;
    int SendBin(uint32_t ipv4, uint16_t port, const char* data, uint32_t length) override;
    // Bytes on the stream; returns the bytes sent at once, 0 when refused, -1 on failure.
    int send(const char* data, uint32_t length);

    bool connected() const { return m_connected != 0; }
    bool listening() const { return m_listening != 0; }
    uint32_t blockLimit() const { return m_blockLimit; }
    size_t outputBlocks();
    size_t outputBytes();
    size_t inputBytes() const { return m_input.size(); }
    // Puts bytes in the empty input buffer, ahead of what is read next: a handler gives back
    // what it had taken at its directReadTarget() but could not keep. False without memory.
    bool keepInput(const char* data, size_t n);

private:
    bool openFor(const SocketAddress& address);
    bool startConnect(const SocketAddress& address, bool nonBlocking, bool v4Variant);
    void applyBufferSizes();
    void recordActivity();
    // The connect finished: check its result, then connected or failed.
    void completeConnect();
    void fail(uint8_t reason, uint32_t error);
    void flush();
    // A read that brought nothing (peer closed or failed); the onReadSocket result.
    int readEnded(long n);
    int readDirect(char* target, size_t room);

    SelectorEPoll* m_selector;
    TcpSockBuffer m_output;
    TcpSockBuffer m_input;
    uint8_t m_listening = 0;
    uint8_t m_connected = 0;
    bool m_lastReadFilled = false;
    std::atomic<uint32_t> m_lastActivity{0};  // loop seconds; the send path records it too
    uint64_t m_connectStart = 0;              // loop milliseconds
    int m_sndBuf = -1;
    int m_rcvBuf = -1;
    uint32_t m_blockLimit = kDefaultBlockLimit;
    CriticalSection m_sendLock;
};

}  // namespace TransCommonV3
