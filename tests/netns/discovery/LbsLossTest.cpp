// Discovery on a lossy network: with 30 % of the LBS datagrams lost (nftables in the server
// namespace), the request channels' retries and the TCP channel still bring the AP list and the
// login; with the TCP channel refused, the UDP channel's retries alone do, and with every LBS
// datagram lost the TCP channel alone does; so do both with 10 % of every packet on the link lost
// (the relay; at 30 % both ways a login can take most of a minute of TCP back-off). Prints each
// run's time to login and which channel answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Scenario.h"

namespace nimbra {
namespace test {
namespace netns {
namespace {

// Drops `percent` of the UDP datagrams to and from `port` in the namespace. Empty, or what failed.
std::string dropUdp(Namespace& ns, uint16_t port, int percent) {
    const std::string path = (std::filesystem::temp_directory_path() / (ns.name() + "-lossy.nft")).string();
    {
        std::ofstream out(path);
        const std::string p = std::to_string(port);
        const std::string draw = percent >= 100 ? std::string() : " numgen random mod 100 < " + std::to_string(percent);
        out << "table inet lossy {\n"
            << "  chain in { type filter hook input priority 0; udp dport " << p << draw << " drop; }\n"
            << "  chain out { type filter hook output priority 0; udp sport " << p << draw << " drop; }\n"
            << "}\n";
    }
    std::string output;
    const int status = ns.exec({"nft", "-f", path}, &output);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return status == 0 ? std::string() : "nft: " + output;
}

TEST(NetnsLbsLoss, DiscoveryGetsThroughLossByRetriesAndTheTcpChannel) {
    const DurationFigure duration("NetnsLbsLoss.DiscoveryGetsThroughLossByRetriesAndTheTcpChannel");
    ASSERT_TRUE(bedAvailable());
    struct Case {
        const char* name;
        int udpDropPercent;  // nftables, LBS datagrams only
        double linkLoss;     // the relay, every packet both ways
        bool lbsTcp;         // the LBS listens on TCP (else the TCP channel is refused)
        int runs;
        bool onlyUdp, onlyTcp;  // every answer must have come over that channel
    };
    const Case cases[] = {
        {"30 % of the LBS datagrams lost", 30, 0.0, true, 5, false, false},
        {"30 % of the LBS datagrams lost, TCP refused: the UDP channel's retries", 30, 0.0, false, 5, true, false},
        {"every LBS datagram lost: the TCP channel", 100, 0.0, true, 2, false, true},
        {"10 % of every packet lost, both ways", 0, 0.1, true, 3, false, false},
    };
    for (const Case& c : cases) {
        Bed bed(1, Addressing{true, false});
        ASSERT_TRUE(bed.ok()) << c.name << ": " << bed.error();
        ASSERT_EQ(addDefaultRoutes(bed.client(), bed.link(0)), "") << c.name;
        ServerFleets servers;
        servers.setLbsTcp(c.lbsTcp);
        ASSERT_EQ(servers.start(bed.server(0), bed.link(0)), "") << c.name;
        if (c.udpDropPercent > 0) {
            ASSERT_EQ(dropUdp(bed.server(0), servers.lbsPort(), c.udpDropPercent), "") << c.name;
        }
        LinkCondition lossy;
        lossy.loss = c.linkLoss;
        bed.link(0).relay().setBoth(lossy);
        int overUdp = 0, overTcp = 0;
        for (int i = 0; i < c.runs; ++i) {
            HostArgs args;
            args.lbsHost = bed.link(0).v4B();
            args.lbsPort = servers.lbsPort();
            args.loginMs = 60000;
            const HostRun r = runHost(bed.client(), args, 90000);
            const bool udp = r.has({"query APInfo from udp success"});
            const bool tcp = r.has({"query APInfo from tcp success"});
            overUdp += udp;
            overTcp += tcp;
            std::printf("[figure] %s, run %d: login %.0f ms over %s, %zu LBS requests sent, deinit %.1f ms\n", c.name,
                        i, r.loginMs,
                        udp   ? "udp"
                        : tcp ? "tcp"
                              : "nothing",
                        r.lines({"sendAPReqeust"}).size(), r.deinitMs);
            EXPECT_TRUE(r.loggedIn) << c.name << " run " << i << ": " << r.summary();
            if (c.onlyTcp) {
                EXPECT_FALSE(udp) << c.name << " run " << i;
            }
            if (c.onlyUdp) {
                EXPECT_FALSE(tcp) << c.name << " run " << i;
            }
        }
        std::printf("[figure] %s: %d of %d answers over udp, %d over tcp\n", c.name, overUdp, c.runs, overTcp);
    }
}

}  // namespace
}  // namespace netns
}  // namespace test
}  // namespace nimbra
