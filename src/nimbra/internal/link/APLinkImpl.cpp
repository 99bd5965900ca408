/*
 * Keeps one working connection to an access point by racing several endpoints and adopting the
 * first that connects. Service callbacks hand their work over as posted jobs, so state, pool and
 * attempts change on the SDK thread; the receive gate, which counts bytes on their way there, has
 * its own lock. Endpoint lists fill the pool, _connectIfNeeded draws attempts from it, and a loss
 * or failure leads back there. Received bytes are cut into packets, unwrapped by _dispatch and
 * handed to listeners. Nothing connects or is sent before start, and after stop the link can start
 * again.
 */
#include "nimbra/internal/link/APLinkImpl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "common/Clock.h"
#include "common/PackBuffer.h"
#include "common/Request.h"
#include "common/Unpack.h"
#include "common/platform/Platform.h"
#include "nimbra/NimbraException.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "nimbra/internal/link/Lz4StreamDecoder.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"

namespace nimbra {

namespace {

constexpr const char* kTag = "SVC-APLink";
constexpr const char* kRaiseOutsideConnecting = "只有Connecting状态下才可以发起连接";
constexpr const char* kUnknownAttempt = "待回收的连接不存在";
constexpr const char* kAckWanted = "1";
// The property keys are unsigned, so these constants are cast where they are used: -16 becomes
// 4294967280 and -18 becomes 4294967278.
constexpr int32_t kAckRequestedKey = -16;
constexpr int32_t kAckContextKey = -18;

// The release store in setAPLink pairs with the acquire load in apLink: a thread that reads the
// pointer also sees the writes made to the link before it was published.
std::atomic<APLink*> g_link{nullptr};

bool isIpv6(const std::string& ip) { return ip.find(':') != std::string::npos; }

// Which address families this host can open sockets for: 1 IPv4, 2 IPv6, 3 both.
int probeLocalIpStack() {
    int stack = 0;
    for (platform::Family family : {platform::Family::V4, platform::Family::V6}) {
        const platform::SocketHandle s = platform::openDatagram(family);
        // A family whose socket cannot be opened simply leaves its bit clear: with IPv6 alone the
        // result is 2, with both it is 1 | 2 = 3.
        if (s == platform::kInvalidSocket) continue;
        platform::closeSocket(s);
        stack |= family == platform::Family::V4 ? 1 : 2;
    }
    // When neither family opens, IPv4 is still reported, so _raiseConnections never gets a 0 from
    // this probe.
    return stack == 0 ? 1 : stack;
}

}  // namespace

const char* linkStateName(uint32_t state) {
    switch (state) {
        case APLink::STOPPED: return "STOPPED";
        case APLink::CONNECTING: return "CONNECTING";
        case APLink::CONNECTED: return "CONNECTED";
        default: return "?";
    }
}

APLink* apLink() { return g_link.load(std::memory_order_acquire); }
void setAPLink(APLink* link) { g_link.store(link, std::memory_order_release); }

namespace svc {

using protocol::service::PAPRouter;
using protocol::service::PAPRouterAck;
using protocol::service::PAPRouterRsp;
using protocol::service::PBroLz4Msg;
using TransCommonV3::Marshallable;

// The probe and the random source are defaults that the setters below can replace. The random
// source divides by its bound, so it must not be called with 0; _raiseFrom calls it only while the
// pool has entries. The gate is held by shared_ptr because posted receive jobs keep their own
// reference to it.
APLinkImpl::APLinkImpl()
    : m_ipStackProbe(&probeLocalIpStack),
      m_random([](size_t bound) { return static_cast<size_t>(std::rand()) % bound; }),
      m_gate(std::make_shared<RecvGate>()) {}

APLinkImpl::~APLinkImpl() = default;

void APLinkImpl::setSettings(const SessionSettings& settings) {
    NIMBRA_CHECK_SDK_THREAD();
    m_settings = settings;
}

void APLinkImpl::setIpStackProbe(IpStackProbe probe) { m_ipStackProbe = std::move(probe); }
void APLinkImpl::setRandomIndex(RandomIndex random) { m_random = std::move(random); }

uint32_t APLinkImpl::state() {
    NIMBRA_CHECK_SDK_THREAD();
    return m_state;
}

Linkage APLinkImpl::activeLinkage() {
    NIMBRA_CHECK_SDK_THREAD();
    return m_active;
}

// Looks the family up with find, since operator[] would insert an empty list and cannot be used in
// a const method.
size_t APLinkImpl::poolSize(bool ipv6) const {
    auto it = m_pool.find(ipv6);
    return it == m_pool.end() ? 0 : it->second.size();
}

// The counter is raised on the thread that delivers the bytes and lowered on the SDK thread, so
// even a plain read takes the gate's lock.
size_t APLinkImpl::recvBytesInFlight() const {
    std::lock_guard<std::mutex> guard(m_gate->lock);
    return m_gate->inFlight;
}

size_t APLinkImpl::recvBytesInFlightPeak() const {
    std::lock_guard<std::mutex> guard(m_gate->lock);
    return m_gate->peak;
}

std::string APLinkImpl::_nextToken(const char* prefix) {
    // A counter: tokens of earlier generations and pools never come back.
    return std::string(prefix) + "-" + std::to_string(++m_tokenCounter);
}

void APLinkImpl::_post(const char* name, std::function<void()> job) { Dispatcher::async(name, std::move(job)); }

// ---- state ------------------------------------------------------------------------------------

void APLinkImpl::_changeState(uint32_t newState) {
    // Reporting the same state again does nothing, so listeners hear of real changes only, and
    // callers such as _connectIfNeeded may ask for CONNECTING without checking first.
    if (newState == m_state) return;
    const uint32_t old = m_state;
    log::Record(kTag, "_changeState").msg(linkStateName(old)).msg(" -> ").msg(linkStateName(newState)).info();
    m_state = newState;
    // The state is already stored at this point, which the first ping depends on:
    // _startHeartBeating ends in send, and send skips everything unless the state is CONNECTED.
    if (old == CONNECTING && newState == CONNECTED) _startHeartBeating();
    if (old == CONNECTED && newState != CONNECTED) _stopHeartBeating();
    // Iterates over a copy, because a callback may add or remove listeners and so change
    // m_listeners under the loop.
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
    if (m_state != STOPPED) return;
    ++m_runGeneration;
    m_reloadPending = 0;
    m_builder.start();
    {
        std::lock_guard<std::mutex> guard(m_gate->lock);
        // A new generation with a zero count makes receive jobs left from an earlier run harmless
        // to the books: _postRecv's job subtracts its bytes only if the generation it noted is
        // still current.
        ++m_gate->generation;
        m_gate->inFlight = 0;
        m_gate->open = true;
    }
    // Comes before the services start, so that an endpoint list they deliver finds the link in
    // CONNECTING; _handleUpdateEndPoints fills the pool in any state but raises connections only
    // in this one.
    _changeState(CONNECTING);
    if (LBSService* lbs = LBSService::instance()) lbs->start(std::make_shared<LBSAdapterImpl>(&m_builder, m_settings), this);
    if (ConnectionService* cs = connectionService()) cs->start(this);
}

void APLinkImpl::stop() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "stop").info();
    if (m_state == STOPPED) return;
    ++m_runGeneration;
    {
        // Lets a connection-service thread waiting for room go on, so that stopping the
        // service below can join it.
        std::lock_guard<std::mutex> guard(m_gate->lock);
        m_gate->open = false;
        ++m_gate->generation;
        m_gate->inFlight = 0;
        m_gate->cv.notify_all();
    }
    ConnectionService* cs = connectionService();
    if (cs != nullptr) {
        // Closing may lead the service to call back, but the callbacks only post, so m_connecting
        // is not changed while the loop below walks it.
        if (m_active.connId != 0) cs->close(m_active.connId);
        for (const auto& entry : m_connecting) cs->close(entry.first);
        cs->stop();
    }
    if (LBSService* lbs = LBSService::instance()) lbs->stop();
    m_connecting.clear();
    m_pool.clear();
    // A later start must find no active linkage, no reload due and no network status of this run.
    m_active = Linkage{};
    m_reloadPending = 0;
    // Reload jobs already scheduled hold the older number and give up when they run, even if the
    // link has been started again by then.
    ++m_reloadGeneration;
    m_lastNetworkStatus = 0;
    _clearRecvStream();
    m_heartbeatSendTs.clear();
    m_rttWindow.clear();
    m_builder.stop();
    // Listeners are told only after the connections, the pool and the receive stream have been
    // dealt with, so a callback that asks for activeLinkage gets an empty one.
    _changeState(STOPPED);
    m_act.clear();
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

// ---- endpoints and racing ---------------------------------------------------------------------

void APLinkImpl::onUpdateEndPoints(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>&,
                                   const std::string&) {
    // The list is copied into the job, since the caller's vector may be gone by the time it runs.
    _post("APLink::onUpdateEndPoints", [this, endpoints] { _handleUpdateEndPoints(endpoints); });
}

// Replaces the pool rather than merging into it: endpoints left from the previous list are
// dropped, and the new ones are sorted by address family. Connections already active or being
// tried stay as they are, because _connectIfNeeded returns at once when there are some.
void APLinkImpl::_handleUpdateEndPoints(const std::vector<EndPoint>& endpoints) {
    NIMBRA_CHECK_SDK_THREAD();
    m_lastEndpoints = endpoints;
    m_pool.clear();
    std::vector<EndPoint>& v4 = m_pool[false];
    std::vector<EndPoint>& v6 = m_pool[true];
    for (const EndPoint& e : endpoints) (isIpv6(e.ip) ? v6 : v4).push_back(e);
    log::Record(kTag, "APLink::onUpdateEndPoints")
        .msg("endpoints.size: ").msg(endpoints.size())
        .msg(" ipv4.size:").msg(v4.size())
        .msg(" ipv6.size:").msg(v6.size())
        .info();
    // The new tag marks linkages drawn from here on. Heartbeats share the counter, so tags may run
    // pool-4, hb-5, pool-6; a linkage still tagged pool-4 is then not put back by _returnToPool.
    m_poolTag = _nextToken("pool");
    if (m_state == CONNECTING) {
        m_builder.beginQueryingEndpoints();
        _connectIfNeeded(false, false);
    }
}

void APLinkImpl::_connectIfNeeded(bool triggerReload, bool forceReload) {
    // The next round starts only when the last one is completely over. If three attempts are
    // racing and one fails, the other two keep going and nothing new is raised.
    if (m_active.connId != 0 || !m_connecting.empty()) return;
    // After a loss the state is still CONNECTED here. It has to move first, as _raiseConnections
    // throws in any state but CONNECTING, and the move also stops the heartbeat of the lost
    // connection.
    _changeState(CONNECTING);
    _raiseConnections(triggerReload);
    // A round that left nothing in flight has nothing that will ever raise the next one: ask for
    // endpoints again (paced at one second).
    _reloadLBS(triggerReload || m_connecting.empty(), forceReload);
}

void APLinkImpl::_raiseConnections(bool triggerReload) {
    if (m_state != CONNECTING) throw NimbraException(__FILE__, __LINE__, __PRETTY_FUNCTION__, kRaiseOutsideConnecting);
    m_builder.beginConnecting();
    int stack = 3;
    // A round after a failure or a loss takes both families without probing. A round for a fresh
    // endpoint list probes the host: 1 or 2 prefers that family, and 3 uses both unless useIPv6
    // turns it into a preference for IPv6.
    if (!triggerReload) {
        stack = m_ipStackProbe ? m_ipStackProbe() : 1;
        if (stack == 3 && m_settings.useIPv6) stack = 2;
    }
    auto dualStack = [this] {
        // IPv6 draws first, up to its own limit, and IPv4 fills what is left of kMaxRaise. If IPv6
        // starts 2 attempts, IPv4 may start kMaxRaise - 2; if it starts none, IPv4 has the whole
        // allowance.
        const int fromV6 = _raiseFrom(m_pool[true], kMaxRaiseV6Dual);
        _raiseFrom(m_pool[false], kMaxRaise - fromV6);
    };
    if (stack == 1 || stack == 2) {
        std::vector<EndPoint>& preferred = m_pool[stack == 2];
        if (!preferred.empty()) {
            _raiseFrom(preferred, kMaxRaise);
            // Every connect refused: try the other family rather than stall.
            if (m_connecting.empty()) dualStack();
        } else {
            log::Record(kTag, "_raiseConnections")
                .msg(stack == 1 ? "Prefer IPStack is V4, but has empty v4 ap, call dualstack then"
                                : "Prefer IPStack is V6, but has empty v6 ap, call dualstack then")
                .error();
            dualStack();
        }
    } else {
        dualStack();
    }
    log::Record(kTag, "_raiseConnections")
        .msg(" connectingLinkages: ").msg(toText(m_connecting))
        .msg("triggerReload: ").msg(triggerReload)
        .msg(" localStack: ").msg(stack)
        .info();
}

int APLinkImpl::_raiseFrom(std::vector<EndPoint>& pool, int n) {
    ConnectionService* cs = connectionService();
    int started = 0;
    // A refused connect does not count: keep drawing while endpoints remain.
    while (started < n && !pool.empty()) {
        // The second modulo keeps the index inside the pool even if a replaced random source
        // ignores its bound.
        const size_t index = m_random(pool.size()) % pool.size();
        const EndPoint endpoint = pool[index];
        // A drawn endpoint leaves the pool at once, so a round cannot try it twice. If the connect
        // is refused it is not put back, which is what lets the loop end when no connect succeeds.
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(index));
        // Id 0 stands for no connection throughout this class. Without a connection service every
        // draw yields 0, and the pool is emptied with nothing started.
        const uint64_t id = cs != nullptr ? cs->connect(endpoint) : 0;
        if (id == 0) continue;
        m_connecting[id] = Linkage{m_poolTag, endpoint.type, endpoint.ip, endpoint.port, id};
        ++started;
    }
    return started;
}

