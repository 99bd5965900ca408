#pragma once
// The facade's event record and the transport mode bits. Plain values.
#include <cstdint>

#include "sarnic/tcpTrans/TcpTransDefs.h"

namespace SarnicTrans {

constexpr uint16_t kModeTcp = 2;  // the only engine
constexpr uint32_t kSarnicVersion = 4001;

// The engine's event codes, unchanged.
using EventCode = TcpTransV1::TransEventCode;
using TcpTransV1::kEventClosed;
using TcpTransV1::kEventConnected;
using TcpTransV1::kEventConnectFailed;
using TcpTransV1::kEventDataReady;
using TcpTransV1::kEventNone;
using TcpTransV1::kEventTransTimeout;

// The session settings, unchanged.
using ConfigKey = TcpTransV1::ConfigKey;

struct SarnicEvent {
    uint32_t code = kEventNone;
    uint32_t sessionId = 0;
    // kEventConnected
    uint32_t peerIp = 0;  // network order
    uint16_t peerPort = 0;
    uint32_t listenIp = 0;    // 0 for outgoing sessions
    uint16_t listenPort = 0;  // 0 for outgoing sessions
    char address[TcpTransV1::kAddressTextSize] = {};
    uint16_t mode = 0;
    // kEventConnectFailed, kEventTransTimeout, kEventClosed
    uint16_t closeReason = 0;
    uint32_t error = 0;
};

// One entry of a listen result.
struct ListenResult {
    uint32_t sessionId = 0;
    uint16_t port = 0;
    uint16_t type = 0;
};

}  // namespace SarnicTrans
