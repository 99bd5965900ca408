#include "nimbra/internal/link/APLinkImpl.h"

#include <atomic>

#include "common/Clock.h"
#include "common/PackBuffer.h"
#include "common/Request.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {

namespace {

constexpr const char* kTag = "SVC-APLink";

// The release store in setAPLink pairs with the acquire load in apLink: a thread that reads the
// pointer also sees the writes made to the link before it was published.
std::atomic<APLink*> g_link{nullptr};

// The moves the link makes; any other is a fault of the link.
bool transitionAllowed(LinkState from, LinkState to) {
    switch (to) {
        case LinkState::kStopped: return true;
        case LinkState::kConnecting: return from == LinkState::kStopped || from == LinkState::kConnected;
        case LinkState::kConnected: return from == LinkState::kConnecting;
    }
    return false;
}

}  // namespace

const char* linkStateName(LinkState state) {
    switch (state) {
        case LinkState::kStopped: return "STOPPED";
        case LinkState::kConnecting: return "CONNECTING";
        case LinkState::kConnected: return "CONNECTED";
    }
    return "?";
}

APLink* apLink() { return g_link.load(std::memory_order_acquire); }
void setAPLink(APLink* link) { g_link.store(link, std::memory_order_release); }

namespace svc {

using TransCommonV3::Marshallable;

APLinkImpl::APLinkImpl()
    : m_racer(APRacer::Hooks{[this] { return m_state; }, [this] { return m_active.connId != 0; },
                             [this] { _changeState(LinkState::kConnecting); },
                             [this](const char* prefix) { return _nextToken(prefix); }},
              m_builder, m_settings),
      m_dispatcher(
          PacketDispatcher::Hooks{
              [this](uint64_t connId) { return m_state == LinkState::kConnected && connId == m_active.connId; },
              [this](uint32_t uri, const Marshallable& message) { send(uri, message); },
              [this](const TransCommonV3::PCS_APPong& pong) { m_heartbeat.onPong(pong); },
              [this](const std::string& what, DisconnectReason reason) { _closeActiveOnError(what, reason); }},
          m_listenerList),
      m_heartbeat([this](uint32_t uri, const Marshallable& message) { send(uri, message); }, m_listeners) {}

APLinkImpl::~APLinkImpl() = default;

void APLinkImpl::setSettings(const SessionSettings& settings) {
    NIMBRA_CHECK_SDK_THREAD();
    m_settings = settings;
}

void APLinkImpl::setLBSAdapterFactory(LBSAdapterFactory factory) { m_adapterFactory = std::move(factory); }
void APLinkImpl::setIpStackProbe(IpStackProbe probe) { m_racer.setIpStackProbe(std::move(probe)); }
void APLinkImpl::setRandomIndex(RandomIndex random) { m_racer.setRandomIndex(std::move(random)); }
void APLinkImpl::setMessageFactory(MessageFactory factory) { m_dispatcher.setMessageFactory(std::move(factory)); }

LinkState APLinkImpl::state() {
    NIMBRA_CHECK_SDK_THREAD();
    return m_state;
}

Linkage APLinkImpl::activeLinkage() {
    NIMBRA_CHECK_SDK_THREAD();
    return m_active;
}

std::string APLinkImpl::_nextToken(const char* prefix) {
    // A counter: tokens of earlier generations and pools never come back.
    return std::string(prefix) + "-" + std::to_string(++m_tokenCounter);
}

void APLinkImpl::_post(const char* name, std::function<void()> job) {
    // Received bytes queued before this event are read before it, and those after it after it.
    m_dispatcher.endRound();
    Dispatcher::async(name, std::move(job));
}

// ---- state ------------------------------------------------------------------------------------

void APLinkImpl::_changeState(LinkState newState) {
    if (newState == m_state) return;
    const LinkState old = m_state;
    if (!transitionAllowed(old, newState)) {
        log::Record(kTag, "_changeState")
            .msg("refused: ")
            .msg(linkStateName(old))
            .msg(" -> ")
            .msg(linkStateName(newState))
            .error();
        return;
    }
    log::Record(kTag, "_changeState").msg(linkStateName(old)).msg(" -> ").msg(linkStateName(newState)).info();
    m_state = newState;
    if (old == LinkState::kConnecting && newState == LinkState::kConnected)
        m_heartbeat.start(m_active, _nextToken("hb"));
    if (old == LinkState::kConnected && newState != LinkState::kConnected) m_heartbeat.stop();
    const std::set<APLinkListener*> listeners = m_listeners;
    for (APLinkListener* l : listeners) {
        try {
            l->onAPLinkStateChanged(old, newState);
        } catch (...) {
            log::Record(kTag, "_changeState").msg("listener failed").error();
        }
    }
}

void APLinkImpl::start() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "start").info();
    if (m_state != LinkState::kStopped) return;
    m_builder.start();
    m_dispatcher.open();
    _changeState(LinkState::kConnecting);
    if (LBSService* lbs = LBSService::instance())
        lbs->start(m_adapterFactory ? m_adapterFactory(&m_builder, m_settings) : nullptr, this);
    if (ConnectionService* cs = connectionService()) cs->start(this);
}