void APLinkImpl::_reloadLBS(bool triggerReload, bool forceReload) {
    size_t total = 0;
    for (const auto& entry : m_pool) total += entry.second.size();
    // An ordinary reload needs a trigger, fewer than kReloadBelow endpoints left in both families
    // together, and no reload already pending. A forced one skips all three tests; it takes a new
    // generation number, so the job it overtakes does nothing when it fires.
    const bool wanted = forceReload || (triggerReload && total < kReloadBelow && m_reloadPending == 0);
    if (m_settings.isApDEBUG) {
        log::Record(kTag, "reloadLBS").msg("isApDEBUG=1, request lbs needless!").info();
        if (!wanted) return;
        // The test AP is the whole endpoint list: try it again after the same pause instead
        // of staying in CONNECTING for good.
        m_reloadPending = 1;
        const uint64_t generation = ++m_reloadGeneration;
        Dispatcher::asyncAfter(1, "reloadLBS", [this, generation] {
            log::Record(kTag, "reloadLBS").msg("reloadLBS").kv("isApDEBUG", 1).info();
            if (generation != m_reloadGeneration || m_reloadPending == 0) return;
            m_reloadPending = 0;
            // Within that second a connection may have come up or an attempt may have been
            // started, in which case refilling the pool is not needed.
            if (m_state == CONNECTING && m_active.connId == 0 && m_connecting.empty())
                _handleUpdateEndPoints(std::vector<EndPoint>(m_lastEndpoints));
        });
        return;
    }
    if (!wanted) return;
    m_reloadPending = 1;
    const uint64_t generation = ++m_reloadGeneration;
    Dispatcher::asyncAfter(1, "reloadLBS", [this, generation, forceReload] {
        log::Record(kTag, "reloadLBS").msg("reloadLBS").kv("reset", forceReload).info();
        // A stop in between cleared the reload: the LBS service is stopped by now.
        if (generation != m_reloadGeneration || m_reloadPending == 0 || m_state == STOPPED) return;
        m_reloadPending = 0;
        if (LBSService* lbs = LBSService::instance()) lbs->reload(forceReload);
    });
}

