/*
 * Checks how IP text is parsed into a SocketAddress, how it is printed back, and how detectIpStack
 * sorts numeric hosts by family. One parameterized test runs over a table of texts, in which a
 * text to be rejected is a row with family None and empty expected strings. The resolver tests use
 * numeric hosts or names under the invalid domain, so no expected result depends on a name
 * server's answer.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "common/SocketAddress.h"
#include "common/platform/Platform.h"
#include "support/NetTestSupport.h"

using TransCommonV3::SocketAddress;
namespace platform = nimbra::platform;

namespace {

// One row of the table: the input and what must come out of it. The pointers refer to string
// literals, so a row can be copied freely.
struct AddressCase {
    const char* name;
    const char* text;
    uint16_t port;
    platform::Family family;
    const char* shown;
    // IPv6 is expected in brackets here, as in [::1]:80, so that the port's colon cannot be taken
    // for part of the address.
    const char* shownWithPort;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressText, ParsesAndShowsTheAddress) {
    const AddressCase& c = GetParam();
    const SocketAddress a(c.text, c.port);
    EXPECT_EQ(a.raw().family, c.family);
    EXPECT_EQ(a.addressText(), c.shown);
    EXPECT_EQ(a.addressPortText(), c.shownWithPort);
    if (c.family != platform::Family::None) {
        EXPECT_EQ(a.port(), c.port);
        // What is shown parses back to the same address.
        const SocketAddress again(a.addressText(), c.port);
        EXPECT_EQ(again.addressText(), a.addressText());
    } else {
        // For a rejected text the port is left unchecked; only family() has to read 0.
        EXPECT_EQ(a.family(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddressText,
    ::testing::Values(
        AddressCase{"V4", "127.0.0.1", 80, platform::Family::V4, "127.0.0.1", "127.0.0.1:80"},
        AddressCase{"V6Loopback", "::1", 80, platform::Family::V6, "::1", "[::1]:80"},
        AddressCase{"Nat64Hex", "64:ff9b::c000:0201", 443, platform::Family::V6, "64:ff9b::192.0.2.1",
                    "[64:ff9b::192.0.2.1]:443"},
        AddressCase{"Nat64Dotted", "64:ff9b::192.0.2.1", 1, platform::Family::V6, "64:ff9b::192.0.2.1",
                    "[64:ff9b::192.0.2.1]:1"},
        AddressCase{"Any6", "::", 0, platform::Family::V6, "::", "[::]:0"},
        AddressCase{"LongestZeroRun", "1:0:0:2:0:0:0:3", 9, platform::Family::V6, "1:0:0:2::3", "[1:0:0:2::3]:9"},
        AddressCase{"FirstOfEqualRuns", "1:0:0:2:3:0:0:4", 9, platform::Family::V6, "1::2:3:0:0:4", "[1::2:3:0:0:4]:9"},
        AddressCase{"SingleZeroNotCompressed", "2001:db8:0:1:1:1:1:1", 9, platform::Family::V6, "2001:db8:0:1:1:1:1:1",
                    "[2001:db8:0:1:1:1:1:1]:9"},
        AddressCase{"UpperCaseHex", "FE80::ABCD", 7, platform::Family::V6, "fe80::abcd", "[fe80::abcd]:7"},
        AddressCase{"Mapped", "::ffff:10.1.2.3", 5, platform::Family::V6, "::ffff:a01:203", "[::ffff:a01:203]:5"},
        AddressCase{"HostName", "example", 80, platform::Family::None, "", ""},
        AddressCase{"ShortDotted", "1.2.3", 80, platform::Family::None, "", ""},
        AddressCase{"OctetTooBig", "1.2.3.256", 80, platform::Family::None, "", ""},
        AddressCase{"TwoGaps", "1::2::3", 80, platform::Family::None, "", ""},
        AddressCase{"NineGroups", "1:2:3:4:5:6:7:8:9", 80, platform::Family::None, "", ""},
        AddressCase{"TrailingColon", "1:2:3:4:5:6:7:", 80, platform::Family::None, "", ""},
        AddressCase{"Empty", "", 80, platform::Family::None, "", ""}),
    [](const ::testing::TestParamInfo<AddressCase>& i) { return std::string(i.param.name); });

TEST(DetectIpStack, NumericHostsResolveToThemselves) {
    std::vector<std::string> v4, v6;
    EXPECT_EQ(TransCommonV3::detectIpStack("127.0.0.1", v4, v6, 4), 0);
    EXPECT_EQ(v4, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(v6.empty());
    v4.clear();
    EXPECT_EQ(TransCommonV3::detectIpStack("::1", v4, v6, 4), 0);
    EXPECT_EQ(v6, std::vector<std::string>{"::1"});
    // The one-argument form returns the address text itself; the next test expects empty text from
    // it when nothing resolves.
    EXPECT_EQ(TransCommonV3::detectIpStack("::1"), "::1");
}

// Placeholder host names must fail on the machine itself: a query for them would leave it.
TEST(DetectIpStack, NamesUnderTheInvalidDomainFailWithoutAQuery) {
    // Upper case, a bare label and a trailing dot must all still be recognized.
    for (const char* name : {"collector.invalid", "a.b.INVALID", "invalid", "collector.invalid."}) {
        std::vector<platform::SockAddr> out;
        EXPECT_NE(platform::resolveStream(name, nullptr, &out), 0) << name;
        EXPECT_TRUE(out.empty()) << name;
        EXPECT_EQ(TransCommonV3::detectIpStack(name), "") << name;
    }
    // The whole last label has to match: notinvalid merely ends in the same letters, and
    // invalid.example has the label in another place. These names go to the predicate alone, since
    // resolving them could send a query.
    for (const char* name : {"notinvalid", "invalid.example", "invalidx", ""})
        EXPECT_FALSE(platform::isNeverResolvedName(name)) << name;
}

TEST(DetectIpStack, StopsAtTheMaximum) {
    std::vector<std::string> v4{"already"}, v6;
    EXPECT_EQ(TransCommonV3::detectIpStack("127.0.0.1", v4, v6, 1), 0);
    EXPECT_EQ(v4.size(), 1u);
}

}  // namespace
