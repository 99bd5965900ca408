#pragma once
// The AP link: keeps the link's state and its active linkage, and wires its three parts
// together: the racer (which finds an AP to connect to), the packet dispatcher (which reads
// what the active connection receives) and the heartbeat (which keeps it alive). Events come
// in from the connection service and discovery, go through the link's state, and on to the
// parts; the parts call back only through the hooks the link gives them. Owns the parts, the
// listeners' list and the establishment record builder; not the listeners, the connection
// service or the LBS service. Lives on the SDK thread: every operation checks it, except the
// connection-service and discovery callbacks, which run on those services' threads and only
// copy and post.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nimbra/internal/core/SessionSettings.h"
#include "nimbra/internal/discovery/LBSService.h"
#include "nimbra/internal/link/APLink.h"
#include "nimbra/internal/link/APRacer.h"
#include "nimbra/internal/link/ConnectionService.h"
#include "nimbra/internal/link/Heartbeat.h"
#include "nimbra/internal/link/PacketDispatcher.h"
#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"

namespace TransCommonV3 {
class Marshallable;
}  // namespace TransCommonV3

namespace nimbra {

class LBSAdapter;

namespace svc {

class APLinkImpl : public APLink, public ConnectionCallback, public LBSServiceCallback {
public:
    // The parts' bounds, as the tests name them.
    static constexpr size_t kMaxPendingPings = Heartbeat::kMaxPendingPings;
    static constexpr uint32_t kMaxPacketLength = PacketDispatcher::kMaxPacketLength;
    static constexpr size_t kMaxRecvBytesInFlight = PacketDispatcher::kMaxRecvBytesInFlight;
    using IpStackProbe = APRacer::IpStackProbe;
    using RandomIndex = APRacer::RandomIndex;
    using MessageFactory = PacketDispatcher::MessageFactory;
    // The adapter discovery is started with, made anew at each start from the link's builder
    // and settings.
    using LBSAdapterFactory = std::function<std::shared_ptr<LBSAdapter>(ZuEstablishmentRecordBuilder* builder,
                                                                        const SessionSettings& settings)>;

    APLinkImpl();
    ~APLinkImpl() override;
    APLinkImpl(const APLinkImpl&) = delete;
    APLinkImpl& operator=(const APLinkImpl&) = delete;

    // Called by the runtime before start; the link keeps a copy.
    void setSettings(const SessionSettings& settings);
    // Set once by the load step, before the first start; without one, discovery is started
    // with no adapter.
    void setLBSAdapterFactory(LBSAdapterFactory factory);
    // Replaceable for tests; by default the platform's probe and rand().
    void setIpStackProbe(IpStackProbe probe);
    void setRandomIndex(RandomIndex random);
    // Replaceable for tests; by default PacketDispatcher::makeMessage. For a uri of the message table it must
    // make that row's class (the push handlers read it as that class, without a type test).
    void setMessageFactory(MessageFactory factory);

    // APLink
    LinkState state() override;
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
    void onDisconnected(uint64_t connId, DisconnectReason reason) override;
    // Waits while more than kMaxRecvBytesInFlight are posted and not yet taken.
    void onRecv(uint64_t connId, const char* data, uint32_t length) override;
    // Keeps the loan until its bytes are cut and dispatched on the SDK thread; waits as onRecv does.
    void onRecvLoan(uint64_t connId, TransCommonV3::RecvLoan&& loan) override;

    // LBSServiceCallback: on the discovery thread; copy and post.
    void onUpdateEndPoints(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>& syncApInfo,
                           const std::string& localIpV6) override;

    // Observers for tests and the record builders. SDK thread.
    uint32_t meanRtt() const { return m_heartbeat.meanRtt(); }
    std::vector<int64_t> rttWindow() const { return m_heartbeat.rttWindow(); }
    size_t pendingPings() const { return m_heartbeat.pendingPings(); }
    size_t poolSize(bool ipv6) const { return m_racer.poolSize(ipv6); }
    std::map<uint64_t, Linkage> connectingLinkages() const { return m_racer.connectingLinkages(); }
    bool reloadPending() const { return m_racer.reloadPending(); }
    bool backoffPending() const { return m_racer.backoffPending(); }
    uint32_t lastNetworkStatus() const { return m_lastNetworkStatus; }
    ZuEstablishmentRecordBuilder& recordBuilder() { return m_builder; }
    // Safe from any thread.
    size_t recvBytesInFlight() const { return m_dispatcher.recvBytesInFlight(); }
    size_t recvBytesInFlightPeak() const { return m_dispatcher.recvBytesInFlightPeak(); }

private:
    // The one place the state changes: logs the transition, refuses one the link never makes,
    // starts and stops the heartbeat, and tells the listeners.
    void _changeState(LinkState newState);

    void _handleConnected(uint64_t connId);
    void _handleConnectFailed(uint64_t connId);
    void _handleDisconnected(uint64_t connId, DisconnectReason reason);
    void _handleReconnect();
    // Closes the active connection after bad input and handles its loss.
    void _closeActiveOnError(const std::string& what, DisconnectReason reason);

    void _post(const char* name, std::function<void()> job);
    bool _sendPacket(uint32_t uri, const char* data, uint32_t length);
    std::string _nextToken(const char* prefix);

    LinkState m_state = LinkState::kStopped;
    Linkage m_active;
    uint64_t m_activeSinceMs = 0;  // steady clock, when the active linkage connected
    std::set<APLinkListener*> m_listeners;
    // The set in order, kept beside it so that delivery walks it by index without copying.
    std::vector<APLinkListener*> m_listenerList;
    uint32_t m_lastNetworkStatus = 0;
    SessionSettings m_settings;
    ZuEstablishmentRecordBuilder m_builder;
    LBSAdapterFactory m_adapterFactory;
    uint64_t m_tokenCounter = 0;

    // The parts, after everything they are given a reference to.
    APRacer m_racer;
    PacketDispatcher m_dispatcher;
    Heartbeat m_heartbeat;
};

}  // namespace svc
}  // namespace nimbra