void APLinkImpl::_returnToPool(const Linkage& linkage) {
    // A list received after this linkage was drawn has replaced the pool, and the old endpoint may
    // no longer be on it, so it is not mixed in.
    if (linkage.poolTag != m_poolTag) return;
    m_pool[isIpv6(linkage.ip)].push_back(linkage.endpoint());
}

// Ends one attempt. With closeIt the attempt lost the race but its endpoint was not found bad, so
// it is closed and the endpoint goes back to the pool. Without it the attempt ended by itself, and
// the endpoint is left out so that the next round draws others. The id must be in m_connecting;
// callers check that first.
void APLinkImpl::_recycleConnectingLinkage(uint64_t connId, bool closeIt) {
    auto it = m_connecting.find(connId);
    if (it == m_connecting.end()) throw NimbraException(__FILE__, __LINE__, __PRETTY_FUNCTION__, kUnknownAttempt);
    log::Record(kTag, "_recycleConnectingLinkage").kv("connId", connId).msg(it->second.toText()).info();
    if (closeIt) {
        if (ConnectionService* cs = connectionService()) cs->close(connId);
        _returnToPool(it->second);
    }
    m_connecting.erase(it);
}

// ---- connection events ------------------------------------------------------------------------

void APLinkImpl::onConnected(uint64_t connId) {
    _post("APLink::onConnected", [this, connId] { _handleConnected(connId); });
}

