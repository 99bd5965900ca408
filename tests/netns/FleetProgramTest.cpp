// The fleet program inside a namespace of the bed: it listens on the namespace's own addresses
// only when told that the namespace is its own, in either family, and its events stay as they are.
#include <gtest/gtest.h>

#include <string>

#include "netns/bed/Netns.h"

namespace {

using namespace nimbra::test::netns;

TEST(NetnsFleetProgram, ListensOnANamespaceAddressOnlyWithTheExplicitFlag) {
    ASSERT_TRUE(bedAvailable());
    Bed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    struct Case {
        const char* name;
        std::string address;
        bool own;
        bool listens;
    };
    const Case cases[] = {
        {"IPv4 with the flag", bed.link(0).v4B(), true, true},
        {"IPv6 with the flag", bed.link(0).v6B(), true, true},
        {"IPv4 without it", bed.link(0).v4B(), false, false},
        {"the IPv6 wildcard", "::", true, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{
            NIMBRA_FLEET_PROGRAM, "--bind-address", c.address, "--lbs", "0", "--ap", "0", "--duration", "1"};
        if (c.own) argv.push_back("--i-own-this-namespace");
        std::string out;
        const int rc = bed.server(0).exec(argv, &out, 20000);
        if (c.listens) {
            EXPECT_EQ(rc, 0) << c.name << ": " << out;
            EXPECT_EQ(out.rfind("{\"event\":\"ready\",\"lbs\":[", 0), 0u) << c.name << ": " << out;
            EXPECT_NE(out.find("{\"event\":\"stop\"}"), std::string::npos) << c.name << ": " << out;
        } else {
            EXPECT_NE(rc, 0) << c.name << ": " << out;
            EXPECT_EQ(out.find("\"ready\""), std::string::npos) << c.name << ": " << out;
        }
    }
}

}  // namespace
