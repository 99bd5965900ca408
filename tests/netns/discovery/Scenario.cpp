/*
 * Builds the two ends of a discovery scenario and runs the client between them. ServerFleets
 * brings up the servers and learns their ports, the test hands the LBS port to runHost through
 * HostArgs, and runHost turns the program's printed figures and its log file into a HostRun for
 * the checks. Set-up steps report failure as text, with an empty string for success, so callers
 * can chain them and stop at the first error. Routes, fleets and any resolv.conf have to be in
 * place before runHost, because the client uses them during its run.
 */
#include "Scenario.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/platform/Platform.h"

namespace nimbra {
namespace test {
namespace netns {

namespace {

// "ip -n NAME" acts on the named namespace from outside, so the calling thread need not enter it.
std::string ipRoute(const Namespace& ns, bool v6, const std::string& via, const std::string& dev) {
    std::vector<std::string> argv = {"ip", "-n", ns.name()};
    if (v6) argv.push_back("-6");
    for (const char* a : {"route", "add", "default", "via"}) argv.push_back(a);
    argv.push_back(via);
    argv.push_back("dev");
    argv.push_back(dev);
    std::string out;
    return run(argv, &out) == 0 ? std::string() : "ip route: " + out;
}

fleet::ApHost host(const std::string& ip, uint16_t port) { return fleet::ApHost{ip, 0, {port}}; }

}  // namespace

DurationFigure::DurationFigure(std::string name) : m_name(std::move(name)), m_start(std::chrono::steady_clock::now()) {}

DurationFigure::~DurationFigure() {
    std::printf("[figure] %s: test duration %.1f s\n", m_name.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count());
}

// A family the link lacks is skipped, and a failed IPv4 route keeps the IPv6 one from being tried.
std::string addDefaultRoutes(Namespace& client, const Link& link) {
    std::string error;
    if (!link.v4B().empty()) error = ipRoute(client, false, link.v4B(), link.device());
    if (error.empty() && !link.v6B().empty()) error = ipRoute(client, true, link.v6B(), link.device());
    return error;
}

ServerFleets::~ServerFleets() { stop(); }

std::string ServerFleets::start(Namespace& server, const Link& link, const std::vector<DeadAp>& dead, bool listLiveV6) {
    auto make = [&](const std::string& ip, uint16_t lbsPort, std::unique_ptr<fleet::Fleet>* out) -> std::string {
        fleet::FleetConfig cfg;
        cfg.host = ip;
        cfg.ownNamespace = true;
        fleet::LbsConfig lbs;
        lbs.port = lbsPort;
        lbs.tcp = m_lbsTcp;
        cfg.lbs.push_back(lbs);
        cfg.ap.push_back(fleet::ApConfig());
        *out = std::make_unique<fleet::Fleet>(cfg);
        // Sockets belong to the namespace of the thread that opens them, so the start has to
        // happen inside the server's.
        bool started = false;
        if (!server.runInside([&] { started = (*out)->start(); }) || !started) return "no fleet on " + ip;
        return std::string();
    };
    std::string error;
    if (!link.v4B().empty()) {
        // IPv4 goes first with port 0 and reads back the port it got; the IPv6 fleet is then asked
        // for that same number, since HostArgs carries a single LBS port for either family.
        error = make(link.v4B(), 0, &m_v4);
        if (error.empty()) {
            m_lbsPort = m_v4->lbsPorts().at(0);
            m_apPortV4 = m_v4->apPorts().at(0);
        }
    }
    if (error.empty() && !link.v6B().empty()) {
        error = make(link.v6B(), m_lbsPort, &m_v6);
        if (error.empty()) {
            m_lbsPort = m_v6->lbsPorts().at(0);
            m_apPortV6 = m_v6->apPorts().at(0);
        }
    }
    if (!error.empty()) return error;
    // The answer can only be written now, once both AP ports are known. A dual-stack link with two
    // dead APs yields four entries: live IPv4, live IPv6, then the dead ones. Without listLiveV6
    // the IPv6 fleet still runs, but no answer names its AP.
    fleet::LbsConfig answer;
    answer.port = m_lbsPort;
    answer.tcp = m_lbsTcp;
    if (m_v4) answer.apInfos.push_back(host(link.v4B(), m_apPortV4));
    if (m_v6 && listLiveV6) answer.apInfos.push_back(host(link.v6B(), m_apPortV6));
    for (const DeadAp& d : dead) answer.apInfos.push_back(host(d.ip, d.port));
    if (m_v4) m_v4->setLbs(0, answer);
    if (m_v6) m_v6->setLbs(0, answer);
    return std::string();
}

// The fleets are kept after stopping, so logins() can still read their events.
void ServerFleets::stop() {
    if (m_v4) m_v4->stop();
    if (m_v6) m_v6->stop();
}

int ServerFleets::logins(bool v6) const {
    const fleet::Fleet* f = v6 ? m_v6.get() : m_v4.get();
    // A family without a fleet counts as 0, so tests can add up both families on any link.
    if (f == nullptr) return 0;
    int n = 0;
    for (const fleet::FleetEvent& e : f->events())
        if (e.role == "ap" && e.event == "login") ++n;
    return n;
}

// Needles may occur in any order within a line, and an empty list matches every line. Log order is
// kept, so front() is the earliest match.
std::vector<std::string> HostRun::lines(const std::vector<std::string>& needles) const {
    std::vector<std::string> out;
    for (const std::string& l : log) {
        bool all = true;
        for (const std::string& n : needles) all = all && l.find(n) != std::string::npos;
        if (all) out.push_back(l);
    }
    return out;
}

std::string HostRun::summary() const {
    std::ostringstream s;
    s << "status " << status << ", output: " << output << " (" << log.size() << " log lines)";
    return s.str();
}

HostRun runHost(const Namespace& ns, const HostArgs& args, int timeoutMs) {
    // Process id plus counter keeps log names apart, both between runs in one process and between
    // test processes running at once.
    static std::atomic<int> runs{0};
    const std::string logPath =
        (std::filesystem::temp_directory_path() / ("nimbra-discovery-host-" + std::to_string(platform::processId()) +
                                                   "-" + std::to_string(runs.fetch_add(1)) + ".log"))
            .string();
    std::vector<std::string> argv = {NIMBRA_DISCOVERY_HOST,
                                     "--lbs-host",
                                     args.lbsHost,
                                     "--lbs-port",
                                     std::to_string(args.lbsPort),
                                     "--login-ms",
                                     std::to_string(args.loginMs),
                                     "--log",
                                     logPath};
    if (args.useIPv6) argv.push_back("--use-ipv6");
    HostRun r;
    const auto begin = std::chrono::steady_clock::now();
    r.status = ns.exec(argv, &r.output, timeoutMs);
    r.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    int loggedIn = 0;
    // Output such as "logged_in=1 login_ms=412 deinit_ms=3.5" fills all three figures. If the
    // program ended before printing them, loggedIn stays false and deinitMs stays -1, which tests
    // can tell from a real time.
    const size_t at = r.output.find("logged_in=");
    if (at != std::string::npos && std::sscanf(r.output.c_str() + at, "logged_in=%d login_ms=%lf deinit_ms=%lf",
                                               &loggedIn, &r.loginMs, &r.deinitMs) == 3)
        r.loggedIn = loggedIn == 1;
    // If the host never created its log, the loop reads nothing and the log stays empty.
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) r.log.push_back(line);
    in.close();
    std::error_code ignored;
    std::filesystem::remove(logPath, ignored);
    return r;
}

NamespaceResolvConf::NamespaceResolvConf(const Namespace& ns, const std::string& text)
    : m_dir("/etc/netns/" + ns.name()) {
    std::error_code ec;
    // A test killed before its destructors ran left its folder behind: the bed has swept its
    // namespace by now, so a bed folder without a namespace goes.
    for (const auto& entry : std::filesystem::directory_iterator("/etc/netns", ec)) {
        const std::string name = entry.path().filename().string();
        // The prefix test limits the sweep to the bed's own folders; any other namespace's
        // configuration is left alone.
        if (name.rfind("nbed-", 0) == 0 && !std::filesystem::exists("/run/netns/" + name))
            std::filesystem::remove_all(entry.path(), ec);
    }
    ec.clear();
    std::filesystem::create_directories("/etc/netns", ec);
    // Returns false without an error when the folder already exists, so the destructor removes
    // only a folder made here.
    m_madeDir = std::filesystem::create_directory(m_dir, ec);
    if (ec) return;
    std::ofstream out(m_dir + "/resolv.conf");
    out << text;
    // Closing flushes the text, so a failed write shows in the stream state before m_ok is taken
    // from it.
    out.close();
    m_ok = static_cast<bool>(out);
}

NamespaceResolvConf::~NamespaceResolvConf() {
    std::error_code ignored;
    std::filesystem::remove(m_dir + "/resolv.conf", ignored);
    // This remove is not recursive: a folder that still holds other files stays.
    if (m_madeDir) std::filesystem::remove(m_dir, ignored);
}

}  // namespace netns
}  // namespace test
}  // namespace nimbra
