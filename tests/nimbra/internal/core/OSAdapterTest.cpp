#include <gtest/gtest.h>

#include <ostream>

#include <cctype>
#include <string>
#include <vector>

#include "common/platform/Platform.h"
#include "nimbra/internal/core/OSAdapter.h"
#include "support/LogCapture.h"

namespace platform = nimbra::platform;
using nimbra::svc::OSAdapterImpl;

namespace {

// The adapter list the fake lister answers with, and how often it was asked.
platform::AdapterListStatus g_status = platform::AdapterListStatus::Ok;
std::vector<platform::AdapterHardware> g_adapters;
int g_calls = 0;

platform::AdapterListStatus fakeLister(std::vector<platform::AdapterHardware>* out) {
    ++g_calls;
    *out = g_adapters;
    return g_status;
}

platform::AdapterHardware adapter(uint32_t type, std::vector<uint8_t> address) {
    platform::AdapterHardware a;
    a.type = type;
    a.address = std::move(address);
    return a;
}

class OSAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_status = platform::AdapterListStatus::Ok;
        g_adapters.clear();
        g_calls = 0;
    }
    nimbra::test::LogCapture log;
};

TEST_F(OSAdapterTest, FixedFactsAndThePidPlusHundred) {
    OSAdapterImpl os(&fakeLister);
    EXPECT_EQ(os.deviceType(), "pc");
    EXPECT_EQ(os.osName(), "win");
    EXPECT_EQ(os.pid(), platform::processId() + 100);
}

TEST_F(OSAdapterTest, TakesTheFirstEthernetAdapterWithASixByteAddress) {
    g_adapters = {adapter(71, {1, 2, 3, 4, 5, 6}),       // wireless
                  adapter(6, {1, 2, 3, 4, 5, 6, 7, 8}),  // Ethernet type, wrong length
                  adapter(6, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0xff}), adapter(6, {9, 9, 9, 9, 9, 9})};
    OSAdapterImpl os(&fakeLister);
    EXPECT_EQ(os.hdid(), "0A-1B-2C-3D-4E-FF");
    EXPECT_EQ(os.hdid(), "0A-1B-2C-3D-4E-FF");
    EXPECT_EQ(g_calls, 1) << "a found id is kept";
    EXPECT_TRUE(log.contains("[SVC-Service]  for hdid is: 0A-1B-2C-3D-4E-FF"));
}

// An empty id is not kept: two calls ask the lister twice, so an adapter that appears later is
// still found by the third.
TEST_F(OSAdapterTest, WithoutEthernetTheIdStaysEmptyAndIsLookedUpAgain) {
    g_adapters = {adapter(24, {1, 2, 3, 4, 5, 6})};
    OSAdapterImpl os(&fakeLister);
    EXPECT_EQ(os.hdid(), "");
    EXPECT_EQ(os.hdid(), "");
    EXPECT_EQ(g_calls, 2);
    g_adapters.push_back(adapter(6, {0xde, 0xad, 0xbe, 0xef, 0, 1}));
    EXPECT_EQ(os.hdid(), "DE-AD-BE-EF-00-01");
}

struct AllocCase {
    const char* name;
    platform::AdapterListStatus status;
    const char* line;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

class OSAdapterAlloc : public OSAdapterTest, public ::testing::WithParamInterface<AllocCase> {};

// A failed listing gives "x86", unlike a successful listing without a usable adapter, which gives
// an empty id.
TEST_P(OSAdapterAlloc, AllocationFailureGivesX86AndItsLine) {
    g_status = GetParam().status;
    OSAdapterImpl os(&fakeLister);
    EXPECT_EQ(os.hdid(), "x86");
    // The expected text has two spaces after the bracket, one from this prefix and one that starts
    // each case's line.
    EXPECT_TRUE(log.contains(std::string("[SVC-Service] ") + GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(Failures, OSAdapterAlloc,
                         ::testing::Values(AllocCase{"First", platform::AdapterListStatus::FirstAllocFailed,
                                                     " for hdid malloc fail"},
                                           AllocCase{"Resize", platform::AdapterListStatus::ResizeAllocFailed,
                                                     " for hdid malloc ulOutBufLen fail"}),
                         [](const ::testing::TestParamInfo<AllocCase>& i) { return std::string(i.param.name); });

TEST_F(OSAdapterTest, MachineIdIsEmptyOrAnUpperCaseHardwareAddress) {
    OSAdapterImpl os;
    const std::string id = os.hdid();
    if (id.empty()) GTEST_SKIP() << "this machine has no Ethernet adapter";
    ASSERT_EQ(id.size(), 17u);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(id[i], '-');
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) &&
                        !std::islower(static_cast<unsigned char>(id[i])));
    }
}

}  // namespace
