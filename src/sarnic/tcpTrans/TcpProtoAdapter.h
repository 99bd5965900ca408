#pragma once
// The per-prototype codec of the TCP engine: cuts a session's byte stream into packets, hands
// the key-exchange answer to the session and passes every other packet up whole, and frames
// what the engine sends. Stateless, shared by every session of its prototype; transport
// thread only.
#include <cstdint>
#include <string>
#include <utility>

#include "common/RwCircleBuffer.h"

namespace TransCommonV3 {
class Marshallable;
}

namespace TcpTransV1 {

class TcpSession;

class TcpProtoAdapter {
public:
    virtual ~TcpProtoAdapter() = default;
    virtual int init(int reserved) = 0;
    // (packets, bytes consumed); bytes consumed = SocketHandler::kCloseRequest closes the socket.
    virtual std::pair<uint32_t, uint32_t> onData(const char* data, uint32_t length, TcpSession* session) = 0;
    virtual std::string packRaw(const char* data, uint32_t length) = 0;
    virtual std::string packMessage(const TransCommonV3::Marshallable& message, uint32_t uri) = 0;
    virtual bool heartbeatWanted() const = 0;
    virtual uint32_t defaultTransTimeout() const = 0;
    // Whether onData passes up only runs of the very bytes it was given, in order: the session
    // may then read the socket straight into its receive queue and let the adapter cut there.
    virtual bool cutsInPlace() const { return false; }
};

namespace svc {

// Prototype 1: raw bytes go out unchanged, messages as one framed packet, no heartbeats.
class TcpProtoAdapterImpl : public TcpProtoAdapter {
public:
    static constexpr uint32_t kDefaultTransTimeout = 45000;
    // The longest packet a session can pass up: its receive queue is a ring of at most
    // kMaxCapacity bytes that keeps one byte free. A header that announces more is a framing
    // error at once; the AP link reads packets up to this same length.
    static constexpr uint32_t kMaxPacketLength =
        static_cast<uint32_t>(TransCommonV3::RwCircleBufferChain::kMaxCapacity - 1);

    int init(int) override { return 0; }
    std::pair<uint32_t, uint32_t> onData(const char* data, uint32_t length, TcpSession* session) override;
    std::string packRaw(const char* data, uint32_t length) override { return std::string(data, length); }
    std::string packMessage(const TransCommonV3::Marshallable& message, uint32_t uri) override;
    bool heartbeatWanted() const override { return false; }
    uint32_t defaultTransTimeout() const override { return kDefaultTransTimeout; }
    bool cutsInPlace() const override { return true; }
};

}  // namespace svc
}  // namespace TcpTransV1