void APLinkImpl::onConnectFailed(uint64_t connId) {
    _post("APLink::onConnectFailed", [this, connId] { _handleConnectFailed(connId); });
}

void APLinkImpl::onDisconnected(uint64_t connId) {
    _post("APLink::onDisconnected", [this, connId] { _handleDisconnected(connId); });
}

void APLinkImpl::onRecv(uint64_t connId, const char* data, uint32_t length) {
    if (length == 0) return;
    // One copy: the bytes move from the task into the receive stream as they are.
    auto piece = std::make_shared<RecvPiece>();
    // The bytes are copied before the call returns, because the job that uses them runs later on
    // another thread.
    piece->text.assign(data, length);
    piece->size = length;
    _postRecv(connId, std::move(piece));
}

void APLinkImpl::onRecvLoan(uint64_t connId, TransCommonV3::RecvLoan&& loan) {
    if (loan.empty()) return;
    // No copy at all: the transport's bytes become a chunk of the receive stream where they lie.
    auto piece = std::make_shared<RecvPiece>();
    piece->size = static_cast<uint32_t>(loan.size());
    piece->loan = std::move(loan);
    _postRecv(connId, std::move(piece));
}

void APLinkImpl::_postRecv(uint64_t connId, std::shared_ptr<RecvPiece> piece) {
    // Runs on the delivering thread and may block it. The bytes are counted before the job is
    // posted and released after _handleRecv has taken them, so inFlight covers what waits in the
    // dispatcher's queue and not what sits in the receive stream.
    const uint32_t length = piece->size;
    const std::shared_ptr<RecvGate> gate = m_gate;
    uint64_t generation;
    {
        std::unique_lock<std::mutex> lock(gate->lock);
        // Waiting here holds the stream back in the transport, which stops reading the socket.
        while (gate->open && gate->inFlight >= kMaxRecvBytesInFlight) {
            // The timeout matters when nobody notifies: if the dispatcher has stopped, no job will
            // release bytes any more, and the check after each wait of at most 200 ms lets the
            // thread leave.
            gate->cv.wait_for(lock, std::chrono::milliseconds(200));
            Dispatcher* d = Dispatcher::current();
            if (d == nullptr || !d->isRunning()) break;
        }
        gate->inFlight += length;
        gate->peak = std::max(gate->peak, gate->inFlight);
        generation = gate->generation;
    }
    _post("APLink::onRecv", [this, connId, piece, gate, generation] {
        const size_t n = piece->size;
        _handleRecv(connId, std::move(*piece));
        std::lock_guard<std::mutex> guard(gate->lock);
        // After a stop or restart the count began again at zero without this piece, so subtracting
        // it would take bytes from the new run's count. The min in the next step keeps the
        // unsigned count from wrapping below zero.
        if (gate->generation == generation) {
            gate->inFlight -= std::min(gate->inFlight, n);
            gate->cv.notify_all();
        }
    });
}

void APLinkImpl::_handleConnected(uint64_t connId) {
    NIMBRA_CHECK_SDK_THREAD();
    const bool inFlight = m_connecting.count(connId) != 0;
    log::Record(kTag, "APLink::onConnected")
        .kv("state", linkStateName(m_state))
        .kv("isConnecting", inFlight)
        .kv("connId", connId)
        .info();
    // Events arrive as posted jobs and can be late: a rival that connected after the race was
    // decided has already been recycled and is ignored here.
    if (m_state != CONNECTING || !inFlight) return;
    // The loop needs a copy because both branches erase from m_connecting.
    const std::map<uint64_t, Linkage> attempts = m_connecting;
    for (const auto& entry : attempts) {
        if (entry.first == connId) {
            log::Record(kTag, "APLink::onConnected").msg("activeLink: ").msg(entry.second.toText()).msg(" ConnId: ").msg(connId).info();
            // The active linkage has to be in place before _changeState(CONNECTED), since the
            // first ping is sent inside that call and uses its address and connection id.
            m_active = entry.second;
            m_connecting.erase(connId);
            m_builder.endConnecting(m_active.endpoint());
        } else {
            _recycleConnectingLinkage(entry.first, true);
        }
    }
    // The AP's compressor starts anew with every connection, and so must the decoder.
    Lz4StreamDecoder::shared().restart();
    m_recvStream.clear();
    _changeState(CONNECTED);
    // Read after the state change, which has just given m_act its new heartbeat token. A report
    // job from an earlier connection then no longer matches and ends.
    const std::string act = m_act;
    Dispatcher::asyncAfter(kFirstDelayReportSeconds, "reportPingDely", [this, connId, act] {
        if (act == m_act) _reportHeartBeatDelay(connId);
    });
}

void APLinkImpl::_handleConnectFailed(uint64_t connId) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "onConnectFailed").msg("connId: ").msg(connId).info();
    if (m_state != CONNECTING || m_connecting.count(connId) == 0) return;
    // The failed endpoint is not returned to the pool. The call after it starts a new round only
    // if this was the last attempt in flight.
    _recycleConnectingLinkage(connId, false);
    _connectIfNeeded(true, false);
}

void APLinkImpl::_handleDisconnected(uint64_t connId) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "onDisconnected").msg("connId: ").msg(connId).info();
    if (m_state == CONNECTED && connId == m_active.connId) {
        // Unlike a failed attempt, this endpoint did connect, so it may be drawn again. It must be
        // returned before m_active is emptied, and m_active must be empty before _connectIfNeeded,
        // which does nothing while a connection id is set.
        _returnToPool(m_active);
        m_active = Linkage{};
        _clearRecvStream();
        _connectIfNeeded(true, false);
        return;
    }
    if (m_state != CONNECTING || m_connecting.count(connId) == 0) return;
    _recycleConnectingLinkage(connId, false);
    _connectIfNeeded(true, false);
}

