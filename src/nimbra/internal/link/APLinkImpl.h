#pragma once
// The AP link: races TCP connections to endpoints from discovery, keeps the first that connects
// as the active linkage, cuts its bytes into packets and decodes them for the listeners, and
// keeps an application heartbeat on it. Owns the receive stream, the endpoint pool and the
// establishment record builder; not the listeners, the connection service or the LBS service.
// Lives on the SDK thread: every operation checks it, except the connection-service and
// discovery callbacks, which run on those services' threads and only copy and post.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nimbra/internal/core/SessionSettings.h"
#include "nimbra/internal/discovery/LBSService.h"
#include "nimbra/internal/link/APLink.h"
#include "nimbra/internal/link/ConnectionService.h"
#include "nimbra/internal/proto/StreamBuffer.h"
#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"

namespace TransCommonV3 {
class Marshallable;
class PCS_APPong;
}  // namespace TransCommonV3

namespace nimbra {
namespace protocol {
namespace service {
class PAPRouter;
}
}  // namespace protocol

namespace svc {

class APLinkImpl : public APLink, public ConnectionCallback, public LBSServiceCallback {
public:
    static constexpr int kMaxRaise = 4;
    static constexpr int kMaxRaiseV6Dual = 2;
    static constexpr size_t kReloadBelow = 3;
    static constexpr int kHeartbeatSeconds = 15;
    static constexpr int kFirstDelayReportSeconds = 15;
    static constexpr int kDelayReportSeconds = 60;
    static constexpr size_t kRttWindow = 5;
    // Pings never answered are kept only this many (the newest).
    static constexpr size_t kMaxPendingPings = 8;
    static constexpr uint32_t kSdkVersion = 136000289;
    // The longest packet the transport can hand over: its receive queue holds at most one
    // 4 MiB ring's worth at once. Anything longer is a framing error.
    static constexpr uint32_t kMaxPacketLength = 0x400000;
    // Routed and compressed envelopes inside each other, beyond which a packet is dropped.
    static constexpr int kMaxNesting = 8;
    // Received bytes posted to the SDK thread and not yet taken: above this the connection
    // service's thread waits, and with it the transport holds the stream back.
    static constexpr size_t kMaxRecvBytesInFlight = 4u << 20;
    // 1: IPv4 only, 2: IPv6 only, 3: both.
    using IpStackProbe = std::function<int()>;
    // An index below the bound.
    using RandomIndex = std::function<size_t(size_t bound)>;

    APLinkImpl();
    ~APLinkImpl() override;
    APLinkImpl(const APLinkImpl&) = delete;
    APLinkImpl& operator=(const APLinkImpl&) = delete;

    // Called by the runtime before start; the link keeps a copy.
    void setSettings(const SessionSettings& settings);
    // Replaceable for tests; by default the platform's probe and rand().
    void setIpStackProbe(IpStackProbe probe);
    void setRandomIndex(RandomIndex random);

    // APLink
    uint32_t state() override;
    Linkage activeLinkage() override;
    void start() override;
    void stop() override;
    void addListener(APLinkListener* listener) override;
    void removeListener(APLinkListener* listener) override;
    void reconnect() override;
    void notifyNetworkStateChanged(int oldStatus, int newStatus) override;
    bool sendRaw(const char* data, uint32_t length, uint32_t uri, const char* callee) override;
    void send(uint32_t uri, const TransCommonV3::Marshallable& message) override;

    // Delegate: only the session's state changes matter here.
    void onNimbraStateChanged(State from, State to) override;
    void onNimbraConnectionChanged(ConnectionStatus) override {}
    void onNimbraKicked(const Code&) override {}
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t) override {}
    void onNimbraReAuth() override {}

    // ConnectionCallback: on the connection service's thread; copy and post.
    void onConnected(uint64_t connId) override;
    void onConnectFailed(uint64_t connId) override;
    void onDisconnected(uint64_t connId) override;
    // Waits while more than kMaxRecvBytesInFlight are posted and not yet taken.
    void onRecv(uint64_t connId, const char* data, uint32_t length) override;
    // Keeps the loan until its bytes are cut and dispatched on the SDK thread; waits as onRecv does.
    void onRecvLoan(uint64_t connId, TransCommonV3::RecvLoan&& loan) override;

    // LBSServiceCallback: on the discovery thread; copy and post.
    void onUpdateEndPoints(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>& syncApInfo,
                           const std::string& localIpV6) override;

