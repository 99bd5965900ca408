#include "nimbra/internal/link/APRacer.h"

#include <algorithm>
#include <cstdlib>

#include "common/platform/Platform.h"
#include "nimbra/NimbraException.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/discovery/LBSService.h"
#include "nimbra/internal/link/ConnectionService.h"
#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"

namespace nimbra {
namespace svc {

namespace {

constexpr const char* kTag = "SVC-APLink";
constexpr const char* kRaiseOutsideConnecting = "只有Connecting状态下才可以发起连接";
constexpr const char* kUnknownAttempt = "待回收的连接不存在";

bool isIpv6(const std::string& ip) { return ip.find(':') != std::string::npos; }

}  // namespace

int APRacer::ipStackOf(bool v4Route, bool v6Route) {
    if (v4Route && v6Route) return 3;
    return v6Route ? 2 : 1;
}

int APRacer::probeLocalIpStack() {
    return ipStackOf(platform::hasRouteFor(platform::Family::V4), platform::hasRouteFor(platform::Family::V6));
}

APRacer::APRacer(Hooks hooks, ZuEstablishmentRecordBuilder& builder, const SessionSettings& settings)
    : m_hooks(std::move(hooks)),
      m_builder(builder),
      m_settings(settings),
      m_ipStackProbe(&APRacer::probeLocalIpStack),
      m_random([](size_t bound) { return static_cast<size_t>(std::rand()) % bound; }) {}

void APRacer::setIpStackProbe(IpStackProbe probe) { m_ipStackProbe = std::move(probe); }
void APRacer::setRandomIndex(RandomIndex random) { m_random = std::move(random); }

size_t APRacer::poolSize(bool ipv6) const {
    auto it = m_pool.find(ipv6);
    return it == m_pool.end() ? 0 : it->second.size();
}

void APRacer::updateEndpoints(const std::vector<EndPoint>& endpoints) {
    NIMBRA_CHECK_SDK_THREAD();
    m_lastEndpoints = endpoints;
    m_pool.clear();
    std::vector<EndPoint>& v4 = m_pool[false];
    std::vector<EndPoint>& v6 = m_pool[true];
    for (const EndPoint& e : endpoints) (isIpv6(e.ip) ? v6 : v4).push_back(e);
    log::Record(kTag, "APLink::onUpdateEndPoints")
        .msg("endpoints.size: ")
        .msg(endpoints.size())
        .msg(" ipv4.size:")
        .msg(v4.size())
        .msg(" ipv6.size:")
        .msg(v6.size())
        .info();
    m_poolTag = m_hooks.nextToken("pool");
    if (m_hooks.state() == LinkState::kConnecting) {
        m_builder.beginQueryingEndpoints();
        connectIfNeeded(false, false);
    }
}

void APRacer::connectIfNeeded(bool triggerReload, bool forceReload) {
    if (m_hooks.hasActive() || !m_connecting.empty() || m_backoffPending) return;
    m_hooks.enterConnecting();
    _raiseConnections(triggerReload);
    // A round that left nothing in flight has nothing that will ever raise the next one: ask for
    // endpoints again (paced at one second).
    _reloadLBS(triggerReload || m_connecting.empty(), forceReload);
}

void APRacer::_raiseConnections(bool triggerReload) {
    if (m_hooks.state() != LinkState::kConnecting)
        throw NimbraException(__FILE__, __LINE__, __PRETTY_FUNCTION__, kRaiseOutsideConnecting);
    m_builder.beginConnecting();
    int stack = 3;
    if (!triggerReload) {
        stack = m_ipStackProbe ? m_ipStackProbe() : 1;
        if (stack == 3 && m_settings.useIPv6) stack = 2;
    }
    auto dualStack = [this] {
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
        .msg(" connectingLinkages: ")
        .msg(toText(m_connecting))
        .msg("triggerReload: ")
        .msg(triggerReload)
        .msg(" localStack: ")
        .msg(stack)
        .info();
}

int APRacer::_raiseFrom(std::vector<EndPoint>& pool, int n) {
    ConnectionService* cs = connectionService();
    int started = 0;
    // A refused connect does not count: keep drawing while endpoints remain.
    while (started < n && !pool.empty()) {
        const size_t index = m_random(pool.size()) % pool.size();
        const EndPoint endpoint = pool[index];
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(index));
        const uint64_t id = cs != nullptr ? cs->connect(endpoint) : 0;
        if (id == 0) continue;
        m_connecting[id] = Linkage{m_poolTag, endpoint.type, endpoint.ip, endpoint.port, id};
        ++started;
    }
    return started;
}

void APRacer::_reloadLBS(bool triggerReload, bool forceReload) {
    size_t total = 0;
    for (const auto& entry : m_pool) total += entry.second.size();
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
            if (m_hooks.state() == LinkState::kConnecting && !m_hooks.hasActive() && m_connecting.empty())
                updateEndpoints(std::vector<EndPoint>(m_lastEndpoints));
        });
        return;
    }
    if (!wanted) return;
    m_reloadPending = 1;
    const uint64_t generation = ++m_reloadGeneration;
    Dispatcher::asyncAfter(1, "reloadLBS", [this, generation, forceReload] {
        log::Record(kTag, "reloadLBS").msg("reloadLBS").kv("reset", forceReload).info();
        // A stop in between cleared the reload: the LBS service is stopped by now.
        if (generation != m_reloadGeneration || m_reloadPending == 0 || m_hooks.state() == LinkState::kStopped) return;
        m_reloadPending = 0;
        if (LBSService* lbs = LBSService::instance()) lbs->reload(forceReload);
    });
}