void APLinkImpl::reconnect() {
    _post("APLink::reconnect", [this] { _handleReconnect(); });
}

void APLinkImpl::_handleReconnect() {
    NIMBRA_CHECK_SDK_THREAD();
    if (m_state != CONNECTED) return;
    const uint64_t id = m_active.connId;
    if (ConnectionService* cs = connectionService()) cs->close(id);
    // The loss is handled here without waiting for the service to report it. A later
    // onDisconnected with this id no longer matches m_active and is ignored.
    _handleDisconnected(id);
}

void APLinkImpl::notifyNetworkStateChanged(int oldStatus, int newStatus) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "notifyNetworkStateChanged").kv("newStatus", newStatus).msg("oldStatus: ").msg(oldStatus).info();
    if (m_state != CONNECTED || newStatus == 0) return;
    // The first nonzero status seen while connected is only remembered; a later one asks for a
    // reconnect. With reports of 1 and then 2, the first is stored and the second reconnects. stop
    // resets the value, so each run begins with a first status again.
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
        .msg("svc_aplink-onNimbraStateChanged(").msg(log::toText(from)).msg(", ").msg(log::toText(to)).msg(")")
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
    // There is no queue for later: a message sent in any other state is logged and dropped, and
    // the caller gets no result back.
    if (m_state != CONNECTED) {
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
    log::Record(kTag, "send").msg("send").kv("uri", uri).msg(TransCommonV3::uriText(uri)).msg(" len:").msg(length).info();
    _sendPacket(uri, packet.data(), length);
}

bool APLinkImpl::sendRaw(const char* data, uint32_t length, uint32_t uri, const char* callee) {
    NIMBRA_CHECK_SDK_THREAD();
    (void)uri;
    (void)callee;
    if (m_state != CONNECTED) {
        log::Record(kTag, "sendRaw").msg("SKIPPED, Bad state: ").msg(linkStateName(m_state)).kv("len", length).warning();
        return false;
    }
    // A refusal is the caller's to log: it names who sent the packet.
    ConnectionService* cs = connectionService();
    // The bytes go out exactly as given, so they must already form a complete packet; send is the
    // one that builds a header.
    return cs != nullptr && cs->send(m_active.connId, data, length);
}

// ---- receiving --------------------------------------------------------------------------------

void APLinkImpl::_clearRecvStream() {
    // Inside the receive loop the packet being dispatched still points into the stream.
    if (m_inRecvLoop) {
        m_recvClearPending = true;
        return;
    }
    m_recvStream.clear();
}

void APLinkImpl::_closeActiveOnError(const std::string& what) {
    log::Record(kTag, "_handleRecv").msg(what).msg(", Close active linkage: ").msg(m_active.toText()).error();
    // The id is saved first because _handleDisconnected empties m_active. That call also begins
    // the search for a new connection, so the link is normally CONNECTING when this returns.
    const uint64_t id = m_active.connId;
    if (ConnectionService* cs = connectionService()) cs->close(id);
    _handleDisconnected(id);
}

void APLinkImpl::_handleRecv(uint64_t connId, RecvPiece&& piece) {
    NIMBRA_CHECK_SDK_THREAD();
    // Pieces still queued from a closed connection end here. Appending them would mix the bytes of
    // two connections in one stream and break the framing of the live one.
    if (m_state != CONNECTED || connId != m_active.connId) {
        log::Record(kTag, "onRecv").msg("connId is not active linkage!").kv("connId", connId).error();
        return;
    }
    if (!piece.loan.empty())
        m_recvStream.append(std::move(piece.loan));
    else
        m_recvStream.append(std::move(piece.text));
    m_inRecvLoop = true;
    m_recvClearPending = false;
    std::string copied;
    try {
        uint32_t length = 0;
        while (!m_recvClearPending && m_recvStream.peekLength(&length)) {
            // The length counts the header too, so a value below the header size cannot be right,
            // and one above kMaxPacketLength is not waited for. Once a length is wrong the start
            // of the next packet is unknown, hence the close.
            if (length < TransCommonV3::Header::kSize || length > kMaxPacketLength) {
                _closeActiveOnError("Framing error, packet length: " + std::to_string(length));
                break;
            }
            // An incomplete packet stays in the stream until later pieces complete it: with a
            // length of 300 and 120 bytes buffered, the loop ends and resumes when the other 180
            // have come.
            if (m_recvStream.total() < length) break;
            // A packet inside one received piece is read where it lies.
            const char* packet = m_recvStream.front(length);
            const bool inPlace = packet != nullptr;
            // A null pointer means the packet spans pieces, so it is gathered into one buffer.
            // read has then taken it out of the stream, while a packet used in place is dropped
            // only after its dispatch, as the message may still point into it.
            if (!inPlace) {
                copied.resize(length);
                m_recvStream.read(&copied[0], length, false);
                packet = copied.data();
            }
            // The header (u32 length, u32 uri, u16 resCode) is all there: the length is checked.
            const uint32_t uri = StreamBuffer::le32(packet + 4);
            const Outcome outcome =
                _dispatch(uri, packet + TransCommonV3::Header::kSize, length - TransCommonV3::Header::kSize, uri, packet, length, 0);
            // A listener may have stopped the link, or an error closed the connection, during the
            // dispatch. The whole stream is cleared after the loop, so there is nothing left to
            // drop one by one.
            if (m_recvClearPending) break;
            if (inPlace) m_recvStream.drop(length);
            if (outcome == Outcome::kStop) break;
        }
    } catch (const std::exception& e) {
        // If a clear is pending, the connection these bytes came from has already been given up,
        // and closing again could hit the wrong state.
        if (!m_recvClearPending) _closeActiveOnError(std::string("Unmarshal message error: ") + e.what());
    } catch (...) {
        if (!m_recvClearPending) _closeActiveOnError("Unmarshal message error: unknown");
    }
    m_inRecvLoop = false;
    if (m_recvClearPending) {
        m_recvClearPending = false;
        m_recvStream.clear();
    }
}

