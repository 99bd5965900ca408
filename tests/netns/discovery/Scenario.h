#pragma once
// What the discovery scenarios share: the server side (a fleet per address family inside one
// server namespace, each with an LBS and an AP, every LBS naming the APs of both), default routes
// for the client namespace, and one run of the discovery host program inside the client
// namespace with the figures it prints. Used from the test's own thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fleet/Fleet.h"
#include "netns/bed/Netns.h"

namespace nimbra {
namespace test {
namespace netns {

// Prints "[figure] NAME: test duration S s" when it goes, however the test ends.
class DurationFigure {
public:
    explicit DurationFigure(std::string name);
    ~DurationFigure();
    DurationFigure(const DurationFigure&) = delete;
    DurationFigure& operator=(const DurationFigure&) = delete;

private:
    std::string m_name;
    std::chrono::steady_clock::time_point m_start;
};

// Routes "the rest of the internet" of each family the link carries through it, as a host's
// default routes do; the bed itself routes only the link's subnet. Empty, or what failed.
std::string addDefaultRoutes(Namespace& client, const Link& link);

// An AP address for the LBS answers that nothing listens on.
struct DeadAp {
    std::string ip;
    uint16_t port;
};

class ServerFleets {
public:
    ServerFleets() = default;
    ~ServerFleets();
    ServerFleets(const ServerFleets&) = delete;
    ServerFleets& operator=(const ServerFleets&) = delete;

    // One fleet per family the link carries, on the link's server-side address, all LBS on one
    // port; every LBS answers the live APs of both families (the IPv6 one only when listLiveV6)
    // and the dead ones. Empty, or what failed.
    std::string start(Namespace& server, const Link& link, const std::vector<DeadAp>& dead = {},
                      bool listLiveV6 = true);
    void stop();
    // Before start: whether the LBS servers listen on TCP too (by default they do).
    void setLbsTcp(bool on) { m_lbsTcp = on; }
    uint16_t lbsPort() const { return m_lbsPort; }
    uint16_t apPort(bool v6) const { return v6 ? m_apPortV6 : m_apPortV4; }
    // Logins the APs of that family answered.
    int logins(bool v6) const;

private:
    std::unique_ptr<fleet::Fleet> m_v4, m_v6;
    bool m_lbsTcp = true;
    uint16_t m_lbsPort = 0;
    uint16_t m_apPortV4 = 0;
    uint16_t m_apPortV6 = 0;
};

struct HostArgs {
    std::string lbsHost;
    uint16_t lbsPort = 0;
    bool useIPv6 = false;
    int loginMs = 20000;  // the host gives up on the login after this long
};

// What one run of the host printed and logged.
struct HostRun {
    int status = -1;  // 0: logged in
    bool loggedIn = false;
    double loginMs = -1;   // from svc::init to LOGGED_IN (or to giving up)
    double deinitMs = -1;  // the svc::deinit call
    double wallMs = 0;     // the whole process, as the test saw it
    std::string output;
    std::vector<std::string> log;  // the library's log lines
    // The log lines that contain every needle.
    std::vector<std::string> lines(const std::vector<std::string>& needles) const;
    bool has(const std::vector<std::string>& needles) const { return !lines(needles).empty(); }
    std::string summary() const;
};

// Runs the host program in `ns` (ip netns exec, so the namespace's resolv.conf applies).
HostRun runHost(const Namespace& ns, const HostArgs& args, int timeoutMs = 60000);

// /etc/netns/NAME/resolv.conf for the namespace while it lives, removed (with the folder when
// it made it) when it goes.
class NamespaceResolvConf {
public:
    NamespaceResolvConf(const Namespace& ns, const std::string& text);
    ~NamespaceResolvConf();
    NamespaceResolvConf(const NamespaceResolvConf&) = delete;
    NamespaceResolvConf& operator=(const NamespaceResolvConf&) = delete;
    bool ok() const { return m_ok; }

private:
    std::string m_dir;
    bool m_madeDir = false;
    bool m_ok = false;
};

}  // namespace netns
}  // namespace test
}  // namespace nimbra
