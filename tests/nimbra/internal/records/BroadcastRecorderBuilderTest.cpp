// The broadcast-quality record: disorder and miss counting, the 300 s report and its schedule,
// and the bounds on what network-chosen keys and sequence numbers can make it keep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/records/BroadcastRecorderBuilder.h"
#include "support/FakeSession.h"
#include "support/SdkThread.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using svc::BroadcastRecorderBuilder;
using test::CapturingProxy;
using namespace std::chrono_literals;

// Calls to the builder go through sdk.run, so they happen on the SDK thread like the timed
// reports. TearDown stops the dispatcher before the members are destroyed; the builder, declared
// last, is the first to go.
class BroadcastRecord : public ::testing::Test {
protected:
    void SetUp() override {
        session.setProxy(&proxy);
        session.setUid(31);
    }
    void TearDown() override { sdk.dispatcher().stop(); }

    // The defaults put every push under the same service and group, so a test that passes only
    // type and seq builds one continuous sequence. Another ugId opens another key.
    void receive(uint16_t type, uint64_t seq, const std::string& ugId = "1") {
        sdk.run([&] { builder.receiveBroadcast(type, "svc", "2", ugId, seq); });
    }
    // Type 0 asks for all types together. With final true, gaps count at once; with false, a key
    // that has just received is left out. The result is captured by reference, which relies on run
    // returning only after the job is done.
    uint32_t missCount(bool final, uint16_t type = 0) {
        uint32_t n = 0;
        sdk.run([&] { n = builder.getBroadcastMissCount(final, type); });
        return n;
    }
    BroadcastRecorderBuilder::Counters counters(uint16_t type = 0) {
        BroadcastRecorderBuilder::Counters c;
        sdk.run([&] { c = builder.counters(type); });
        return c;
    }
    // Moves the clock past `seconds` and waits until every timed job due by then has run: a
    // marker posted now for one second later runs after them.
    void passSeconds(int seconds) {
        // The job holds its own share of the flag, so the flag outlives this function even if the
        // wait gives up first.
        auto marker = std::make_shared<std::atomic<bool>>(false);
        sdk.run([&] { Dispatcher::asyncAfter(seconds + 1, "marker", [marker] { *marker = true; }); });
        test::advanceClock(std::chrono::seconds(seconds + 1));
        ASSERT_TRUE(test::waitUntil([&] { return marker->load(); }));
    }

    test::FakeSession session;
    CapturingProxy proxy;
    test::SdkThread sdk;
    BroadcastRecorderBuilder builder;
};

// After 1, 2, 5 the late 3 is one disorder and fills one of the two gaps, which leaves 4 as the
// single miss. Asking for 15013 gives 0, so the count is kept per type as well as in total.
TEST_F(BroadcastRecord, DisorderAndMissesOfOneKey) {
    for (uint64_t seq : {1, 2, 5, 3}) receive(15012, seq);
    EXPECT_EQ(counters(0).disorder, 1u);
    EXPECT_EQ(counters(15012).disorder, 1u);
    EXPECT_EQ(missCount(true), 1u);
    EXPECT_EQ(missCount(true, 15012), 1u);
    EXPECT_EQ(missCount(true, 15013), 0u);
    // A type outside the three traced ones counts only among all types.
    for (uint64_t seq : {7, 6}) receive(500, seq);
    EXPECT_EQ(counters(0).disorder, 2u);
    EXPECT_EQ(counters(15012).disorder, 1u);
}

TEST_F(BroadcastRecord, AReceivingKeyWaitsForLatePushes) {
    receive(15013, 10);
    receive(15013, 13);
    EXPECT_EQ(missCount(false), 0u);
    // Receiving or idle is judged on the steady clock: the user setting the system time does
    // not make a receiving key idle.
    clock::stepWallForTest(3600ll * 1000000);
    EXPECT_EQ(missCount(false), 0u);
    test::advanceClock(601ms);
    EXPECT_EQ(missCount(false), 2u);
    EXPECT_EQ(missCount(false, 15013), 2u);
}

// Each call leaves out one of the three texts that make up a key. No key may be created, as
// otherwise unrelated pushes would share one.
TEST_F(BroadcastRecord, APushWithoutItsGroupIsIgnored) {
    sdk.run([&] {
        builder.receiveBroadcast(15012, "", "2", "1", 1);
        builder.receiveBroadcast(15012, "svc", "", "1", 1);
        builder.receiveBroadcast(15012, "svc", "2", "", 1);
        EXPECT_EQ(builder.keyCount(), 0u);
    });
}

