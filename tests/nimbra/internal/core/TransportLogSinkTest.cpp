// The transport's lines reach the host's sinks through the transport sink, at the library
// level its table gives for each transport level.
#include <gtest/gtest.h>

#include <string>

#include "common/TransLog.h"
#include "nimbra/internal/core/TransportLogSink.h"
#include "support/LogCapture.h"

namespace nimbra {
namespace {

TEST(TransportLogSink, EachTransportLevelReachesTheHostAtItsLibraryLevel) {
    struct Case {
        int transportLevel;
        int hostLevel;
    };
    const Case cases[] = {
        {0, log::kError}, {1, log::kInfo}, {2, log::kInfo},  {3, log::kError}, {4, log::kWarning},
        {5, log::kInfo},  {6, log::kInfo}, {7, log::kDebug}, {8, log::kInfo},  {-1, log::kInfo},
    };
    test::LogCapture capture;
    for (const Case& c : cases)
        log::transportSink(c.transportLevel, ("line " + std::to_string(c.transportLevel)).c_str());
    log::transportSink(5, nullptr);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[i].level, cases[i].hostLevel) << "transport level " << cases[i].transportLevel;
        EXPECT_EQ(lines[i].text, "line " + std::to_string(cases[i].transportLevel));
    }
    EXPECT_EQ(lines.back().text, "") << "a null text is an empty line";
}

// The whole path: a transport statement, with the sink installed as the transport start does.
TEST(TransportLogSink, TransportStatementArrivesWithItsPrefixAndLevel) {
    test::LogCapture capture;
    TransCommonV3::init_log(&log::transportSink);
    SARNIC_LOG(4) << "queue " << 3;
    TransCommonV3::init_log(nullptr);
    bool found = false;
    for (const auto& line : capture.lines()) {
        if (line.text.find("] queue 3") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(line.level, log::kWarning);
        EXPECT_EQ(line.text.rfind("[-1] [sarnic][", 0), 0u) << line.text;
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nimbra
