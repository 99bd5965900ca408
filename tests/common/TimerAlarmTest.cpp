#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "common/HighAccuTimerAlarm.h"

using TransCommonV3::HighAccuTimerAlarm;

namespace {

// expiries and now share one time scale; expected is the distance to the nearest expiry, capped at
// 3 in fine mode and 50 in coarse mode, and at least 1.
struct WaitCase {
    const char* name;
    bool coarse;
    std::vector<uint64_t> expiries;  // one-shot timers pending
    uint64_t now;
    uint32_t expected;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class NextTimeout : public ::testing::TestWithParam<WaitCase> {};

TEST_P(NextTimeout, BoundsTheWait) {
    const WaitCase& c = GetParam();
    HighAccuTimerAlarm alarm;
    alarm.setCoarse(c.coarse);
    for (uint64_t e : c.expiries) alarm.addOneShot(e, [] {});
    EXPECT_EQ(alarm.nextTimeout(c.now), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Alarm, NextTimeout,
    ::testing::Values(WaitCase{"NothingPendingFine", false, {}, 1000, 3},
                      // With a pipe to wake the loop, nothing pending is no reason to wake.
                      WaitCase{"NothingPendingCoarse", true, {}, 1000, UINT32_MAX},
                      // A due timer must not make the loop wait its full default, nor 0.
                      WaitCase{"AlreadyDueWaitsOneMs", false, {900}, 1000, 1},
                      WaitCase{"DueNowWaitsOneMs", true, {1000}, 1000, 1},
                      WaitCase{"SoonerThanDefault", true, {1020}, 1000, 20},
                      WaitCase{"LaterThanDefaultFine", false, {1020}, 1000, 3},
                      WaitCase{"EarliestCounts", true, {5000, 1007}, 1000, 7},
                      WaitCase{"HugeDistanceIsDefault", true, {1000 + (uint64_t{1} << 32)}, 1000, UINT32_MAX}),
    [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

struct Recorder {
    std::vector<std::string>* log;
    void loopA() { log->push_back("loopA"); }
    void loopB() { log->push_back("loopB"); }
};

TEST(HighAccuTimerAlarm, RunsLoopTimersInInsertionOrderThenDueOneShotsByExpiry) {
    std::vector<std::string> log;
    Recorder r{&log};
    HighAccuTimerAlarm alarm;
    const uint32_t a = alarm.addLoopTimer(&r, &Recorder::loopA);
    const uint32_t b = alarm.addLoopTimer(&r, &Recorder::loopB);
    EXPECT_NE(a, b);
    // Added out of order, so running them by insertion would show in the log.
    alarm.addOneShot(30, [&] { log.push_back("t30"); });
    alarm.addOneShot(10, [&] { log.push_back("t10"); });
    alarm.addOneShot(20, [&] { log.push_back("t20"); });
    alarm.addOneShot(99, [&] { log.push_back("t99"); });
    alarm.onTimer(30);
    EXPECT_EQ(log, (std::vector<std::string>{"loopA", "loopB", "t10", "t20", "t30"}));
    EXPECT_EQ(alarm.pendingOneShots(), 1u);
}

// Fault: a coarse wait that ignored its loop timers' own due times slept past the transport's
// one-second session check; a fine one must keep its short period whatever they say.
TEST(HighAccuTimerAlarm, LoopTimersThatSayWhenTheyAreDueBoundTheCoarseWait) {
    struct Due {
        uint32_t inMs;
        void run() {}
        uint32_t due(uint64_t) { return inMs; }
    };
    Due soon{40}, later{900};
    Recorder plain{nullptr};
    HighAccuTimerAlarm alarm;
    alarm.setCoarse(true);
    alarm.addLoopTimer(&plain, &Recorder::loopA);  // says nothing: never a reason to wake
    EXPECT_EQ(alarm.nextTimeout(1000), UINT32_MAX);
    alarm.addLoopTimer(&later, &Due::run, &Due::due);
    EXPECT_EQ(alarm.nextTimeout(1000), 900u);
    alarm.addLoopTimer(&soon, &Due::run, &Due::due);
    EXPECT_EQ(alarm.nextTimeout(1000), 40u);
    alarm.addOneShot(1010, [] {});
    EXPECT_EQ(alarm.nextTimeout(1000), 10u) << "a one-shot sooner than every loop timer";
    alarm.setCoarse(false);
    EXPECT_EQ(alarm.nextTimeout(1000), HighAccuTimerAlarm::kFineWaitMs);
}

TEST(HighAccuTimerAlarm, CancelledOrFiredHandlesAreHarmless) {
    HighAccuTimerAlarm alarm;
    int fired = 0;
    // Both expire at 10, so cancelling must go by handle and not by time.
    const auto h1 = alarm.addOneShot(10, [&] { ++fired; });
    const auto h2 = alarm.addOneShot(10, [&] { ++fired; });
    alarm.cancelOneShot(h1);
    alarm.onTimer(10);
    EXPECT_EQ(fired, 1);
    alarm.cancelOneShot(h2);  // already fired
    alarm.cancelOneShot(h1);  // already cancelled
    EXPECT_EQ(alarm.pendingOneShots(), 0u);
}

TEST(HighAccuTimerAlarm, OneShotMayScheduleAnotherDueOne) {
    HighAccuTimerAlarm alarm;
    std::vector<int> order;
    alarm.addOneShot(5, [&] {
        order.push_back(1);
        // Inserted while onTimer(5) is working through the pending timers; being due already, it
        // runs in that same call.
        alarm.addOneShot(5, [&] { order.push_back(2); });
    });
    alarm.onTimer(5);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
