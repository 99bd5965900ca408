#pragma once
// Owns every TCP session of the engine and their sockets: opens connections, passes received
// bytes to the sessions' protocol adapters, sends for callers, closes sessions and checks the
// connect and transfer time-outs once a second. Owned by the thread running its selector's loop
// (the transport thread), which every operation but stop() checks; before the loop runs and
// after it has ended the thread that starts and stops the engine may use it. Other threads
// reach it through TcpInternalEventManager's commands.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/ISingleton.h"
#include "common/SocketHandler.h"
#include "common/ThreadOwner.h"
#include "sarnic/tcpTrans/TcpProtoAdapter.h"
#include "sarnic/tcpTrans/TcpSession.h"
#include "sarnic/tcpTrans/TcpTransDefs.h"

namespace TransCommonV3 {
class SelectorEPoll;
class SocketAddress;
class TcpSocket;
}  // namespace TransCommonV3

namespace TcpTransV1 {

class TcpSessionManager : public TransCommonV3::SocketHandler,
                          public TransCommonV3::TimerHandler,
                          public TransCommonV3::ISingleton<TcpSessionManager> {
public:
    static constexpr uint32_t kCheckIntervalMs = 1000;
    // The longest a send held back at a socket's output limit waits for its retry.
    static constexpr uint32_t kPendingSendRetryMs = 50;
    // A session that waits for the key exchange gives up on a peer that stays silent this long
    // after the TCP connect (a transfer time-out); the answer sets the adapter's own limit.
    static constexpr uint32_t kKeyExchangeTimeoutMs = 10000;
    // Bytes taken from a send queue per socket write.
    static constexpr size_t kSendPiece = 16384;

    void setSelector(TransCommonV3::SelectorEPoll* selector);
    // Safe from any thread. Set before the loop runs and left alone while it does.
    TransCommonV3::SelectorEPoll* selector() const { return m_selector; }
    bool init() { return m_selector != nullptr; }
    // Registers the time-out check and the statistics hook, once.
    bool start();

    // The session id, or 0 (the failure kept as lastCloseReason/lastError).
    uint32_t tcpConnect(uint32_t sessionId, uint32_t ipv4, uint16_t port, uint16_t prototype,
                        uint8_t waitForKeyExchange, const char* addressText);
    uint32_t tcpConnect(uint32_t sessionId, const TransCommonV3::SocketAddress& address, uint16_t prototype,
                        uint8_t waitForKeyExchange);
    // Bytes sent, 0 for bad arguments, -1 for no such session; else the connection's result.
    int send(uint32_t sessionId, const char* data, uint32_t length);
    bool closeTcpSession(uint32_t sessionId, bool isUserClose);
    void setConfig(uint32_t sessionId, ConfigKey key, uint32_t value);
    // Safe from any thread. Passes the flag to the selector's stop-requested.
    void stop(bool flag);

    // Command 3: sends what the session's send queue holds while the socket has room.
    void drainSend(uint32_t sessionId);
    // Sessions whose socket was full when their queue was drained; every loop pass.
    void retryPendingSends();
    // Command 6: the reader made room in the receive queue.
    void resumeRecv(uint32_t sessionId);
    // At transport stop: closes every session without events.
    void closeAll();

    bool hasSession(uint32_t sessionId) const;
    size_t sessionCount() const;
    uint8_t lastCloseReason() const;
    uint32_t lastError() const;

    // Time-out check; effective at most once per kCheckIntervalMs.
    void checkTcpSession();
    // How long the loop may wait before the check (or a held-back send) needs a pass.
    uint32_t msUntilCheck(uint64_t nowMs);

    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length,
                                             TransCommonV3::SocketBase* socket) override;
    void onClose(TransCommonV3::SocketBase* socket) override;
    char* directReadTarget(TransCommonV3::SocketBase* socket, size_t* room) override;
    bool onDirectRecv(size_t n, TransCommonV3::SocketBase* socket) override;
    void onConnected(TransCommonV3::SocketBase* socket) override;
    // The statistics hook, due when the rates are.
    void onTimer() override;
    uint64_t dueMs() override;

    std::shared_ptr<TcpProtoAdapter> adapterFor(uint16_t prototype);

private:
    friend class TransCommonV3::ISingleton<TcpSessionManager>;
    TcpSessionManager() = default;

    uint32_t _connected(uint32_t sessionId, TransCommonV3::TcpSocket* socket, bool ok, uint16_t prototype,
                        uint8_t waitForKeyExchange, const std::string& addressText, uint16_t port);
    TcpSession* _find(uint32_t sessionId);
    // The selector's loop owner; none while no selector is set.
    const TransCommonV3::ThreadOwner& _owner() const;

    TransCommonV3::SelectorEPoll* m_selector = nullptr;
    std::map<uint32_t, std::unique_ptr<TcpSession>> m_sessions;
    std::map<uint16_t, std::shared_ptr<TcpProtoAdapter>> m_adapters;
    std::set<uint32_t> m_pendingSends;
    uint64_t m_lastCheck = 0;
    uint8_t m_lastCloseReason = 0;
    uint32_t m_lastError = 0;
    bool m_started = false;
};

}  // namespace TcpTransV1
