#pragma once
// The AP link's view of the transport: connect, send and close on the SDK thread, and the
// callback through which connection events come back on the service's own thread.
#include <cstdint>
#include <memory>

#include "common/RecvLoan.h"
#include "nimbra/internal/core/EndPoint.h"

namespace nimbra {

// Why a connection ended: from the transport's event, or the link's own reason for closing it.
enum class DisconnectReason : uint8_t {
    kUnknown = 0,
    kTransferTimeout,    // silent for longer than the transfer time-out
    kPeerClosed,         // the peer ended the stream
    kReset,              // the peer reset the connection
    kReadFailed,         // reading failed otherwise
    kSendFailed,         // sending failed
    kFramingError,       // a packet length that no packet can have
    kUnreadableMessage,  // a packet that did not decode; the link closes the connection
    kReconnect,          // the link closed it to connect anew
};

// "transfer time-out", "closed by the peer", ... for log lines.
const char* disconnectReasonText(DisconnectReason reason);

// Every call comes on the connection service's thread; the receiver hands the work on to the
// SDK thread itself. onRecv's bytes are valid only during the call. How an event gets here from
// the socket: the numbered path at the top of common/SelectorEPoll.h.
class ConnectionCallback {
public:
    virtual ~ConnectionCallback() = default;
    virtual void onConnected(uint64_t connId) = 0;
    virtual void onConnectFailed(uint64_t connId) = 0;
    virtual void onDisconnected(uint64_t connId, DisconnectReason reason) = 0;
    virtual void onRecv(uint64_t connId, const char* data, uint32_t length) = 0;
    // The same bytes lent by the transport instead of copied: the receiver may keep the loan
    // (on any thread) until it has processed the bytes; while it does, their room in the
    // transport's receive queue stays taken, which is what holds the stream back. By default
    // the bytes go to onRecv and the loan is given back when this returns.
    virtual void onRecvLoan(uint64_t connId, TransCommonV3::RecvLoan&& loan) {
        onRecv(connId, loan.data(), static_cast<uint32_t>(loan.size()));
    }
};

class DummyConnectionCallback : public ConnectionCallback {
public:
    void onConnected(uint64_t) override {}
    void onConnectFailed(uint64_t) override {}
    void onDisconnected(uint64_t, DisconnectReason) override {}
    void onRecv(uint64_t, const char*, uint32_t) override {}
};

class ConnectionService {
public:
    virtual ~ConnectionService() = default;
    // SDK thread.
    virtual void start(ConnectionCallback* callback) = 0;
    // SDK thread; returns once the service thread has ended.
    virtual void stop() = 0;
    // SDK thread; 0 when refused, else the id the events will carry.
    virtual uint64_t connect(const EndPoint& endpoint) = 0;
    // No event follows.
    virtual void close(uint64_t connId) = 0;
    // True when the bytes were queued.
    virtual bool send(uint64_t connId, const char* data, uint32_t length) = 0;
};

// The process-wide instance, set by the load step.
ConnectionService* connectionService();
void setConnectionService(ConnectionService* service);

}  // namespace nimbra
