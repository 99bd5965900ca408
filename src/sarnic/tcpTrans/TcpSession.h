#pragma once
// One TCP session of the engine and its connection: the socket (owned by the session manager),
// the protocol adapter, the connect and transfer time-outs and the session's close state.
// Lives on the thread that creates it (the transport thread; a test's own thread), which every
// operation checks; created and destroyed by TcpSessionManager.
#include <cstdint>
#include <memory>
#include <string>

#include "common/ThreadOwner.h"
#include "sarnic/tcpTrans/TcpProtoAdapter.h"
#include "sarnic/tcpTrans/TcpTransDefs.h"

namespace TransCommonV3 {
class Marshallable;
class TcpSocket;
}  // namespace TransCommonV3

namespace TcpTransV1 {

class ZuPExchangeKeyExtRes;

class TcpConnection {
public:
    static constexpr uint32_t kDefaultConnectTimeout = 3000;
    static constexpr uint32_t kDefaultHeartbeatInterval = 3000;

    TcpConnection(std::shared_ptr<TcpProtoAdapter> adapter, TransCommonV3::TcpSocket* socket, bool outgoing,
                  uint64_t nowMs);

    bool isConnectTimeout(uint64_t nowMs) const;
    bool isTransTimeout(uint64_t nowMs) const;
    void heartbeatTick(uint64_t nowMs);
    // The loop millisecond from which one of the three above can act (UINT64_MAX: none can):
    // the connect or transfer time-out, the heartbeat when the adapter sends one.
    uint64_t nextCheckDueMs() const;
    // Bytes sent, -1 without a connected socket, -2 when the adapter packs nothing.
    int sendData(const char* data, uint32_t length);
    int sendMessage(const TransCommonV3::Marshallable& message, uint32_t uri);

    TransCommonV3::ThreadOwner m_owner;  // the creating thread
    std::shared_ptr<TcpProtoAdapter> m_adapter;
    TransCommonV3::TcpSocket* m_socket;
    bool m_outgoing;  // opened by tcpConnect (not accepted): connect time-out and heartbeat apply
    uint64_t m_connectStart;
    uint32_t m_connectTimeout = kDefaultConnectTimeout;
    uint32_t m_transTimeout;
    uint64_t m_lastHeartbeat;
    uint32_t m_heartbeatInterval = kDefaultHeartbeatInterval;
    uint64_t m_lastRecv;
};

class TcpSession {
public:
    enum CloseState : uint32_t {
        kOpen = 0,
        kConnectTimeoutReported = 1,
        kTransTimeoutReported = 2,
        kClosedByUser = 3,
    };

    TcpSession(uint32_t sessionId, std::shared_ptr<TcpProtoAdapter> adapter, TransCommonV3::TcpSocket* socket,
               bool outgoing, uint64_t nowMs);

    void setConfig(ConfigKey key, uint32_t value);
    void setConnectTimeout(uint32_t ms);
    void setTransTimeout(uint32_t ms);
    void setTransHeartbeatInterval(uint32_t ms);

    // Safe from any thread.
    uint32_t sessionId() const { return m_sessionId; }
    TcpConnection& connection();
    bool hasSocket() const;

    CloseState closeState() const;
    // The one way the close state changes: only an open session moves, to any other state; any
    // other move is logged at error and refused. False when refused.
    bool changeCloseState(CloseState next);

    // From the adapter, during the socket's receive callback.
    void onKeyExchange(const ZuPExchangeKeyExtRes& res);
    // A run of whole packets to pass up. False asks to close the session.
    bool onRawRecv(const char* data, uint32_t length, uint32_t packets);
    bool closeRequested() const;
    // The adapter found a packet length that no packet can have: the session's end is reported
    // with the framing-error reason rather than the socket's own.
    void markFramingError();
    bool framingError() const;

    // The transaction record exists and event 1 went out.
    void markConnected(const char* address);
    bool connectedPosted() const;
    // Packets the receive queue refused, kept in order until the reader makes room.
    bool holding() const;
    // Retries the held packets; false when the session cannot go on. Reading may resume once
    // holding() is false.
    bool flushHeld();

    // Reading in place: while the session is connected and holds nothing back, the socket reads
    // straight into the free span of the receive queue (directTarget) and the adapter cuts the
    // packets there (onDirectRecv); whole packets are committed where they lie, an unfinished
    // one stays at the span's start for the next read. The span must leave at least this much
    // room for a read, else the unfinished bytes go back to the socket's input buffer and the
    // session reads as before.
    static constexpr size_t kInPlaceAtLeast = 16384;
    char* directTarget(size_t* room);
    bool onDirectRecv(size_t n);
    // After a read through the socket's input buffer: takes its unfinished tail into the span,
    // so that the next read can land there. False when it stays where it is.
    bool keepTail(const char* data, uint32_t length);

private:
    bool _inPlaceAllowed() const;
    bool _commitInPlace(const char* data, uint32_t length);
    // Writes whole packets; what does not fit is held and reading stops. False when the
    // session cannot go on.
    bool _queuePackets(const char* data, uint32_t length);

    TransCommonV3::ThreadOwner m_owner;  // the creating thread
    uint32_t m_sessionId;
    CloseState m_closeState = kOpen;
    TcpConnection m_connection;
    bool m_connectedPosted = false;
    bool m_closeRequested = false;
    bool m_framingError = false;
    std::string m_held;
    // Reading in place: the span [m_spanBase, m_spanEnd) of the receive queue, whose first
    // m_kept bytes are an unfinished packet; m_inPlace while the adapter cuts there.
    char* m_spanBase = nullptr;
    char* m_spanEnd = nullptr;
    size_t m_kept = 0;
    bool m_inPlace = false;
};

}  // namespace TcpTransV1