TEST_F(BroadcastRecord, AnEmptyReportSendsOnlyTheThreeTypeRecords) {
    sdk.run([&] { builder.start("10.0.0.1"); });
    passSeconds(BroadcastRecorderBuilder::kReportSeconds);
    const auto calls = proxy.calls();
    ASSERT_EQ(calls.size(), 3u);
    const char* typeKeys[] = {"servicetype", "serviceType", "servicetype"};
    const char* types[] = {"15012", "15013", "10588"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].name, "zusignalserviceboradcast");
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"appkey", "testapp"},     {"version", "2.0.1"},       {"platform", "0"},       {"uid", "31"},
            {"serviceAp", "10.0.0.1"}, {"sdkv", "1.3.60-289-dev"}, {typeKeys[i], types[i]},
        };
        EXPECT_EQ(calls[i].fields, expected);
    }
}

TEST_F(BroadcastRecord, AReportSendsEveryCounterAndStartsThemAgain) {
    sdk.run([&] {
        builder.start("10.0.0.1");
        for (uint64_t seq : {1, 4, 3}) builder.receiveBroadcast(15012, "svc", "2", "1", seq);  // 1 disorder, 1 miss
        builder.recordCrc(15012, true, true);
        builder.recordCrc(10588, true, false);
        builder.recordCrc(7, false, true);
        builder.recordCrc(7, false, true);
        builder.recordCrc(7, false, false);
    });
    passSeconds(BroadcastRecorderBuilder::kReportSeconds);
    std::vector<std::string> stats;
    for (const auto& c : proxy.calls()) {
        if (c.kind == "stat") {
            EXPECT_EQ(c.id, 50563u);
            stats.push_back(c.uri + " " + c.name + " " + std::to_string(c.value));
        }
    }
    const std::vector<std::string> expectedStats = {
        "boradcast_uri boradcastMissCount 1",
        "boradcast_uri boradcastDisorderCount 1",
        "boradcast_uri boradcastCrcSuccCount 1",
        "boradcast_uri boradcastCrcErrorCount 1",
        "boradcast_uri_15012 boradcastMissCount 1",
        "boradcast_uri_15012 boradcastDisorderCount 1",
        "boradcast_uri_15012 boradcastCrcSuccCount 1",
        "boradcast_uri_10588 boradcastCrcErrorCount 1",
        "upAndDown_uri crcSuccCount 2",
        "upAndDown_uri crcErrorCount 1",
    };
    EXPECT_EQ(stats, expectedStats);
    const auto broadcastEvents = proxy.events("zusignalserviceboradcast");
    ASSERT_EQ(broadcastEvents.size(), 4u);
    EXPECT_EQ(broadcastEvents[0].field("missCount"), "1");
    EXPECT_EQ(broadcastEvents[0].field("crcErrorCount"), "1");
    EXPECT_EQ(broadcastEvents[0].field("servicetype"), "<absent>");
    EXPECT_EQ(broadcastEvents[1].field("disorderCount"), "1");
    EXPECT_EQ(broadcastEvents[2].field("crcSuccCount"), "<absent>");
    const auto crcEvents = proxy.events("zusignalservicecrc");
    ASSERT_EQ(crcEvents.size(), 1u);
    EXPECT_EQ(crcEvents[0].field("succCount"), "2");
    EXPECT_EQ(crcEvents[0].field("errorCount"), "1");
    EXPECT_EQ(counters(0).miss + counters(0).disorder + counters(15012).crcSucc, 0u);
}

// The second start replaces the token while the job of the first is still pending. That job comes
// due in the same period but must send nothing: three calls, not six, and all with the second
// address.
TEST_F(BroadcastRecord, OnlyTheLatestStartsScheduleReports) {
    std::string first;
    sdk.run([&] {
        builder.start("10.0.0.1");
        first = builder.token();
        builder.start("10.0.0.2");
        EXPECT_NE(builder.token(), first);
    });
    passSeconds(BroadcastRecorderBuilder::kReportSeconds);
    EXPECT_EQ(proxy.size(), 3u);
    for (const auto& c : proxy.calls()) EXPECT_EQ(c.field("serviceAp"), "10.0.0.2");
    // The surviving schedule goes on; the stale one did not reschedule.
    passSeconds(BroadcastRecorderBuilder::kReportSeconds);
    EXPECT_EQ(proxy.size(), 6u);
}

// ---- what the network cannot make it do ----------------------------------------------------

