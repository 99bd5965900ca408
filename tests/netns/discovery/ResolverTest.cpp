// The LBS host name through a real resolver: dnsmasq in the server namespace, behind a forwarder
// of ours that counts the queries and can hold them back or drop them, and the client
// namespace's resolver configuration pointed at it. The system-resolver proxy asks for IPv4
// only, the dual-stack fallback takes an IPv6-only host's name, and whatever the resolver does
// (no such name, a late answer, no answer at all) svc::deinit stays bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DnsForwarder.h"
#include "Scenario.h"

namespace nimbra {
namespace test {
namespace netns {
namespace {

constexpr const char* kLbsName = "lbs.netns.test";
constexpr uint16_t kDnsmasqPort = 5353;

platform::SockAddr parse(const std::string& ip, uint16_t port) {
    platform::SockAddr a;
    a.port = port;
    if (ip.find(':') == std::string::npos) {
        a.family = platform::Family::V4;
        const uint32_t v4 = platform::ipv4FromText(ip.c_str());
        std::memcpy(a.addr, &v4, 4);
        return a;
    }
    // Only the bed's own "fd00:231:K::N" forms.
    unsigned k = 0, n = 0;
    if (std::sscanf(ip.c_str(), "fd00:231:%x::%x", &k, &n) != 2) return platform::SockAddr{};
    a.family = platform::Family::V6;
    a.addr[0] = 0xfd;
    a.addr[2] = 0x02;
    a.addr[3] = 0x31;
    a.addr[4] = static_cast<uint8_t>(k >> 8);
    a.addr[5] = static_cast<uint8_t>(k);
    a.addr[14] = static_cast<uint8_t>(n >> 8);
    a.addr[15] = static_cast<uint8_t>(n);
    return a;
}

// Whether a name server at `to` answers a query for kLbsName within about limitMs.
bool answers(const platform::SockAddr& to, int limitMs) {
    static const char kQuery[] =
        "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
        "\x03lbs\x05netns\x04test\x00\x00\x01\x00\x01";
    const platform::SocketHandle s = platform::openDatagram(to.family);
    if (s == platform::kInvalidSocket) return false;
    bool ok = false;
    // Bounded: one query per 100 ms until the limit.
    for (int waited = 0; !ok && waited < limitMs; waited += 100) {
        platform::sendDatagram(s, kQuery, sizeof kQuery - 1, to);
        platform::WaitEntry e;
        e.handle = s;
        e.wantRead = true;
        if (platform::waitReady(&e, 1, 100000) > 0 && e.readable) {
            char buf[512];
            ok = platform::recvDatagram(s, buf, sizeof buf, nullptr) > 12;
        }
    }
    platform::closeSocket(s);
    return ok;
}

// dnsmasq and the forwarder in the server namespace; the forwarder listens on the link's
// server-side addresses, port 53.
class NameService {
public:
    // dnsmasq's files go with the test; the process itself ends with its namespace.
    ~NameService() {
        std::error_code ignored;
        for (const std::string& file : m_files) std::filesystem::remove(file, ignored);
    }
    std::string start(Namespace& server, const Link& link) {
        const std::string dir = std::filesystem::temp_directory_path().string();
        const std::string tag = server.name();
        m_files = {dir + "/" + tag + "-dnsmasq.pid", dir + "/" + tag + "-dnsmasq.log"};
        const std::string hostRecord = std::string(kLbsName) + (link.v4B().empty() ? "" : "," + link.v4B()) +
                                       (link.v6B().empty() ? "" : "," + link.v6B());
        const int pid =
            server.spawn({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                          "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(kDnsmasqPort),
                          "--local=/netns.test/", "--host-record=" + hostRecord, "--pid-file=" + m_files[0],
                          "--user=root", "--log-facility=-"},
                         m_files[1]);
        if (pid < 0) return "dnsmasq does not start";
        bool ready = false;
        server.runInside([&] { ready = answers(parse("127.0.0.1", kDnsmasqPort), 5000); });
        if (!ready) return "dnsmasq does not answer";
        std::vector<platform::SockAddr> listen;
        if (!link.v4B().empty()) listen.push_back(parse(link.v4B(), 53));
        if (!link.v6B().empty()) listen.push_back(parse(link.v6B(), 53));
        bool started = false;
        server.runInside([&] { started = m_forwarder.start(listen, parse("127.0.0.1", kDnsmasqPort)); });
        return started ? std::string() : "the forwarder cannot listen";
    }
    DnsForwarder& forwarder() { return m_forwarder; }

private:
    DnsForwarder m_forwarder;
    std::vector<std::string> m_files;
};

std::string resolvConf(const std::string& nameserver) {
    // One try with a long time-out: an answer 5 s late is still taken, and a resolver that never
    // answers keeps the look-up inside the system resolver past the host's deinit.
    return "nameserver " + nameserver + "\noptions timeout:10 attempts:1\n";
}

struct Bench {
    Bed bed;
    ServerFleets servers;
    NameService names;
    std::unique_ptr<NamespaceResolvConf> conf;
    explicit Bench(Addressing a) : bed(1, a) {}
    std::string start(bool nameserverOverV6) {
        if (!bed.ok()) return bed.error();
        std::string e = addDefaultRoutes(bed.client(), bed.link(0));
        if (e.empty()) e = servers.start(bed.server(0), bed.link(0));
        if (e.empty()) e = names.start(bed.server(0), bed.link(0));
        if (!e.empty()) return e;
        conf = std::make_unique<NamespaceResolvConf>(
            bed.client(), resolvConf(nameserverOverV6 ? bed.link(0).v6B() : bed.link(0).v4B()));
        return conf->ok() ? std::string() : "cannot write the namespace's resolv.conf";
    }
};

// The system-resolver proxy asks A only, and only where IPv4 is routed; an IPv6-only host takes
// the name's IPv6 addresses through the dual-stack fallback.
TEST(NetnsResolver, TheLbsNameResolvesInEachFamilyLayout) {
    const DurationFigure duration("NetnsResolver.TheLbsNameResolvesInEachFamilyLayout");
    ASSERT_TRUE(bedAvailable());
    struct Case {
        const char* name;
        Addressing addressing;
        bool nameserverOverV6;
        const char* serverList;  // the "ip set: [...]" the discovery built
        bool askedA, askedAAAA;  // which query types reached the name server
        int loginFamily;         // the family whose AP took the login: 4, 6, or 0 for either
    };
    const Case cases[] = {
        {"IPv4-only namespace: the proxy's A answer", {true, false}, false, "ip set: [10.231.0.1 ]", true, false, 4},
        {"IPv6-only namespace: no IPv4 route, so the fallback's AAAA answer",
         {false, true},
         true,
         "ip set: [fd00:231::1 ]",
         false,
         true,
         6},
        {"dual stack: the proxy's A answer, and no AAAA query",
         {true, true},
         false,
         "ip set: [10.231.0.1 ]",
         true,
         false,
         0},
    };
    for (const Case& c : cases) {
        Bench bench(c.addressing);
        ASSERT_EQ(bench.start(c.nameserverOverV6), "") << c.name;
        HostArgs args;
        args.lbsHost = kLbsName;
        args.lbsPort = bench.servers.lbsPort();
        const HostRun r = runHost(bench.bed.client(), args);
        std::printf("[figure] %s: login %.0f ms, deinit %.1f ms\n", c.name, r.loginMs, r.deinitMs);
        ASSERT_TRUE(r.loggedIn) << c.name << ": " << r.summary();
        const std::vector<std::string> built = r.lines({"LBSService::getLbsServerIp"});
        ASSERT_FALSE(built.empty()) << c.name;
        EXPECT_NE(built.front().find(c.serverList), std::string::npos) << c.name << ": " << built.front();
        auto asked = bench.names.forwarder().queriesByType();
        EXPECT_EQ(asked[DnsForwarder::kTypeA] > 0, c.askedA) << c.name;
        EXPECT_EQ(asked[DnsForwarder::kTypeAAAA] > 0, c.askedAAAA) << c.name;
        EXPECT_EQ(bench.servers.logins(false) + bench.servers.logins(true), 1) << c.name;
        if (c.loginFamily != 0) {
            EXPECT_EQ(bench.servers.logins(c.loginFamily == 6), 1) << c.name;
        }
    }
}

// No such name, an answer 5 s late, no answer at all: the first logs in late, and deinit stays
// bounded whatever the resolver is doing when it comes.
TEST(NetnsResolver, DeinitStaysBoundedWhateverTheResolverDoes) {
    const DurationFigure duration("NetnsResolver.DeinitStaysBoundedWhateverTheResolverDoes");
    ASSERT_TRUE(bedAvailable());
    struct Case {
        const char* name;
        const char* host;
        uint32_t delayMs;
        bool drop;
        int loginMs;  // the host gives up after this long
        bool loggedIn;
    };
    const Case cases[] = {
        {"no such name", "missing.netns.test", 0, false, 3000, false},
        {"the resolver answers after 5 s", kLbsName, 5000, false, 20000, true},
        {"the resolver never answers", kLbsName, 0, true, 3000, false},
    };
    for (const Case& c : cases) {
        Bench bench({true, true});
        ASSERT_EQ(bench.start(false), "") << c.name;
        bench.names.forwarder().setDelayMs(c.delayMs);
        bench.names.forwarder().setDropAll(c.drop);
        HostArgs args;
        args.lbsHost = c.host;
        args.lbsPort = bench.servers.lbsPort();
        args.loginMs = c.loginMs;
        const HostRun r = runHost(bench.bed.client(), args);
        std::printf("[figure] %s: logged in %d, login %.0f ms, deinit %.1f ms, process %.0f ms\n", c.name,
                    r.loggedIn ? 1 : 0, r.loginMs, r.deinitMs, r.wallMs);
        EXPECT_EQ(r.loggedIn, c.loggedIn) << c.name << ": " << r.summary();
        // The process ends cleanly too, with the DNS thread perhaps still inside the resolver.
        EXPECT_EQ(r.status, c.loggedIn ? 0 : 1) << c.name << ": " << r.summary();
        ASSERT_GE(r.deinitMs, 0) << c.name << ": " << r.summary();
        // The DNS thread is left inside the resolver after its 500 ms; the rest is quick.
        EXPECT_LT(r.deinitMs, 1500 * NIMBRA_TEST_TIME_SCALE) << c.name;
        if (c.loggedIn) {
            EXPECT_GE(r.loginMs, c.delayMs) << c.name;
        }
        EXPECT_GT(bench.names.forwarder().queriesByType()[DnsForwarder::kTypeA], 0) << c.name;
    }
}

}  // namespace
}  // namespace netns
}  // namespace test
}  // namespace nimbra