namespace {
template <typename Push>
std::unique_ptr<Marshallable> inPlace(std::unique_ptr<Push> push) {
    // Must be set before unmarshal runs, as it decides how the body is read. Such a message may
    // refer to the packet's bytes and is valid only as long as they are.
    push->readBodyInPlace = true;
    return push;
}
}  // namespace

std::unique_ptr<Marshallable> APLinkImpl::_makeMessage(uint32_t uri) {
    using namespace protocol::service;
    switch (uri) {
        case TransCommonV3::PCS_APLogoutRes::kUri: return std::make_unique<TransCommonV3::PCS_APLogoutRes>();
        case TransCommonV3::PCS_APLoginRes::kUri: return std::make_unique<TransCommonV3::PCS_APLoginRes>();
        case TransCommonV3::PCS_APPong::kUri: return std::make_unique<TransCommonV3::PCS_APPong>();
        case TransCommonV3::PCS_APForceOut::kUri: return std::make_unique<TransCommonV3::PCS_APForceOut>();
        case PBroLz4Msg::kUri: return std::make_unique<PBroLz4Msg>();
        // Pushes read their bodies in place: the packet outlives the message (see _dispatch).
        case PDlUserGroupMsg::kUri: return inPlace(std::make_unique<PDlUserGroupMsg>());
        case PDLServiceMsgByUidTL::kUri: return inPlace(std::make_unique<PDLServiceMsgByUidTL>());
        case PDLServiceMsgByRpc::kUri: return inPlace(std::make_unique<PDLServiceMsgByRpc>());
        case PDLServiceMsgBySid::kUri: return inPlace(std::make_unique<PDLServiceMsgBySid>());
        case PDLServiceMsgByUid2::kUri: return inPlace(std::make_unique<PDLServiceMsgByUid2>());
        case PAPRouter::kUri: return std::make_unique<PAPRouter>();
        case PAPRouterRsp::kUri: return std::make_unique<PAPRouterRsp>();
        default: return nullptr;
    }
}

namespace {
// The slot of m_keptPushes for a push uri; -1 for any other.
int keptPushSlot(uint32_t uri) {
    using namespace protocol::service;
    // These are the same five types that _makeMessage builds with inPlace. A further reusable push
    // needs a case in both switches and room in m_keptPushes.
    switch (uri) {
        case PDLServiceMsgByUid2::kUri: return 0;
        case PDLServiceMsgByUidTL::kUri: return 1;
        case PDLServiceMsgByRpc::kUri: return 2;
        case PDLServiceMsgBySid::kUri: return 3;
        case PDlUserGroupMsg::kUri: return 4;
        default: return -1;
    }
}
}  // namespace

std::unique_ptr<Marshallable> APLinkImpl::_takeMessage(uint32_t uri) {
    const int slot = keptPushSlot(uri);
    // Moving the object out leaves the slot empty while it is in use, so a push of the same type
    // met in the meantime gets a fresh object instead of overwriting this one.
    if (slot >= 0 && m_keptPushes[static_cast<size_t>(slot)]) return std::move(m_keptPushes[static_cast<size_t>(slot)]);
    return _makeMessage(uri);
}

void APLinkImpl::_keepMessage(uint32_t uri, std::unique_ptr<Marshallable> message) {
    const int slot = keptPushSlot(uri);
    if (slot < 0 || !message) return;
    // Only the pushes this link makes can be cleared; a message of another type just goes.
    auto* reusable = dynamic_cast<protocol::service::ReusablePush*>(message.get());
    if (reusable == nullptr) return;
    // Cleared before it is stored, so the next packet finds no fields from this one and no
    // pointers into its bytes.
    reusable->clearForReading();
    m_keptPushes[static_cast<size_t>(slot)] = std::move(message);
}

