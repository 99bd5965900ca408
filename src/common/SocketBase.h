#pragma once
// The common base of the socket objects an event loop polls. A socket reports to one
// SocketHandler and lives on its loop's thread; only the TCP send path may be used from
// other threads (see TcpSocket).
#include <atomic>
#include <cstdint>
#include <utility>

#include "common/SocketAddress.h"
#include "common/platform/Platform.h"

namespace TransCommonV3 {

class SelectorEPoll;
class SocketHandler;

using SocketHandle = nimbra::platform::SocketHandle;
constexpr SocketHandle kInvalidSocket = nimbra::platform::kInvalidSocket;

enum SocketType : uint8_t { kSocketUdp = 0, kSocketTcp = 1, kSocketTimer = 2, kSocketPipe = 4 };

// Why a socket ended; recorded with the platform's error number.
enum CloseReason : uint8_t {
    kCloseNone = 0,
    kCloseSendFailed = 1,
    kCloseReadFailed = 2,
    kCloseCreateFailed = 3,
    kCloseBindFailed = 4,
    kCloseConnectFailed = 5,
    kClosePeerClosed = 6,  // or the handler asked to close
    // The input buffer is full at its block limit and the handler takes none of it: no packet
    // can ever complete, so the stream is broken.
    kCloseFramingError = 7,
};

// What the socket's owner attaches to it: the TCP engine records the session's protocol
// prototype, and whether the session becomes connected only once the peer answers the key
// exchange (rather than when the TCP connect completes).
struct SocketUserData {
    uint32_t prototype = 0;
    bool waitsForKeyExchange = false;
};

class SocketBase {
public:
    SocketBase(uint8_t type, SocketHandler* handler);
    virtual ~SocketBase();
    SocketBase(const SocketBase&) = delete;
    SocketBase& operator=(const SocketBase&) = delete;

    // Called by the loop's tick, at most once a second, with the loop clock in seconds.
    virtual void CloseTimeout(uint32_t nowSeconds, uint32_t reserved);
    // The loop millisecond from which CloseTimeout can act (UINT64_MAX: never, as here); the
    // loop's tick does not wake for the socket before it. Loop thread.
    virtual uint64_t tickDueMs() const { return UINT64_MAX; }
    virtual int onReadSocket() = 0;
    virtual int onWriteSocket() = 0;
    // Hands the socket's end to its handler (TCP); UDP leaves that to the loop.
    virtual void reportClose() {}
    // Closes the platform handle.
    virtual void closeHandle();
    // Raw bytes to `address` (datagram sockets) or on the stream (TCP ignores the address).
    virtual int SendBin(const SocketAddress& address, const char* data, uint32_t length);
    virtual int SendBin(uint32_t ipv4, uint16_t port, const char* data, uint32_t length);
    virtual void setIdleTimeout(uint32_t seconds) { m_idleTimeout = seconds; }
    virtual SocketUserData& userData() { return m_userData; }
    virtual void setUserData(uint32_t prototype, bool waitsForKeyExchange) {
        m_userData = {prototype, waitsForKeyExchange};
    }

    // Nothing to do: sends never raise a signal on either platform.
    bool setDisableSigPipe();

    SocketHandle handle() const { return m_handle; }
    uint8_t type() const { return m_type; }
    void setType(uint8_t type) { m_type = type; }
    SocketHandler* handler() const { return m_handler; }
    void setHandler(SocketHandler* handler) { m_handler = handler; }
    bool alive() const { return m_alive.load() != 0; }
    uint32_t idleTimeout() const { return m_idleTimeout; }
    uint32_t sessionId() const { return m_sessionId; }
    void setSessionId(uint32_t id) { m_sessionId = id; }
    uint8_t closeReason() const { return m_closeReason.load(); }
    uint32_t closeError() const { return m_closeError.load(); }
    const SocketAddress& address() const { return m_address; }
    uint32_t peerIp() const { return m_peerIp; }
    uint16_t peerPort() const { return m_peerPort; }
    // The locally bound port, 0 when unknown.
    uint16_t localPort() const;

    // Interest flags the loop reads when it builds a pass. Write interest may be switched on
    // from another thread by the TCP send path.
    bool readInterest() const { return m_readInterest.load(); }
    bool writeInterest() const { return m_writeInterest.load(); }
    void setReadInterest(bool on) { m_readInterest.store(on); }
    void setWriteInterest(bool on) { m_writeInterest.store(on); }

protected:
    void setClosed(uint8_t reason, uint32_t error) {
        m_closeReason.store(reason);
        m_closeError.store(error);
    }
    void setAlive(bool on) { m_alive.store(on ? 1 : 0); }

    uint32_t m_peerIp = 0;    // network order
    uint16_t m_peerPort = 0;  // host order
    uint8_t m_type;
    SocketHandle m_handle = kInvalidSocket;
    SocketUserData m_userData;
    SocketHandler* m_handler;
    uint32_t m_idleTimeout = 0;
    std::atomic<uint8_t> m_alive{1};
    uint32_t m_sessionId = 0;
    SocketAddress m_address;
    uint8_t m_addressMode = 1;  // 1 = IPv4 fields, 2 = m_address
    std::atomic<uint8_t> m_closeReason{kCloseNone};
    std::atomic<uint32_t> m_closeError{0};

private:
    std::atomic<bool> m_readInterest{false};
    std::atomic<bool> m_writeInterest{false};
};

namespace utility {
// Switches the handle to non-blocking mode; logs the failure.
bool setNBlock(SocketHandle handle);
}  // namespace utility

}  // namespace TransCommonV3
