#pragma once
// The AP link's view of the transport: connect, send and close on the SDK thread, and the
// callback through which connection events come back on the service's own thread.
#include <cstdint>
#include <memory>

#include "nimbra/internal/link/EndPoint.h"

namespace nimbra {

// Every call comes on the connection service's thread; the receiver hands the work on to the
// SDK thread itself. onRecv's bytes are valid only during the call. How an event gets here from
// the socket: the numbered path at the top of common/SelectorEPoll.h.
class ConnectionCallback {
public:
    virtual ~ConnectionCallback() = default;
    virtual void onConnected(uint64_t connId) = 0;
    virtual void onConnectFailed(uint64_t connId) = 0;
    virtual void onDisconnected(uint64_t connId) = 0;
    virtual void onRecv(uint64_t connId, const char* data, uint32_t length) = 0;
    // The same bytes in the service's own read buffer, which the receiver may take over (leaving
    // `buffer` null) instead of copying them; the service then reads into a new one. By default
    // the bytes go to onRecv and the buffer stays with the service.
    virtual void onRecvBuffer(uint64_t connId, std::unique_ptr<char[]>& buffer, uint32_t length) {
        onRecv(connId, buffer.get(), length);
    }
};

class DummyConnectionCallback : public ConnectionCallback {
public:
    void onConnected(uint64_t) override {}
    void onConnectFailed(uint64_t) override {}
    void onDisconnected(uint64_t) override {}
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
