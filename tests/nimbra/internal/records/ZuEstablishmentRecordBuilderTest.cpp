// The establishment record on the test clock: a full login, a time-out, a reconnect, and the
// time-outs of starts that are no longer current.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"
#include "support/FakeSession.h"
#include "support/LogCapture.h"
#include "support/SdkThread.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using svc::ZuEstablishmentRecordBuilder;
using test::CapturingProxy;
using namespace std::chrono_literals;

// The clocks keep running while the test moves them, so a duration is the moved time plus the
// few real milliseconds the steps took.
::testing::AssertionResult near(uint64_t value, uint64_t moved) {
    // The tolerance goes one way only: a value below the moved time fails, since the clock cannot
    // have advanced by less. With a slack of 500, a moved time of 300 accepts 300 to 800.
    const uint64_t slack = static_cast<uint64_t>(test::scaled(500ms).count());
    if (value >= moved && value <= moved + slack) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << value << " is not " << moved << " (+" << slack << ")";
}
::testing::AssertionResult near(const std::string& text, uint64_t moved) {
    // Record fields hold durations as decimal text. std::stoull throws on text that does not start
    // with a number, so a missing field fails the test instead of passing as 0.
    return near(static_cast<uint64_t>(std::stoull(text)), moved);
}

class EstablishmentRecord : public ::testing::Test {
protected:
    void SetUp() override { session.setProxy(&proxy); }
    void TearDown() override { sdk.dispatcher().stop(); }

    void on(std::function<void()> job) { sdk.run(std::move(job)); }
    void after(std::chrono::milliseconds ms, std::function<void()> job) {
        test::advanceClock(ms);
        sdk.run(std::move(job));
    }
    void passSeconds(int seconds) {
        auto marker = std::make_shared<std::atomic<bool>>(false);
        sdk.run([&] { Dispatcher::asyncAfter(seconds + 1, "marker", [marker] { *marker = true; }); });
        test::advanceClock(std::chrono::seconds(seconds + 1));
        ASSERT_TRUE(test::waitUntil([&] { return marker->load(); }));
    }
    // Discovery, connect and login, 100 ms apart and the login answer at 2 s.
    void login(bool discover) {
        if (discover) {
            after(100ms, [&] { builder.beginQueryingEndpoints(); });
            after(200ms, [&] { builder.endQueryingEndpoints(); });
        } else {
            test::advanceClock(300ms);
        }
        after(100ms, [&] { builder.beginConnecting(); });
        after(200ms, [&] { builder.endConnecting(EndPoint{0, "127.0.0.9", 8000}); });
        after(100ms, [&] { builder.beginLogining(); });
        after(1300ms, [&] { builder.endLogining(); });
    }
    void started() {
        on([&] {
            m_startBefore = now();
            builder.start();
            m_startAfter = now();
        });
    }
    // The start stamp is read by the builder itself, so it is known only to lie within the start
    // call: a stamp inside that window is written as "~".
    std::vector<std::pair<std::string, std::string>> withStartStamp(
        std::vector<std::pair<std::string, std::string>> fields) const {
        for (auto& f : fields) {
            if (f.first != "sts") continue;
            const uint64_t stamp = std::stoull(f.second);
            if (stamp >= m_startBefore && stamp <= m_startAfter) f.second = "~";
        }
        return fields;
    }

    uint64_t m_startBefore = 0;
    uint64_t m_startAfter = 0;

    test::LogCapture logs;
    test::FakeSession session;
    CapturingProxy proxy;
    test::SdkThread sdk;
    ZuEstablishmentRecordBuilder builder;
};

TEST_F(EstablishmentRecord, AFullLoginSendsOneSuccessRecord) {
    started();
    login(true);
    const auto calls = proxy.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].name, "qvtapfsucc");
    std::vector<std::pair<std::string, std::string>> fields = withStartStamp(calls[0].fields);
    const std::vector<std::pair<std::string, uint64_t>> durations = {
        {"rtt", 2000}, {"allrtt", 2000}, {"lbsrtt", 300}, {"connrtt", 600}};
    for (const auto& d : durations) {
        EXPECT_TRUE(near(calls[0].field(d.first), d.second)) << d.first;
        for (auto& f : fields) {
            if (f.first == d.first) f.second = "~";
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"uuid", "0A-0B-0C-0D-0E-0F"},
        {"appname", "testapp"},
        {"appv", "2.0.1"},
        {"sdkv", "1.3.60-289-dev"},
        {"si", "4"},
        {"c1", "0"},
        {"sts", "~"},
        {"rtt", "~"},
        {"allrtt", "~"},
        {"lbsrtt", "~"},
        {"connrtt", "~"},
        {"connip", "127.0.0.9"},
        {"pf", "0"},
    };
    EXPECT_EQ(fields, expected);
    const char* names[] = {"svc_allrtt_uri", "svc_rtt_uri", "svc_lbsRtt_uri", "svc_connRtt_uri"};
    const uint64_t values[] = {2000, 2000, 300, 600};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[1 + i].kind, "uriStat");
        EXPECT_EQ(calls[1 + i].id, 50563u);
        EXPECT_EQ(calls[1 + i].name, names[i]);
        EXPECT_TRUE(near(calls[1 + i].value, values[i])) << names[i];
        EXPECT_EQ(calls[1 + i].code, "0");
    }
    EXPECT_TRUE(logs.contains("rtt = " + calls[0].field("rtt") + ";"));
    // The time-out finds the start reported.
    passSeconds(ZuEstablishmentRecordBuilder::kTimeoutSeconds);
    EXPECT_EQ(proxy.size(), 5u);
}