TEST_F(BroadcastRecord, MissCountsSaturateInsteadOfWrapping) {
    // The gap from 1 to 2^40 + 7 holds 2^40 + 5 numbers. Cut to 32 bits that would read as 5
    // misses, so the count stays at its maximum instead. disConnectReport then moves the open
    // misses into the counters.
    receive(15012, 1);
    receive(15012, (1ull << 40) + 7);
    EXPECT_EQ(missCount(true), 0xFFFFFFFFu);
    sdk.run([&] { builder.disConnectReport(); });
    EXPECT_EQ(counters(0).miss, 0xFFFFFFFFu);
    // One more miss, the 2, is added to a counter that is already full. Plain addition would turn
    // it to 0.
    receive(15012, 1);
    receive(15012, 3);
    sdk.run([&] { builder.disConnectReport(); });
    EXPECT_EQ(counters(0).miss, 0xFFFFFFFFu);
    EXPECT_EQ(counters(15012).miss, 0xFFFFFFFFu);
}

// The step from 5003 back to 1 is too large for a late push, so a new run begins: no disorder is
// counted, and the thousands of numbers between the runs are not missing. Later the step from 10
// back to 8 is small and does count.
TEST_F(BroadcastRecord, ASequenceThatStartsAgainIsAResetNotMissesOrDisorder) {
    for (uint64_t seq : {5000, 5001, 5003}) receive(15012, seq);
    for (uint64_t seq : {1, 2, 3}) receive(15012, seq);
    EXPECT_EQ(counters(0).disorder, 0u);
    sdk.run([&] { builder.disConnectReport(); });
    EXPECT_EQ(counters(0).miss, 1u);  // 5002, and nothing between the two runs
    // A small step back is still a late push.
    receive(15012, 10);
    receive(15012, 8);
    EXPECT_EQ(counters(0).disorder, 1u);
}

// A number repeated is stored once, also when the cap has already trimmed it away; and a
// number far below the last is a restart only when the next one runs on from it.
TEST_F(BroadcastRecord, ALateCopyOfATrimmedNumberIsNoMissAndARestartIsStillOne) {
    auto run = [](uint64_t from, uint64_t to) {
        std::vector<uint64_t> seqs;
        for (uint64_t s = from; s <= to; ++s) seqs.push_back(s);
        return seqs;
    };
    auto join = [](std::initializer_list<std::vector<uint64_t>> parts) {
        std::vector<uint64_t> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* name;
        std::vector<uint64_t> seqs;
        uint32_t misses;
        uint32_t disorder;
    } cases[] = {
        {"a copy 500 behind", join({run(1, 2000), {1500}, run(2001, 2010)}), 0, 1},
        {"a copy of 500", join({run(1, 2000), {500}, run(2001, 2010)}), 0, 1},
        {"two late copies far behind", join({run(1, 2000), {500, 7}, run(2001, 2010)}), 0, 2},
        {"a copy of the last", join({run(1, 2000), {2000}, run(2001, 2010)}), 0, 0},
        {"a real miss beside a late copy", join({run(1, 1989), run(1991, 2000), {1500}, run(2001, 2010)}), 1, 1},
        {"a restart", join({run(1, 2000), run(1, 10)}), 0, 0},
        {"a restart with a miss on each side", join({run(1, 1998), {2000}, {1, 3}}), 2, 0},
    };
    for (const Case& c : cases) {
        BroadcastRecorderBuilder b;
        sdk.run([&] {
            for (uint64_t seq : c.seqs) b.receiveBroadcast(15012, "svc", "2", "1", seq);
            b.disConnectReport();
            EXPECT_EQ(b.counters(0).miss, c.misses) << c.name;
            EXPECT_EQ(b.counters(15012).miss, c.misses) << c.name;
            EXPECT_EQ(b.counters(0).disorder, c.disorder) << c.name;
        });
    }
}

// A report clears an idle key once it has counted it: a late copy of one of its numbers is not
// new either.
TEST_F(BroadcastRecord, ALateCopyOfANumberAReportAccountedIsNoMiss) {
    sdk.run([&] { builder.start("10.0.0.1"); });
    // The pushes come one second before the report, which finds the key idle.
    test::advanceClock(std::chrono::seconds(BroadcastRecorderBuilder::kReportSeconds - 1));
    sdk.run([&] {
        for (uint64_t seq = 1; seq <= 50; ++seq)
            if (seq != 40) builder.receiveBroadcast(15012, "svc", "2", "1", seq);
    });
    passSeconds(1);
    ASSERT_EQ(proxy.events("zusignalserviceboradcast").size(), 4u);
    EXPECT_EQ(proxy.events("zusignalserviceboradcast")[0].field("missCount"), "1");
    for (uint64_t seq : {20, 51, 52}) receive(15012, seq);
    sdk.run([&] { builder.disConnectReport(); });
    EXPECT_EQ(counters(0).miss, 0u);
    EXPECT_EQ(counters(0).disorder, 1u);
}