// Reads one body and either delivers it or, for an envelope, calls itself on the content. uri
// names the type of this body, while headerUri and packet stay those of the outermost packet,
// which raw listeners receive when a type is unknown. A compressed block holding a router that
// holds a push goes through depths 0, 1 and 2. kStop means the connection was closed and no more
// packets may be read from it.
APLinkImpl::Outcome APLinkImpl::_dispatch(uint32_t uri, const char* body, size_t bodySize, uint32_t headerUri,
                                          const char* packet, uint32_t packetLength, int depth) {
    if (depth > kMaxNesting) {
        log::Record(kTag, "_dispatch").msg("envelopes nested too deep, dropped, uri:").msg(headerUri).error();
        return Outcome::kGoOn;
    }
    std::unique_ptr<Marshallable> message = _takeMessage(uri);
    if (!message) {
        _notifyRecvRaw(headerUri, packet, packetLength);
        return Outcome::kGoOn;
    }
    // Hands the message back on every way out, including an error or an exception. It is declared
    // after message and therefore destroyed first, while message still owns the object.
    struct KeepOnReturn {
        APLinkImpl* link;
        uint32_t uri;
        std::unique_ptr<Marshallable>& message;
        ~KeepOnReturn() { link->_keepMessage(uri, std::move(message)); }
    } keep{this, uri, message};
    std::string error;
    TransCommonV3::Unpack unpack(body, bodySize);
    try {
        // A reader can fail by throwing or by setting its error state, and both end in the same
        // text. A body that cannot be read closes the connection even when it lay inside an
        // envelope.
        message->unmarshal(unpack);
        if (unpack.failed()) error = "errCode:" + std::to_string(unpack.error());
    } catch (const char* text) {
        error = text != nullptr ? text : "";
    } catch (const std::exception& e) {
        // Not the reader's own text (an allocation failure, say): the packet is no less unread.
        error = e.what();
    } catch (...) {
        error = "unknown";
    }
    if (!error.empty()) {
        _closeActiveOnError("Unmarshal message error: " + error);
        return Outcome::kStop;
    }
    switch (uri) {
        case TransCommonV3::PCS_APPong::kUri:
            // The link takes its round-trip sample first; listeners then get the pong like any
            // other message.
            _handleHeartBeatResponse(static_cast<const TransCommonV3::PCS_APPong&>(*message));
            _notifyRecv(uri, message.get());
            return Outcome::kGoOn;
        case PAPRouter::kUri:
        case PAPRouterRsp::kUri: {
            // The cast serves both uris and so relies on PAPRouterRsp being a kind of PAPRouter.
            auto& router = static_cast<PAPRouter&>(*message);
            if (uri == PAPRouter::kUri && router.headers.extentProp &&
                router.headers.extentProp->props[static_cast<uint32_t>(kAckRequestedKey)] != kAckWanted &&
                log::wanted(log::kDebug)) {
                log::Record(kTag, "_dispatch")
                    .msg("PAPRouter traceId: ").msg(router.headers.extentProp->props[protocol::service::CExtentProp::kTraceId])
                    .msg(", uri: ").msg(router.uri >> 8)
                    .debug();
            }
            // Acknowledged before the payload is looked at, so the reply goes out even if the
            // inner type is unknown or its body cannot be read.
            _acknowledge(router);
            // A response does not use its own uri field: its payload is always read as
            // PDLServiceMsgByRpc. A request names its content itself.
            const uint32_t innerUri = uri == PAPRouterRsp::kUri ? protocol::service::PDLServiceMsgByRpc::kUri : router.uri;
            // The payload may belong to the router, which stays alive in this frame until the
            // nested dispatch has returned.
            const char* payload = router.payloadData();
            const size_t payloadSize = router.payloadSize();
            return _dispatch(innerUri, payload, payloadSize, headerUri, packet, packetLength, depth + 1);
        }
        case PBroLz4Msg::kUri: {
            const auto& lz4 = static_cast<const PBroLz4Msg&>(*message);
            Lz4StreamDecoder& decoder = Lz4StreamDecoder::shared();
            const char* out = nullptr;
            size_t outSize = 0;
            if (!decoder.decode(lz4.data.data, lz4.data.size, &out, &outSize)) {
                log::Record(kTag, "_dispatch").msg("Lz4Decode Fail").error();
                // A block that did not decode leaves the stream decoder out of step: every later
                // block would decode to garbage, so the connection cannot go on.
                if (decoder.initialised()) {
                    _closeActiveOnError("Lz4Decode Fail");
                    return Outcome::kStop;
                }
                return Outcome::kGoOn;
            }
            TransCommonV3::Unpack header(out, outSize);
            header.pop_uint32();
            const uint32_t innerUri = header.pop_uint32();
            header.pop_uint16();
            // An envelope inside may decode into the ring again, so it reads from its own copy.
            std::string own;
            const char* inner = out + TransCommonV3::Header::kSize;
            const size_t innerSize = outSize - TransCommonV3::Header::kSize;
            if (innerUri == PBroLz4Msg::kUri || innerUri == PAPRouter::kUri || innerUri == PAPRouterRsp::kUri) {
                own.assign(inner, innerSize);
                inner = own.data();
            }
            return _dispatch(innerUri, inner, innerSize, headerUri, packet, packetLength, depth + 1);
        }
        default:
            // Listeners get a borrowed pointer. Once this returns, the object is cleared for reuse
            // or destroyed, so a listener must not hold on to it.
            _notifyRecv(uri, message.get());
            return Outcome::kGoOn;
    }
}

void APLinkImpl::_acknowledge(PAPRouter& router) {
    if (!router.headers.extentProp) return;
    auto& props = router.headers.extentProp->props;
    if (props[static_cast<uint32_t>(kAckRequestedKey)] != kAckWanted) return;
    PAPRouterAck ack;
    // The context is returned as it came, without being interpreted here.
    ack.context = props[static_cast<uint32_t>(kAckContextKey)];
    send(PAPRouterAck::kUri, ack);
}

void APLinkImpl::_notifyRecv(uint32_t uri, Marshallable* message) {
    // Callbacks may add or remove listeners, which reassigns m_listenerList. Indexing and reading
    // the size anew on each pass stays valid where an iterator would not, and it spares a copy of
    // the list for every packet.
    for (size_t i = 0; i < m_listenerList.size(); ++i) {
        try {
            m_listenerList[i]->onRecv(uri, message);
        } catch (...) {
            log::Record(kTag, "onRecv").msg("listener failed, uri:").msg(uri).error();
        }
    }
}

void APLinkImpl::_notifyRecvRaw(uint32_t uri, const char* packet, uint32_t length) {
    for (size_t i = 0; i < m_listenerList.size(); ++i) {
        try {
            m_listenerList[i]->onRecvRaw(uri, packet, length);
        } catch (...) {
            log::Record(kTag, "onRecvRaw").msg("listener failed, uri:").msg(uri).error();
        }
    }
}

// ---- heartbeat --------------------------------------------------------------------------------

void APLinkImpl::_startHeartBeating() {
    log::Record(kTag, "_startHeartBeating").info();
    // Each connection gets its own token, and timed jobs carry the one they were made with. A job
    // holding hb-5 does nothing once m_act is empty or hb-7. A due time of zero makes the first
    // ping go out at once.
    m_act = _nextToken("hb");
    m_nextPingDueMs = 0;
    _makeHeartBeat(m_act);
}