void APRacer::returnToPool(const Linkage& linkage) {
    if (linkage.poolTag != m_poolTag) return;
    m_pool[isIpv6(linkage.ip)].push_back(linkage.endpoint());
}

int APRacer::backoffSeconds(uint32_t failures) {
    // One failure may be bad luck: the round goes at once.
    if (failures < 2) return 0;
    const uint32_t doublings = std::min<uint32_t>(failures - 2, 5);
    const int full = std::min(kMaxBackoffSeconds, 1 << doublings);
    // Half of it fixed, half drawn, so that many hosts cut off together do not come back together.
    const int half = full / 2;
    const size_t spread = static_cast<size_t>(full - half) + 1;
    return std::max(1, half + static_cast<int>(m_random(spread) % spread));
}

void APRacer::onActiveLost(const Linkage& linkage, uint64_t livedMs, bool asked) {
    NIMBRA_CHECK_SDK_THREAD();
    returnToPool(linkage);
    const std::string key = linkage.ip + ":" + std::to_string(linkage.port);
    if (livedMs >= kSteadyLinkMs) m_failures.erase(key);
    int wait = 0;
    if (!asked && livedMs < kShortLivedMs) wait = backoffSeconds(++m_failures[key]);
    if (wait <= 0) {
        connectIfNeeded(true, false);
        return;
    }
    log::Record(kTag, "onActiveLost")
        .kv("lived", livedMs)
        .kv("failures", m_failures[key])
        .msg("next round in ")
        .msg(wait)
        .msg(" s")
        .info();
    m_hooks.enterConnecting();
    m_backoffPending = true;
    const uint64_t generation = ++m_backoffGeneration;
    Dispatcher::asyncAfter(wait, "APLink::backoff", [this, generation] {
        // A stop in between, or a new back-off, made this one stale.
        if (generation != m_backoffGeneration || !m_backoffPending) return;
        m_backoffPending = false;
        if (m_hooks.state() == LinkState::kConnecting) connectIfNeeded(true, false);
    });
}

void APRacer::_recycleConnectingLinkage(uint64_t connId, bool closeIt) {
    auto it = m_connecting.find(connId);
    if (it == m_connecting.end()) throw NimbraException(__FILE__, __LINE__, __PRETTY_FUNCTION__, kUnknownAttempt);
    log::Record(kTag, "_recycleConnectingLinkage").kv("connId", connId).msg(it->second.toText()).info();
    if (closeIt) {
        if (ConnectionService* cs = connectionService()) cs->close(connId);
        returnToPool(it->second);
    }
    m_connecting.erase(it);
}

Linkage APRacer::takeWinner(uint64_t connId) {
    NIMBRA_CHECK_SDK_THREAD();
    Linkage winner;
    const std::map<uint64_t, Linkage> attempts = m_connecting;
    for (const auto& entry : attempts) {
        if (entry.first == connId) {
            log::Record(kTag, "APLink::onConnected")
                .msg("activeLink: ")
                .msg(entry.second.toText())
                .msg(" ConnId: ")
                .msg(connId)
                .info();
            winner = entry.second;
            m_connecting.erase(connId);
            m_builder.endConnecting(winner.endpoint());
        } else {
            _recycleConnectingLinkage(entry.first, true);
        }
    }
    return winner;
}

void APRacer::onAttemptEnded(uint64_t connId) {
    NIMBRA_CHECK_SDK_THREAD();
    if (m_hooks.state() != LinkState::kConnecting || m_connecting.count(connId) == 0) return;
    _recycleConnectingLinkage(connId, false);
    connectIfNeeded(true, false);
}

void APRacer::closeAttempts() {
    ConnectionService* cs = connectionService();
    if (cs == nullptr) return;
    for (const auto& entry : m_connecting) cs->close(entry.first);
}

void APRacer::reset() {
    m_connecting.clear();
    m_pool.clear();
    m_reloadPending = 0;
    ++m_reloadGeneration;
    m_failures.clear();
    m_backoffPending = false;
    ++m_backoffGeneration;
}

}  // namespace svc
}  // namespace nimbra