    // Observers for tests and the record builders. SDK thread.
    uint32_t meanRtt() const { return m_meanRtt; }
    std::vector<int64_t> rttWindow() const { return m_rttWindow; }
    size_t pendingPings() const { return m_heartbeatSendTs.size(); }
    size_t poolSize(bool ipv6) const;
    std::map<uint64_t, Linkage> connectingLinkages() const { return m_connecting; }
    bool reloadPending() const { return m_reloadPending != 0; }
    uint32_t lastNetworkStatus() const { return m_lastNetworkStatus; }
    ZuEstablishmentRecordBuilder& recordBuilder() { return m_builder; }
    // Safe from any thread.
    size_t recvBytesInFlight() const;
    size_t recvBytesInFlightPeak() const;

protected:
    // The message object for a uri of the table; null for an unknown uri.
    virtual std::unique_ptr<TransCommonV3::Marshallable> _makeMessage(uint32_t uri);

private:
    // Bounds the received bytes between the connection service's thread and the SDK thread.
    struct RecvGate {
        std::mutex lock;
        std::condition_variable cv;
        size_t inFlight = 0;
        size_t peak = 0;
        uint64_t generation = 0;
        bool open = false;
    };
    // Bytes received in one read, on their way to the SDK thread: a copy, or a loan of them.
    struct RecvPiece {
        std::string text;
        TransCommonV3::RecvLoan loan;  // when set, the bytes are here and text is empty
        uint32_t size = 0;
    };
    enum class Outcome { kGoOn, kStop };

    void _changeState(uint32_t newState);
    void _connectIfNeeded(bool triggerReload, bool forceReload);
    void _raiseConnections(bool triggerReload);
    int _raiseFrom(std::vector<EndPoint>& pool, int n);
    void _reloadLBS(bool triggerReload, bool forceReload);
    void _recycleConnectingLinkage(uint64_t connId, bool closeIt);
    void _returnToPool(const Linkage& linkage);

    void _handleUpdateEndPoints(const std::vector<EndPoint>& endpoints);
    void _handleConnected(uint64_t connId);
    void _handleConnectFailed(uint64_t connId);
    void _handleDisconnected(uint64_t connId);
    void _handleReconnect();
    // Waits at the gate, then posts the piece to _handleRecv. Connection service's thread.
    void _postRecv(uint64_t connId, std::shared_ptr<RecvPiece> piece);
    void _handleRecv(uint64_t connId, RecvPiece&& piece);

    Outcome _dispatch(uint32_t uri, const char* body, size_t bodySize, uint32_t headerUri, const char* packet,
                      uint32_t packetLength, int depth);
    // The message for a uri: the kept push of that uri, or a new one from _makeMessage.
    std::unique_ptr<TransCommonV3::Marshallable> _takeMessage(uint32_t uri);
    // Keeps a push for the next packet of its uri, cleared (so it holds no view into this
    // packet); any other message goes.
    void _keepMessage(uint32_t uri, std::unique_ptr<TransCommonV3::Marshallable> message);
    void _acknowledge(protocol::service::PAPRouter& router);
    // Closes the active connection after bad input and handles its loss.
    void _closeActiveOnError(const std::string& what);
    void _clearRecvStream();

    void _startHeartBeating();
    void _stopHeartBeating();
    void _makeHeartBeat(const std::string& token);
    void _handleHeartBeatResponse(const TransCommonV3::PCS_APPong& pong);
    void _reportHeartBeatDelay(uint64_t connId);

    void _post(const char* name, std::function<void()> job);
    bool _sendPacket(uint32_t uri, const char* data, uint32_t length);
    std::string _nextToken(const char* prefix);

    // Listener calls, each inside a catch-all: a listener's failure is its own.
    void _notifyRecv(uint32_t uri, TransCommonV3::Marshallable* message);
    void _notifyRecvRaw(uint32_t uri, const char* packet, uint32_t length);

    uint32_t m_state = STOPPED;
    std::set<APLinkListener*> m_listeners;
    // The set in order, kept beside it so that delivery walks it by index without copying.
    std::vector<APLinkListener*> m_listenerList;
    StreamBuffer m_recvStream;
    // One kept push per push uri, read again for every packet of that uri instead of a new one
    // with its props allocated each time. Pushes are never envelopes, so while one is being
    // dispatched no other of its uri is. SDK thread.
    std::array<std::unique_ptr<TransCommonV3::Marshallable>, 5> m_keptPushes;
    bool m_inRecvLoop = false;
    bool m_recvClearPending = false;

    std::string m_act;
    uint32_t m_meanRtt = 0;
    std::map<std::string, uint64_t> m_heartbeatSendTs;  // ping context -> steady ms
    std::vector<int64_t> m_rttWindow;
    uint64_t m_nextPingDueMs = 0;  // steady ms

    std::string m_poolTag;
    Linkage m_active;
    std::map<uint64_t, Linkage> m_connecting;
    std::map<bool, std::vector<EndPoint>> m_pool;
    std::vector<EndPoint> m_lastEndpoints;  // the latest list, replayed in AP test mode
    uint8_t m_reloadPending = 0;
    uint64_t m_reloadGeneration = 0;
    uint32_t m_lastNetworkStatus = 0;

    SessionSettings m_settings;
    ZuEstablishmentRecordBuilder m_builder;
    IpStackProbe m_ipStackProbe;
    RandomIndex m_random;
    uint64_t m_tokenCounter = 0;
    // Bumped by start and stop: jobs posted under an earlier run find it changed and do nothing.
    uint64_t m_runGeneration = 0;
    std::shared_ptr<RecvGate> m_gate;
};

}  // namespace svc
}  // namespace nimbra