void APLinkImpl::_stopHeartBeating() {
    log::Record(kTag, "_stopHeartBeating").info();
    m_act.clear();
    m_heartbeatSendTs.clear();
    m_rttWindow.clear();
}

void APLinkImpl::_makeHeartBeat(const std::string& token) {
    log::Record(kTag, "_makeHeartBeat")
        .msg("ip:").msg(m_active.ip)
        .msg(" port:").msg(m_active.port)
        .kv("act", token)
        .info();
    if (token != m_act) {
        log::Record(kTag, "_makeHeartBeat").msg("act do not match").error();
        return;
    }
    // The timed job is due on the wall clock; the ping is due on the steady one. A job that
    // a forward wall-clock step made early waits for the rest.
    const uint64_t nowMs = steadyMillis();
    // Up to half a second early counts as on time. Beyond that the rest is rounded up to whole
    // seconds: with 2800 ms left, (2800 + 999) / 1000 gives a wait of 3 seconds, while with 400 ms
    // left the ping is sent now.
    if (m_nextPingDueMs != 0 && nowMs + 500 < m_nextPingDueMs) {
        const int seconds = static_cast<int>((m_nextPingDueMs - nowMs + 999) / 1000);
        Dispatcher::asyncAfter(seconds, "APLink::_makeHeartBeat", [this, token] { _makeHeartBeat(token); });
        return;
    }
    TransCommonV3::APPingContext context;
    context.sendTs = static_cast<uint32_t>(nimbra::now());
    TransCommonV3::PackBuffer contextBytes;
    contextBytes.marshal(0, context);
    contextBytes.finish();
    TransCommonV3::PCS_APPing ping;
    // marshal puts a packet header in front, which is skipped here so that the context holds the
    // body alone. The same bytes are the key under which the pong is matched to this ping.
    ping.context.assign(contextBytes.data() + TransCommonV3::PackBuffer::kHeaderSize, contextBytes.bodySize());
    ping.rtt = m_meanRtt;
    ping.sdkVersion = kSdkVersion;
    ping.apIp = platform::ipv4FromText(m_active.ip.c_str());
    send(TransCommonV3::PCS_APPing::kUri, ping);
    // Stored after the send without risk of missing the answer, because a pong is handled by a
    // later job on this same thread.
    m_heartbeatSendTs[ping.context] = nowMs;
    // An AP that never answers must not make the table grow for the life of the connection.
    while (m_heartbeatSendTs.size() > kMaxPendingPings) {
        // The table is keyed by the context bytes, whose order says nothing about age, so the
        // oldest entry has to be found by its send time.
        auto oldest = std::min_element(m_heartbeatSendTs.begin(), m_heartbeatSendTs.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        m_heartbeatSendTs.erase(oldest);
    }
    m_nextPingDueMs = nowMs + static_cast<uint64_t>(kHeartbeatSeconds) * 1000;
    Dispatcher::asyncAfter(kHeartbeatSeconds, "APLink::_makeHeartBeat", [this, token] { _makeHeartBeat(token); });
}

void APLinkImpl::_handleHeartBeatResponse(const TransCommonV3::PCS_APPong& pong) {
    if (m_act.empty() || pong.context.empty()) return;
    auto it = m_heartbeatSendTs.find(pong.context);
    // A pong whose context is unknown is ignored: it was answered before, pushed out of the table,
    // or belongs to an earlier heartbeat.
    if (it == m_heartbeatSendTs.end()) return;
    const std::set<APLinkListener*> listeners = m_listeners;
    for (APLinkListener* l : listeners) {
        try {
            l->onSyncServerTimestamp(static_cast<uint64_t>(pong.serverTs));
        } catch (...) {
            log::Record(kTag, "_handleHeartBeatResponse").msg("listener failed").error();
        }
    }
    // Both readings are steady: a step of the wall clock cannot make this negative or huge.
    const int64_t rtt = static_cast<int64_t>(steadyMillis() - it->second);
    // Makes room before adding, so the window never exceeds kRttWindow samples and the oldest goes
    // first.
    if (m_rttWindow.size() >= kRttWindow) m_rttWindow.erase(m_rttWindow.begin());
    m_rttWindow.push_back(rtt);
    int64_t sum = 0;
    for (int64_t sample : m_rttWindow) sum += sample;
    // The window holds at least the sample just added, so the divisor is not zero. The division
    // drops the fraction: samples of 40 and 45 ms give 42. The next ping carries this mean.
    m_meanRtt = static_cast<uint32_t>(sum / static_cast<int64_t>(m_rttWindow.size()));
    log::Record(kTag, "_handleHeartBeatResponse")
        .msg("Receive heartbeat pong package, rtt: ").msg(rtt)
        .msg(", ts: ").msg(pong.serverTs)
        .msg(", heartbeatSendTs.size(): ").msg(m_heartbeatSendTs.size())
        .info();
    // Removing the entry makes a repeated pong with the same context count only once.
    m_heartbeatSendTs.erase(it);
}

void APLinkImpl::_reportHeartBeatDelay(uint64_t connId) {
    // With no samples the method returns before scheduling anything, which also ends the series of
    // reports for this connection.
    if (m_state != CONNECTED || connId != m_active.connId || m_rttWindow.empty()) return;
    log::Record(kTag, "_reportHeartBeatDelay").info();
    // Starts a new window after each report, so the next mean covers only later samples; m_meanRtt
    // keeps its value until the next pong.
    m_rttWindow.clear();
    const std::string act = m_act;
    Dispatcher::asyncAfter(kDelayReportSeconds, "reportPingDely", [this, connId, act] {
        if (act == m_act) _reportHeartBeatDelay(connId);
    });
}

}  // namespace svc
}  // namespace nimbra