void APLinkImpl::stop() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "stop").info();
    if (m_state == LinkState::kStopped) return;
    // Lets a connection-service thread waiting for room go on, so that stopping the service
    // below can join it.
    m_dispatcher.close();
    ConnectionService* cs = connectionService();
    if (cs != nullptr) {
        if (m_active.connId != 0) cs->close(m_active.connId);
        m_racer.closeAttempts();
        cs->stop();
    }
    if (LBSService* lbs = LBSService::instance()) lbs->stop();
    // A later start must find no active linkage, no reload due and no network status of this run.
    m_racer.reset();
    m_active = Linkage{};
    m_lastNetworkStatus = 0;
    m_dispatcher.clearStream();
    m_builder.stop();
    _changeState(LinkState::kStopped);
}

void APLinkImpl::addListener(APLinkListener* listener) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "addListener").kv("listener", log::pointerText(listener)).info();
    if (listener == nullptr) return;
    m_listeners.insert(listener);
    // m_listenerList mirrors the set as a flat vector for the per-packet loops in _notifyRecv and
    // _notifyRecvRaw. Both must be updated together, here and in removeListener; adding the same
    // listener twice has no effect because the set holds it once.
    m_listenerList.assign(m_listeners.begin(), m_listeners.end());
}

void APLinkImpl::removeListener(APLinkListener* listener) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "removeListener").kv("listener", log::pointerText(listener)).info();
    m_listeners.erase(listener);
    m_listenerList.assign(m_listeners.begin(), m_listeners.end());
}

// ---- events -----------------------------------------------------------------------------------

void APLinkImpl::onUpdateEndPoints(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>&,
                                   const std::string&) {
    _post("APLink::onUpdateEndPoints", [this, endpoints] { m_racer.updateEndpoints(endpoints); });
}

void APLinkImpl::onConnected(uint64_t connId) {
    _post("APLink::onConnected", [this, connId] { _handleConnected(connId); });
}

void APLinkImpl::onConnectFailed(uint64_t connId) {
    _post("APLink::onConnectFailed", [this, connId] { _handleConnectFailed(connId); });
}

void APLinkImpl::onDisconnected(uint64_t connId, DisconnectReason reason) {
    _post("APLink::onDisconnected", [this, connId, reason] { _handleDisconnected(connId, reason); });
}

void APLinkImpl::onRecv(uint64_t connId, const char* data, uint32_t length) {
    m_dispatcher.onRecv(connId, data, length);
}

void APLinkImpl::onRecvLoan(uint64_t connId, TransCommonV3::RecvLoan&& loan) {
    m_dispatcher.onRecvLoan(connId, std::move(loan));
}

void APLinkImpl::_handleConnected(uint64_t connId) {
    NIMBRA_CHECK_SDK_THREAD();
    const bool inFlight = m_racer.isAttempt(connId);
    log::Record(kTag, "APLink::onConnected")
        .kv("state", linkStateName(m_state))
        .kv("isConnecting", inFlight)
        .kv("connId", connId)
        .info();
    if (m_state != LinkState::kConnecting || !inFlight) return;
    m_active = m_racer.takeWinner(connId);
    m_activeSinceMs = steadyMillis();
    m_dispatcher.restart();
    _changeState(LinkState::kConnected);
    m_heartbeat.scheduleFirstDelayReport(connId);
}

void APLinkImpl::_handleConnectFailed(uint64_t connId) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "onConnectFailed").msg("connId: ").msg(connId).info();
    m_racer.onAttemptEnded(connId);
}