TEST_F(EstablishmentRecord, NoLoginWithinAMinuteSendsOneTimeoutRecord) {
    started();
    passSeconds(ZuEstablishmentRecordBuilder::kTimeoutSeconds);
    const auto calls = proxy.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "qvtapffail");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"uuid", "0A-0B-0C-0D-0E-0F"},
        {"appname", "testapp"},
        {"appv", "2.0.1"},
        {"sdkv", "1.3.60-289-dev"},
        {"si", "1"},
        {"c1", "1"},
        {"sts", "~"},
        {"pf", "0"},
    };
    EXPECT_EQ(withStartStamp(calls[0].fields), expected);
    EXPECT_EQ(calls[1].name, "svc_allrtt_uri");
    EXPECT_EQ(calls[1].code, "1");
    EXPECT_TRUE(near(calls[1].value, 61000));  // the clock was moved 61 s
    // A login after the time-out adds nothing.
    on([&] { builder.endLogining(); });
    EXPECT_EQ(proxy.size(), 2u);
}

// The first discovery ended about 6.7 s before the second start, 1.7 s ahead of its login answer
// and then the 5 s pause. Subtracting that start from the old mark would go below zero, so a mark
// older than the current start must not be used.
TEST_F(EstablishmentRecord, AReconnectReportsItsOwnPhasesOnly) {
    started();
    login(true);
    on([&] { builder.stop(); });
    test::advanceClock(5s);
    started();
    login(false);  // the endpoints are still known: no discovery this time
    const auto events = proxy.events("qvtapfsucc");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(near(events[1].field("rtt"), 2000));
    EXPECT_TRUE(near(events[1].field("connrtt"), 600));
    // The discovery mark is the first start's: no phase of this one, so 0, not a wrapped 4.29e9.
    EXPECT_EQ(events[1].field("lbsrtt"), "0");
    passSeconds(ZuEstablishmentRecordBuilder::kTimeoutSeconds);
    EXPECT_TRUE(proxy.events("qvtapffail").empty());
}

// passSeconds adds a second each time. After the first call 62 s have passed since the first start
// but 32 s since the second, so nothing is sent; after the next call it is 93 s and 63 s, and only
// the second start has timed out.
TEST_F(EstablishmentRecord, AnEarlierStartsTimeoutDoesNotJudgeTheCurrentOne) {
    started();
    test::advanceClock(30s);
    started();
    passSeconds(31);  // the first start's minute is over, the second's is not
    EXPECT_TRUE(proxy.events("qvtapffail").empty());
    passSeconds(30);
    const auto fails = proxy.events("qvtapffail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_TRUE(near(proxy.calls().back().value, 63000));  // from the second start, not 93 s from the first
}

// The five calls come from the login. The time-out job still comes due after stop and must add
// none.
TEST_F(EstablishmentRecord, AStoppedStartSendsNoTimeout) {
    started();
    login(true);
    on([&] { builder.stop(); });
    passSeconds(ZuEstablishmentRecordBuilder::kTimeoutSeconds);
    EXPECT_TRUE(proxy.events("qvtapffail").empty());
    EXPECT_EQ(proxy.size(), 5u);
}

// A host proxy in which each reporting call fails. The counter is atomic because the calls are
// made on the SDK thread and read on the test's thread.
class ThrowingProxy : public svc::TalvoEventProxy {
public:
    void reportStat(uint64_t, const char*, const char*, uint32_t) override { fail(); }
    void reportUriStat(uint64_t, const char*, uint64_t, const char*) override { fail(); }
    void reportEvent(const char*, const Dictionary&) override { fail(); }
    std::atomic<int> calls{0};

private:
    void fail() {
        // Counted before the throw, so a failed call is included in the number of attempts.
        ++calls;
        throw std::runtime_error("sink down");
    }
};

// The exception is caught around each call and not around the whole report: if the first failure
// ended the report, there would be one call and one log line instead of five.
TEST_F(EstablishmentRecord, AFailingProxyIsLoggedAndEveryCallStillMade) {
    ThrowingProxy failing;
    session.setProxy(&failing);
    started();
    login(true);
    EXPECT_EQ(failing.calls.load(), 5);
    EXPECT_EQ(logs.matching("host proxy failed: sink down").size(), 5u);
}

// The marks are set straight from a second thread, without sdk.run, while starts and login ends
// run on the SDK thread. The two can interleave in any order, so the test checks only the number
// of records and no durations.
TEST_F(EstablishmentRecord, DiscoveryMarksFromAnotherThreadAreSafe) {
    std::atomic<bool> stop{false};
    std::thread discovery([&] {
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            builder.beginQueryingEndpoints();
            builder.endQueryingEndpoints();
        }
    });
    for (int i = 0; i < 20; ++i) {
        // No connect marks are set here; a login end after a start is enough for a success record,
        // exactly one per start.
        started();
        on([&] { builder.endLogining(); });
    }
    stop = true;
    // The thread uses the builder through a reference, so it has to end before the fixture is
    // destroyed.
    discovery.join();
    EXPECT_EQ(proxy.events("qvtapfsucc").size(), 20u);
}

}  // namespace
}  // namespace nimbra
