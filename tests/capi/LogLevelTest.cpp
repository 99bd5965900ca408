// The minimum log level through the flat C interface: what a C sink gets at each setting.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "nimbra/internal/core/Logger.h"
#include "nimbra/nimbra_c.h"

namespace nimbra {
namespace capi_test {
namespace {

std::mutex g_mutex;
std::vector<int32_t> g_levels;

void NIMBRA_CALL recordLevel(void*, int32_t level, const char*) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_levels.push_back(level);
}

TEST(CLogLevel, TheSinksGetTheLinesAtTheMinimumAndAbove) {
    nimbra_logger* logger = nullptr;
    ASSERT_EQ(nimbra_logger_create(recordLevel, nullptr, &logger), NIMBRA_OK);
    ASSERT_EQ(nimbra_add_logger(logger), NIMBRA_OK);
    const struct {
        int32_t set;
        int32_t readsAs;
        std::vector<int32_t> delivered;
    } cases[] = {
        {NIMBRA_LOG_VERBOSE, NIMBRA_LOG_VERBOSE, {0, 1, 2, 3, 4}},
        {NIMBRA_LOG_WARNING, NIMBRA_LOG_WARNING, {3, 4}},
        {NIMBRA_LOG_ERROR, NIMBRA_LOG_ERROR, {4}},
        {NIMBRA_LOG_NONE, NIMBRA_LOG_NONE, {}},
        {99, NIMBRA_LOG_NONE, {}},
        {-1, NIMBRA_LOG_VERBOSE, {0, 1, 2, 3, 4}},
    };
    EXPECT_EQ(nimbra_log_level(), NIMBRA_LOG_VERBOSE);
    for (const auto& c : cases) {
        EXPECT_EQ(nimbra_set_log_level(c.set), NIMBRA_OK) << c.set;
        EXPECT_EQ(nimbra_log_level(), c.readsAs) << c.set;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            g_levels.clear();
        }
        for (int level = 0; level <= 4; ++level) log::logAt(level, "line");
        std::lock_guard<std::mutex> g(g_mutex);
        EXPECT_EQ(g_levels, c.delivered) << c.set;
    }
    EXPECT_EQ(nimbra_remove_logger(logger), NIMBRA_OK);
    EXPECT_EQ(nimbra_logger_destroy(logger), NIMBRA_OK);
}

}  // namespace
}  // namespace capi_test
}  // namespace nimbra
