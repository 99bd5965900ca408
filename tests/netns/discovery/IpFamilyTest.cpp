// The address families on real networks: the host's IP stack is decided by its routes (an
// IPv4-only namespace, whose IPv6 sockets still open, races IPv4 APs only), the preferred family
// is raced first, and a preferred family without usable APs falls back to both. Each case runs the
// library in a client namespace against fleets in a server namespace and prints its time to login.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Scenario.h"

namespace nimbra {
namespace test {
namespace netns {
namespace {

// The first round's line: which stack was chosen and which linkages it raised.
std::string firstRound(const HostRun& r) {
    const std::vector<std::string> rounds = r.lines({"_raiseConnections", " localStack: "});
    return rounds.empty() ? std::string() : rounds.front();
}

// The APs of an LBS answer that never take a login.
enum class Dead { None, V6Refusing, V4Refusing, V6Silent };

std::vector<DeadAp> deadAps(Dead dead) {
    // Refusing: the server's own addresses at ports nobody listens on (a reset at once). Silent:
    // an address of the link's subnet that nobody has, whose SYNs are dropped.
    switch (dead) {
        case Dead::None: return {};
        case Dead::V6Refusing: return {{"fd00:231:0::1", 9}, {"fd00:231:0::1", 13}};
        case Dead::V4Refusing: return {{"10.231.0.1", 9}, {"10.231.0.1", 13}};
        case Dead::V6Silent: return {{"fd00:231:0::99", 4000}, {"fd00:231:0::99", 4001}};
    }
    return {};
}

TEST(NetnsIpFamily, TheRoutesDecideTheStackAndThePreferredFamilyFallsBack) {
    const DurationFigure duration("NetnsIpFamily.TheRoutesDecideTheStackAndThePreferredFamilyFallsBack");
    ASSERT_TRUE(bedAvailable());
    struct Case {
        const char* name;
        Addressing addressing;
        bool useIPv6;
        bool liveV6Ap;           // the LBS names the IPv6 fleet's AP (it always names the IPv4 one)
        Dead dead;               // ... and these
        const char* stack;       // the first round's " localStack: "
        const char* firstRound;  // the families the first round raised: "4", "6", "46"
        int winner;              // the family whose AP took the login: 4, 6, or 0 for either
        const char* alsoLogged;
        double minLoginMs;
    };
    const Addressing v4Only{true, false}, v6Only{false, true}, dual{true, true};
    const Case cases[] = {
        {"IPv4-only namespace: the probe says IPv4 although IPv6 sockets open", v4Only, false, false, Dead::V6Refusing,
         " localStack: 1", "4", 4, nullptr, 0},
        {"IPv6-only namespace: the probe says IPv6", v6Only, false, true, Dead::V4Refusing, " localStack: 2", "6", 6,
         nullptr, 0},
        {"dual stack: both families in the first round", dual, false, true, Dead::None, " localStack: 3", "46", 0,
         nullptr, 0},
        {"dual stack preferring IPv6: IPv6 alone first", dual, true, true, Dead::None, " localStack: 2", "6", 6,
         nullptr, 0},
        {"dual stack preferring IPv6 whose APs refuse: the next round takes IPv4", dual, true, false, Dead::V6Refusing,
         " localStack: 2", "6", 4, " localStack: 3", 0},
        {"dual stack preferring IPv6 whose APs are silent: IPv4 after the connect time-out", dual, true, false,
         Dead::V6Silent, " localStack: 2", "6", 4, " localStack: 3", 3000},
        {"dual stack preferring IPv6 without IPv6 APs: the dual-stack raise at once", dual, true, false, Dead::None,
         " localStack: 2", "4", 4, "Prefer IPStack is V6, but has empty v6 ap, call dualstack then", 0},
    };
    for (const Case& c : cases) {
        Bed bed(1, c.addressing);
        ASSERT_TRUE(bed.ok()) << c.name << ": " << bed.error();
        ASSERT_EQ(addDefaultRoutes(bed.client(), bed.link(0)), "") << c.name;
        // A round trip of 50 ms, so that the time to login counts the rounds a case needs.
        LinkCondition wide;
        wide.delayMs = 25;
        bed.link(0).relay().setBoth(wide);
        ServerFleets servers;
        ASSERT_EQ(servers.start(bed.server(0), bed.link(0), deadAps(c.dead), c.liveV6Ap), "") << c.name;

        HostArgs args;
        // The LBS over IPv4 wherever the namespace has it.
        args.lbsHost = c.addressing.v4 ? bed.link(0).v4B() : bed.link(0).v6B();
        args.lbsPort = servers.lbsPort();
        args.useIPv6 = c.useIPv6;
        const HostRun r = runHost(bed.client(), args);
        std::printf("[figure] %s: login %.0f ms, deinit %.1f ms\n", c.name, r.loginMs, r.deinitMs);
        ASSERT_TRUE(r.loggedIn) << c.name << ": " << r.summary();

        const std::string round = firstRound(r);
        const std::string families = c.firstRound;
        EXPECT_NE(round.find(c.stack), std::string::npos) << c.name << ": " << round;
        EXPECT_EQ(round.find("fd00:") != std::string::npos, families.find('6') != std::string::npos)
            << c.name << ": " << round;
        EXPECT_EQ(round.find("10.231.") != std::string::npos, families.find('4') != std::string::npos)
            << c.name << ": " << round;
        if (c.alsoLogged != nullptr) {
            EXPECT_TRUE(r.has({c.alsoLogged})) << c.name;
        }
        EXPECT_GE(r.loginMs, c.minLoginMs) << c.name;
        EXPECT_EQ(servers.logins(true) + servers.logins(false), 1) << c.name;
        if (c.winner != 0) {
            EXPECT_EQ(servers.logins(c.winner == 6), 1) << c.name;
        }
    }
}

}  // namespace
}  // namespace netns
}  // namespace test
}  // namespace nimbra
