#pragma once
// A small HTTP sender for report texts: queues whole request texts (at most 30), opens one TCP
// connection to the collector when there is something to send, sends from a 100 ms timer and
// closes the connection again 3 s after the first send once the queue has drained. Reconnects
// are paced 5 s apart; from the sixth attempt without a successful connect on, each attempt
// first discards the queue. The collector's reply is read and thrown away.
//
// Lives on its selector's thread (the transport thread): the timer, the socket callbacks,
// sendData and unInit run there. init may come from the thread that starts the loop, before the
// loop runs; setPaused anywhere (its comment says so). The collector's address is written by the
// DnsAnalysisThread under the address lock. Owns its connection; does not own the selector,
// which must outlive the sender's registration with it (see unInit).
#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "common/SocketAddress.h"
#include "common/SocketHandler.h"
#include "common/Sync.h"

namespace TransCommonV3 {

class SelectorEPoll;
class TcpSocket;

class SimpleHttpReportData : public SocketHandler, public TimerHandler {
public:
    static constexpr uint32_t kMaxQueued = 30;
    static constexpr uint32_t kTimerIntervalMs = 100;
    static constexpr uint32_t kReconnectIntervalSec = 5;
    // From this attempt since the last successful connect on, an attempt first empties the queue.
    static constexpr uint32_t kDiscardFromAttempt = 6;
    static constexpr uint32_t kCloseAfterSendSec = 3;
    static constexpr uint32_t kMaxSendsPerPass = 10;
    static constexpr uint32_t kConnectedIdleTimeoutSec = 300;
    // A connect that has not completed within this gives up, so that a collector that drops
    // SYNs does not hold the one connection (and with it every report) for the socket's
    // default hour.
    static constexpr uint32_t kConnectingIdleTimeoutSec = 10;
    static constexpr int kSendBufferBytes = 4 * 1024 * 1024;
    static constexpr int kRecvBufferBytes = 1024 * 1024;
    static constexpr uint32_t kSocketBlocks = 1024;

    // The reply is discarded unread; another socket is asked to close.
    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length, SocketBase* socket) override;
    // Forgets the own connection; deletes the socket in every case.
    void onClose(SocketBase* socket) override;
    void onConnected(SocketBase* socket) override;
    // Once: stores the selector, host and port, registers the 100 ms timer and registers with
    // the DnsAnalysisThread (which resolves `host`). False, and still uninited, without a
    // selector, for a host that is not a plain name (see validHost) or when the resolution
    // thread cannot be started. True at once when already inited.
    virtual bool init(SelectorEPoll* selector, const std::string& host, uint16_t port);
    void onTimer() override;
    // The timer has work only with a connection open or something queued: without either the
    // loop does not wake for it (sendData runs on the loop's thread, so the next wait sees it).
    uint64_t dueMs() override;

    // Queues one text (a whole request or a run of them). Returns its length, or 0 when not
    // inited or the queue already holds kMaxQueued texts (the text is then dropped).
    int sendData(const std::string& text);
    // true: stop resolving and sending; the next timer pass closes the connection and the queue
    // keeps what it holds. false: resolve and send again. Safe from any thread.
    void setPaused(bool paused);

    // The way back to uninited, for a loop that is going away: removes the timer, closes the
    // connection and stops resolving; the queue and the address are kept for a later init.
    // On the loop's thread, or while the loop does not run.
    void unInit();

    // A host fit for the Host header: not empty, no spaces or control characters (which would
    // split the request).
    static bool validHost(const std::string& host);

    bool inited() const { return m_inited.load(); }
    bool paused() const { return m_paused.load(); }
    // The collector's host name, as sent in the Host header.
    std::string host();
    uint16_t port() const { return m_port.load(); }

    // Written by the resolution thread; the address lock guards both.
    void setRemoteAddress(const SocketAddress& address);
    bool remoteAddress(SocketAddress* out);

    // Loop thread.
    uint32_t queuedCount();
    uint32_t connectAttempts() const { return m_connectAttempts; }
    bool hasConnection() const { return m_sock != nullptr; }

protected:
    SimpleHttpReportData() = default;
    // Process-wide instances only (TalvoReportManager), which are never destroyed: the
    // resolution thread may still hold a pointer to the sender.
    ~SimpleHttpReportData() override = default;

private:
    void connectHttpReportServer();
    int tcpSend(const char* data, uint32_t length);
    // Closes the own connection through onClose, as a close reported by the socket would.
    void closeConnection();
    void sendQueued();

    SelectorEPoll* m_selector = nullptr;
    std::string m_host;  // guarded by m_reportLock
    std::atomic<uint16_t> m_port{0};

    CriticalSection m_addrLock;  // guards the two below
    SocketAddress m_remoteAddr;
    bool m_addrKnown = false;

    TcpSocket* m_sock = nullptr;
    uint32_t m_lastConnectSec = 0;
    uint32_t m_firstSendSec = 0;  // 0 = nothing sent on this connection yet
    uint32_t m_connectAttempts = 0;

    CriticalSection m_reportLock;  // guards init, the queue and every send; taken before m_addrLock
    std::list<std::string> m_queue;
    uint32_t m_queueCount = 0;

    std::atomic<bool> m_inited{false};
    std::atomic<bool> m_paused{false};
};

}  // namespace TransCommonV3
