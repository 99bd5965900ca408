#pragma once
// Races TCP connections to the APs that discovery names: draws endpoints at random from the
// pool of the preferred address family, up to kMaxRaise attempts at once, makes the first that
// connects the winner and closes the others back into their pool, and asks the LBS service for
// endpoints again (paced at one second) when a round leaves too few. Owns the endpoint pools
// and the attempts in flight; not the link's state or active linkage, which it asks of the
// link through its hooks, nor the connection and LBS services (process-wide). SDK thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nimbra/internal/core/EndPoint.h"
#include "nimbra/internal/core/SessionSettings.h"
#include "nimbra/internal/link/LinkState.h"
#include "nimbra/internal/link/Linkage.h"

namespace nimbra {
namespace svc {

class ZuEstablishmentRecordBuilder;

class APRacer {
public:
    static constexpr int kMaxRaise = 4;
    static constexpr int kMaxRaiseV6Dual = 2;
    // A round that leaves fewer endpoints than this in the pools asks for a reload.
    static constexpr size_t kReloadBelow = 3;
    // A link lost before it lived this long is a failure of its endpoint; from the second
    // failure in a row the next round waits, 1 s doubling up to kMaxBackoffSeconds, with
    // jitter. A link that lived kSteadyLinkMs forgets its endpoint's failures.
    static constexpr uint64_t kShortLivedMs = 30000;
    static constexpr uint64_t kSteadyLinkMs = 60000;
    static constexpr int kMaxBackoffSeconds = 30;
    // 1: IPv4 only, 2: IPv6 only, 3: both.
    using IpStackProbe = std::function<int()>;
    // An index below the bound.
    using RandomIndex = std::function<size_t(size_t bound)>;

    // What the racer asks of the link. Called on the SDK thread.
    struct Hooks {
        std::function<LinkState()> state;
        // Whether the link has an active connection.
        std::function<bool()> hasActive;
        // The link goes CONNECTING before a round is raised (nothing when it already is).
        std::function<void()> enterConnecting;
        // A token that never comes back: "<prefix>-<n>".
        std::function<std::string(const char* prefix)> nextToken;
    };

    // The builder and the settings are the link's and outlive the racer.
    APRacer(Hooks hooks, ZuEstablishmentRecordBuilder& builder, const SessionSettings& settings);
    APRacer(const APRacer&) = delete;
    APRacer& operator=(const APRacer&) = delete;

    // Replaceable for tests; by default the platform's probe and rand().
    void setIpStackProbe(IpStackProbe probe);
    void setRandomIndex(RandomIndex random);
    // The platform's answer: which address families this host has a route for beyond itself.
    // An IPv6 socket opens on most hosts without any IPv6 route, so sockets alone say nothing.
    static int probeLocalIpStack();
    // The stack for the routes found: a host with neither (loopback only) counts as IPv4.
    static int ipStackOf(bool v4Route, bool v6Route);

    // A new endpoint list from discovery: it becomes the pools (under a new tag), and a link
    // that is CONNECTING raises a round from them.
    void updateEndpoints(const std::vector<EndPoint>& endpoints);
    // Raises a round unless the link has an active connection or attempts are in flight; a
    // round that left nothing in flight asks for endpoints again.
    void connectIfNeeded(bool triggerReload, bool forceReload);

    bool isAttempt(uint64_t connId) const { return m_connecting.count(connId) != 0; }
    // The attempt connId connected while the link is CONNECTING: every other attempt is closed
    // and goes back to its pool. The winner's linkage.
    Linkage takeWinner(uint64_t connId);
    // An attempt failed or ended: while CONNECTING it is dropped and the next round raised.
    void onAttemptEnded(uint64_t connId);
    // A lost active connection: its endpoint goes back to its pool, unless the pools have
    // been replaced since it was drawn.
    void returnToPool(const Linkage& linkage);
    // The active connection was lost after livedMs (a failure unless the loss was asked for):
    // its endpoint goes back to its pool and the next round is raised, at once or after the
    // endpoint's back-off.
    void onActiveLost(const Linkage& linkage, uint64_t livedMs, bool asked);
    // The wait of the next round, in whole seconds, after `failures` failures in a row (0: none).
    int backoffSeconds(uint32_t failures);
    // The link stops: every attempt is closed (before the connection service stops).
    void closeAttempts();
    // And then forgotten, with the pools and any reload due.
    void reset();

    // Observers for tests.
    size_t poolSize(bool ipv6) const;
    std::map<uint64_t, Linkage> connectingLinkages() const { return m_connecting; }
    bool reloadPending() const { return m_reloadPending != 0; }
    bool backoffPending() const { return m_backoffPending; }

private:
    void _raiseConnections(bool triggerReload);
    int _raiseFrom(std::vector<EndPoint>& pool, int n);
    void _reloadLBS(bool triggerReload, bool forceReload);
    void _recycleConnectingLinkage(uint64_t connId, bool closeIt);

    const Hooks m_hooks;
    ZuEstablishmentRecordBuilder& m_builder;
    const SessionSettings& m_settings;
    IpStackProbe m_ipStackProbe;
    RandomIndex m_random;
    std::string m_poolTag;
    std::map<uint64_t, Linkage> m_connecting;
    std::map<bool, std::vector<EndPoint>> m_pool;
    std::vector<EndPoint> m_lastEndpoints;  // the latest list, replayed in AP test mode
    uint8_t m_reloadPending = 0;
    uint64_t m_reloadGeneration = 0;
    // Short-lived links in a row, by endpoint ("ip:port").
    std::map<std::string, uint32_t> m_failures;
    // While set, no round is raised: a timed job raises it.
    bool m_backoffPending = false;
    uint64_t m_backoffGeneration = 0;
};

}  // namespace svc
}  // namespace nimbra