void APLinkImpl::_handleDisconnected(uint64_t connId, DisconnectReason reason) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "onDisconnected").kv("reason", disconnectReasonText(reason)).msg("connId: ").msg(connId).info();
    if (m_state == LinkState::kConnected && connId == m_active.connId) {
        const Linkage lost = m_active;
        const uint64_t now = steadyMillis();
        const uint64_t lived = now > m_activeSinceMs ? now - m_activeSinceMs : 0;
        m_active = Linkage{};
        m_dispatcher.clearStream();
        m_racer.onActiveLost(lost, lived, reason == DisconnectReason::kReconnect);
        return;
    }
    m_racer.onAttemptEnded(connId);
}

void APLinkImpl::_closeActiveOnError(const std::string& what, DisconnectReason reason) {
    log::Record(kTag, "_handleRecv").msg(what).msg(", Close active linkage: ").msg(m_active.toText()).error();
    const uint64_t id = m_active.connId;
    if (ConnectionService* cs = connectionService()) cs->close(id);
    _handleDisconnected(id, reason);
}

void APLinkImpl::reconnect() {
    _post("APLink::reconnect", [this] { _handleReconnect(); });
}

void APLinkImpl::_handleReconnect() {
    NIMBRA_CHECK_SDK_THREAD();
    if (m_state != LinkState::kConnected) return;
    const uint64_t id = m_active.connId;
    if (ConnectionService* cs = connectionService()) cs->close(id);
    _handleDisconnected(id, DisconnectReason::kReconnect);
}

void APLinkImpl::notifyNetworkStateChanged(int oldStatus, int newStatus) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "notifyNetworkStateChanged").kv("newStatus", newStatus).msg("oldStatus: ").msg(oldStatus).info();
    if (m_state != LinkState::kConnected || newStatus == 0) return;
    if (m_lastNetworkStatus == 0) {
        m_lastNetworkStatus = static_cast<uint32_t>(newStatus);
        return;
    }
    log::Record(kTag, "notifyNetworkStateChanged").msg("reconnect").kv("newStatus", newStatus).info();
    reconnect();
}

void APLinkImpl::onNimbraStateChanged(State from, State to) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "onNimbraStateChanged")
        .msg("svc_aplink-onNimbraStateChanged(")
        .msg(log::toText(from))
        .msg(", ")
        .msg(log::toText(to))
        .msg(")")
        .info();
    if (to == NIMBRA_LOGGING_IN) {
        m_builder.beginLogining();
        log::Record(kTag, "onNimbraStateChanged").msg("beginLogining").info();
    } else if (to == NIMBRA_LOGGED_IN) {
        m_builder.endLogining();
        log::Record(kTag, "onNimbraStateChanged").msg("endLogining").info();
    }
}

// ---- sending ----------------------------------------------------------------------------------

bool APLinkImpl::_sendPacket(uint32_t uri, const char* data, uint32_t length) {
    // Expects the caller to have checked for CONNECTED, because it uses m_active.connId as it
    // stands.
    ConnectionService* cs = connectionService();
    if (cs != nullptr && cs->send(m_active.connId, data, length)) return true;
    log::Record(kTag, "send").msg("send fail, uri:").msg(uri).msg(" len:").msg(length).warning();
    return false;
}

void APLinkImpl::send(uint32_t uri, const Marshallable& message) {
    NIMBRA_CHECK_SDK_THREAD();
    if (m_state != LinkState::kConnected) {
        log::Record(kTag, "send").msg("SKIPPED, Bad state: ").msg(linkStateName(m_state)).kv("uri", uri).warning();
        return;
    }
    TransCommonV3::PackBuffer packet;
    packet.marshal(uri, message);
    if (!packet.finish()) {
        log::Record(kTag, "send").msg("marshall is fail,uri:").msg(uri).error();
        return;
    }
    const uint32_t length = static_cast<uint32_t>(packet.packetSize());
    log::Record(kTag, "send")
        .msg("send")
        .kv("uri", uri)
        .msg(TransCommonV3::uriText(uri))
        .msg(" len:")
        .msg(length)
        .info();
    _sendPacket(uri, packet.data(), length);
}

bool APLinkImpl::sendRaw(const char* data, uint32_t length, uint32_t uri, const char* callee) {
    NIMBRA_CHECK_SDK_THREAD();
    (void)uri;
    (void)callee;
    if (m_state != LinkState::kConnected) {
        log::Record(kTag, "sendRaw")
            .msg("SKIPPED, Bad state: ")
            .msg(linkStateName(m_state))
            .kv("len", length)
            .warning();
        return false;
    }
    // A refusal is the caller's to log: it names who sent the packet.
    ConnectionService* cs = connectionService();
    return cs != nullptr && cs->send(m_active.connId, data, length);
}

}  // namespace svc
}  // namespace nimbra