// The report decides idle or receiving once: a proxy that takes a second must not make a key
// counted as receiving (its newest gaps left for later) be cleared as idle with them.
TEST_F(BroadcastRecord, ASlowProxyDoesNotLoseTheGapsOfAReceivingKey) {
    struct SlowProxy : CapturingProxy {
        void reportEvent(const char* eventId, const Dictionary& fields) override {
            test::advanceClock(1s);
            CapturingProxy::reportEvent(eventId, fields);
        }
    } slow;
    session.setProxy(&slow);
    sdk.run([&] { builder.start("10.0.0.1"); });
    test::advanceClock(std::chrono::seconds(BroadcastRecorderBuilder::kReportSeconds) - 100ms);
    sdk.run([&] {
        // 140 is missing, among the newest numbers that a receiving key keeps for late pushes.
        for (uint64_t seq = 1; seq <= 150; ++seq)
            if (seq != 140) builder.receiveBroadcast(15012, "svc", "2", "1", seq);
        // Due now; the report runs with the last push 200 ms old.
        test::advanceClock(200ms);
    });
    // The round that runs this job takes the due report along, right behind it.
    sdk.run([] {});
    // Nothing counted yet (no event for all types), one event per traced type.
    ASSERT_TRUE(test::waitUntil([&] { return slow.events("zusignalserviceboradcast").size() == 3; }));
    // Left for later by the report, and counted by the next count.
    for (const auto& event : slow.events("zusignalserviceboradcast")) EXPECT_EQ(event.field("missCount"), "<absent>");
    sdk.run([&] { builder.disConnectReport(); });
    EXPECT_EQ(counters(0).miss, 1u);
    EXPECT_EQ(counters(15012).miss, 1u);
}

// The numbers are 0, 2, 4 and so on, so n pushes leave n - 1 gaps; three pushes miss 1 and 3.
// Trimming must count the gaps it drops, and the gap at the cut exactly once, or the sum would
// differ from pushes - 1.
TEST_F(BroadcastRecord, ASetIsCappedWithoutLosingOrDoublingMisses) {
    // Every second number: one miss per step, across several trims of the set.
    const uint64_t pushes = 3 * BroadcastRecorderBuilder::kMaxNumbersPerKey;
    sdk.run([&] {
        for (uint64_t i = 0; i < pushes; ++i) {
            builder.receiveBroadcast(15013, "svc", "2", "1", 2 * i);
            ASSERT_LE(builder.numbersKept(), BroadcastRecorderBuilder::kMaxNumbersPerKey);
        }
        builder.disConnectReport();
        EXPECT_EQ(builder.counters(0).miss, pushes - 1);
        EXPECT_EQ(builder.counters(15013).miss, pushes - 1);
    });
}

// Each group gets 1 and 3, so each key has one miss. The 50 keys above the cap push out 50 others,
// whose misses must move into the counters before their numbers are lost.
TEST_F(BroadcastRecord, KeysAreCappedAndIdleOnesForgotten) {
    sdk.run([&] {
        builder.start("10.0.0.1");
        for (std::size_t i = 0; i < BroadcastRecorderBuilder::kMaxKeys + 50; ++i) {
            builder.receiveBroadcast(15012, "svc", "2", std::to_string(i), 1);
            builder.receiveBroadcast(15012, "svc", "2", std::to_string(i), 3);
        }
        EXPECT_EQ(builder.keyCount(), BroadcastRecorderBuilder::kMaxKeys);
        // Each evicted key's miss was counted before it went.
        EXPECT_EQ(builder.counters(0).miss, 50u);
        builder.receiveBroadcast(15012, "svc", "2", std::string(BroadcastRecorderBuilder::kMaxKeyText + 1, '7'), 1);
        EXPECT_EQ(builder.keyCount(), BroadcastRecorderBuilder::kMaxKeys);
    });
    // A whole period without a push: the next report forgets every key.
    passSeconds(BroadcastRecorderBuilder::kReportSeconds);
    sdk.run([&] { EXPECT_EQ(builder.keyCount(), 0u); });
    // The report adds the misses of the keys still held to the 50 counted at eviction, so the cap
    // on keys costs no miss. Event 0 is the one with the totals.
    EXPECT_EQ(proxy.events("zusignalserviceboradcast")[0].field("missCount"),
              std::to_string(BroadcastRecorderBuilder::kMaxKeys + 50));
}

}  // namespace
}  // namespace nimbra
