#pragma once
// The records that cross the transport thread's boundary: commands going in, events coming
// out, and the listener interface through which the layer above receives the events and
// hands out session ids. Plain values; no thread of their own.
#include <cstddef>
#include <cstdint>

namespace TransCommonV3 {
class TcpSocket;
}

namespace TcpTransV1 {

constexpr uint32_t SESSION_NONE = 0;
constexpr uint16_t kPrototypeDefault = 1;
constexpr uint16_t kTransModeTcp = 2;
constexpr uint8_t kSessionKindConnected = 2;
constexpr uint8_t kSessionKindListening = 3;
constexpr uint32_t kAddressTextSize = 65;

// Copies at most 64 characters of `text` and ends the copy with a NUL.
inline void copyAddressText(char (&out)[kAddressTextSize], const char* text) {
    size_t n = 0;
    if (text != nullptr)
        while (n < kAddressTextSize - 1 && text[n] != '\0') ++n;
    for (size_t i = 0; i < n; ++i) out[i] = text[i];
    out[n] = '\0';
}

enum InternalEventType : uint32_t {
    kCmdListen = 1,
    kCmdConnect = 2,
    kCmdSend = 3,
    kCmdClose = 4,
    kCmdConfig = 5,
    // The reader drained a receive queue that had refused data: take the held-back packets and
    // read from the socket again.
    kCmdResumeRecv = 6,
};

// What a session setting (kCmdConfig) sets, each in milliseconds; a value below the setting's
// minimum leaves it as it was.
enum class ConfigKey : uint32_t {
    kConnectTimeout = 1,     // at least 50
    kTransTimeout = 2,       // at least 1000
    kHeartbeatInterval = 3,  // at least 500
};

// One command for the transport thread.
struct InternalEvent {
    uint32_t type = 0;
    uint32_t sessionId = SESSION_NONE;
    TransCommonV3::TcpSocket* socket = nullptr;  // kCmdListen
    char address[kAddressTextSize] = {};         // kCmdConnect
    uint16_t port = 0;
    uint8_t ipv4 = 0;
    uint16_t prototype = 0;
    uint8_t waitForKeyExchange = 0;
    ConfigKey key{};  // kCmdConfig
    uint32_t value = 0;
};

// The event codes of the engine, and of the facade, which uses them unchanged.
enum TransEventCode : uint32_t {
    kEventNone = 0,  // the facade's "nothing": a stale data event
    kEventConnected = 1,
    kEventConnectFailed = 2,  // failed or timed out
    kEventTransTimeout = 3,
    kEventClosed = 4,
    kEventDataReady = 5,
};

// One event leaving the transport thread.
struct TransEvent {
    uint32_t code = 0;
    uint32_t sessionId = SESSION_NONE;
    // kEventConnected
    uint32_t peerIp = 0;  // network order
    uint16_t peerPort = 0;
    char address[kAddressTextSize] = {};
    uint32_t listenIp = 0;    // 0 for outgoing sessions
    uint16_t listenPort = 0;  // 0 for outgoing sessions
    // kEventConnectFailed, kEventTransTimeout, kEventClosed
    uint16_t closeReason = 0;
    uint32_t error = 0;
};

}  // namespace TcpTransV1

namespace TransCommonV3 {

// The engine's listener, registered by the layer above. onEvent runs on the transport thread;
// nextSessionId and registerSession on whichever thread connects.
class CallBackBase {
public:
    virtual ~CallBackBase() = default;
    virtual void onEvent(const TcpTransV1::TransEvent& event, int mode) = 0;
    virtual uint32_t nextSessionId() = 0;
    virtual void registerSession(uint32_t sessionId, uint16_t mode, uint8_t flag, void* extra) = 0;
};

}  // namespace TransCommonV3
