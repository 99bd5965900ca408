// Log records, the fan-out to host sinks, the silent console logger and the transport print.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TransLog.h"
#include "nimbra/Code.h"
#include "nimbra/NimbraLogger.h"
#include "nimbra/State.h"
#include "nimbra/UInt32tSet.h"
#include "nimbra/ZuPBrocastGroups.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/EndPoint.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using log::Record;

// Records are only formatted while a sink could receive them, so every test registers one.
class RecordFormat : public ::testing::Test {
protected:
    test::LogCapture m_capture;
};

TEST_F(RecordFormat, Layouts) {
    struct Case {
        Record record;
        const char* expected;
    };
    const Case cases[] = {
        {Record("T", "f").msg("m"), "[T] f | m"},
        {Record("T", "f").kv("a", 1).kv("b", 2), "[T] f(a:1, b:2)"},
        {Record("T", "f").kv("", "x"), "[T] f(x)"},
        {Record("T", nullptr).msg(" m"), "[T]  m"},
        {Record("T", nullptr).msg("m"), "[T] m"},
        {Record("T", "f"), "[T] f"},
        {Record("", "f").kv("k", "v").msg("m"), " f(k:v) | m"},
        {Record("T", nullptr).kv("k", "v"), "[T]"},
        {Record("SVC-Service", "init").kv("a", "x").kv("b", "y").keyValuesIntoMessage(),
         "[SVC-Service] init | {a:x, b:y}"},
        {Record("T", "f").msg("a").msg(std::string("b")).msg(3), "[T] f | ab3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.record.format(), c.expected);
}

TEST_F(RecordFormat, ValuePrinters) {
    EXPECT_EQ(log::toText(Codes::OK()), "Code{200, OK}");
    EXPECT_EQ(log::toText(Code(5, nullptr, nullptr)), "Code{5, }");
    EXPECT_EQ(log::toText(NIMBRA_LOGGED_IN), "LOGGED_IN");
    EXPECT_EQ(log::toText(static_cast<State>(9)), "?");
    UInt32tSet ids;
    ids.insert(2);
    ids.insert(1);
    EXPECT_EQ(log::toText(ids), "{ appIds = 1, 2, }");
    ZuPBrocastGroups g(ZuPBrocastGroups::Group);
    g.joinGroup(7, 3);
    EXPECT_EQ(log::toText(g), "ZuPBrocastGroups { type = 2  groupid = 7, groupType = 3;}");
    EXPECT_EQ(log::ipv4Text(0x0100007Fu), "127.0.0.1");
    const EndPoint v4{EndPoint::kTypeTcp, "127.0.0.1", 8080};
    EXPECT_EQ(log::toText(v4), "{0,127.0.0.1:8080}");
    EXPECT_EQ(log::toText(v4, true), "EndPoint{0,127.0.0.1:8080}");
    EXPECT_EQ(log::toText(EndPoint{1, "::1", 443}, true), "EndPoint{1,::1:443}");
    EXPECT_EQ(Record("T", "f").kv("ep", v4).format(), "[T] f(ep:{0,127.0.0.1:8080})");
    const std::string id = log::randomId();
    ASSERT_EQ(id.size(), 17u);
    EXPECT_EQ(id[8], '-');
}

TEST_F(RecordFormat, EmitsAtTheChosenLevel) {
    Record("T", "f").msg("w").warning();
    Record("T", "f").msg("e").error();
    const auto lines = m_capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::kWarning);
    EXPECT_EQ(lines[0].text, "[T] f | w");
    EXPECT_EQ(lines[1].level, log::kError);
}

// Remembers the global order in which sinks were called.
struct OrderSink : NimbraLogger {
    OrderSink(std::vector<const void*>* order, std::mutex* mutex) : m_order(order), m_mutex(mutex) {}
    void log(int, const char*) override {
        std::lock_guard<std::mutex> guard(*m_mutex);
        m_order->push_back(this);
    }
    std::vector<const void*>* m_order;
    std::mutex* m_mutex;
};

TEST(Sinks, PrimaryFirstThenTheOthersInAddressOrder) {
    std::vector<const void*> order;
    std::mutex mutex;
    OrderSink sinks[3] = {{&order, &mutex}, {&order, &mutex}, {&order, &mutex}};
    // Add in reverse address order to show the set orders them.
    addNimbraLogger(&sinks[2]);
    addNimbraLogger(&sinks[1]);
    addNimbraLogger(&sinks[1]);  // twice: kept once
    setNimbraLogger(&sinks[0]);
    log::logInfo("line");
    EXPECT_EQ(order, (std::vector<const void*>{&sinks[0], &sinks[1], &sinks[2]}));

    order.clear();
    OrderSink never{&order, &mutex};
    removeNimbraLogger(&never);  // never added: nothing changes
    removeNimbraLogger(&sinks[1]);
    setNimbraLogger(nullptr);
    addNimbraLogger(nullptr);
    log::logInfo("line");
    EXPECT_EQ(order, (std::vector<const void*>{&sinks[2]}));
    removeNimbraLogger(&sinks[2]);
}

TEST(Sinks, ReceiveEveryLevelOnceRegistered) {
    test::LogCapture capture;
    log::logVerbose("v");
    log::logDebug("d");
    log::logInfo("i");
    log::logWarning("w");
    log::logError("e");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    for (int level = 0; level < 5; ++level) EXPECT_EQ(lines[static_cast<size_t>(level)].level, level);
    EXPECT_EQ(lines[4].text, "e");
}

TEST(Sinks, ConcurrentLoggingWhileSinksComeAndGoLosesNoLine) {
    test::LogCapture steady;
    constexpr int kThreads = 3;
    constexpr int kLines = 500;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) Record("T", "f").kv("i", i).info();
            --running;
        });
    // Sinks are added and removed for as long as the loggers run (bounded in count).
    for (int i = 0; i < 100000 && running.load() > 0; ++i) {
        test::LogCapture transient;
        std::this_thread::yield();
    }
    for (auto& t : loggers) t.join();
    EXPECT_EQ(steady.lines().size(), static_cast<size_t>(kThreads * kLines));
}

// Holds its caller inside log() until released, to show what waits for a call in flight.
class BlockingSink : public NimbraLogger {
public:
    void log(int, const char*) override {
        std::unique_lock<std::mutex> l(m_mutex);
        m_inside = true;
        m_cv.notify_all();
        m_cv.wait_for(l, test::scaled(std::chrono::milliseconds(5000)), [this] { return m_released; });
        m_inside = false;
    }
    bool waitInside() {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, test::scaled(std::chrono::milliseconds(5000)), [this] { return m_inside; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    bool inside() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_inside;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_inside = false;
    bool m_released = false;
};

// After a sink has been cleared or removed the host may delete it: no call may still be running.
TEST(Sinks, ClearingOrRemovingASinkWaitsForItsCallInFlight) {
    const struct {
        const char* name;
        void (*install)(NimbraLogger*);
        void (*uninstall)(NimbraLogger*);
    } cases[] = {
        {"primary", [](NimbraLogger* s) { setNimbraLogger(s); }, [](NimbraLogger*) { setNimbraLogger(nullptr); }},
        {"additional", [](NimbraLogger* s) { addNimbraLogger(s); }, [](NimbraLogger* s) { removeNimbraLogger(s); }},
    };
    for (const auto& c : cases) {
        BlockingSink sink;
        c.install(&sink);
        std::thread logger([] { log::logInfo("in flight"); });
        ASSERT_TRUE(sink.waitInside()) << c.name;
        std::atomic<bool> returned{false};
        bool sinkInsideAtReturn = true;
        std::thread remover([&] {
            c.uninstall(&sink);
            sinkInsideAtReturn = sink.inside();
            returned = true;
        });
        // The remover is given time to return early, which it must not do.
        EXPECT_FALSE(test::waitUntil([&] { return returned.load(); }, std::chrono::milliseconds(100))) << c.name;
        sink.release();
        logger.join();
        remover.join();
        EXPECT_FALSE(sinkInsideAtReturn) << c.name;
    }
}

TEST(ConsoleLogger, SilentByDefault) {
    ::testing::internal::CaptureStdout();
    log::logError("not shown");
    Record("T", "f").msg("not shown either").error();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ConsoleLogger, WhenSwitchedOnPrintsThreadAndLevelLetter) {
    log::ConsoleLogger::setConsoleEnabled(true);
    ::testing::internal::CaptureStdout();
    log::logVerbose("below the threshold");
    log::logWarning("here");
    std::thread([] { log::logError("there"); }).join();
    log::logAt(9, "odd");
    // Structured records reach it too, from its threshold up.
    Record("T", "f").msg("record").info();
    Record("T", "f").msg("record below the threshold").verbose();
    const std::string out = ::testing::internal::GetCapturedStdout();
    log::ConsoleLogger::setConsoleEnabled(false);
    EXPECT_EQ(out, "main: W/here\n   1: E/there\nmain: ?/odd\nmain: I/[T] f | record\n");
}

// Collects transport lines through the installed sink.
std::mutex g_transMutex;
std::vector<std::pair<int, std::string>> g_transLines;
void transSink(int level, const char* text) {
    std::lock_guard<std::mutex> guard(g_transMutex);
    g_transLines.emplace_back(level, text);
}

TEST(TransportLog, InitLogPrefixAndCap) {
    TransCommonV3::init_log(transSink);
    ASSERT_EQ(g_transLines.size(), 1u);
    EXPECT_EQ(g_transLines[0].first, 5);
    EXPECT_EQ(g_transLines[0].second.rfind("[-1] [sarnic][init_log():", 0), 0u) << g_transLines[0].second;
    EXPECT_NE(g_transLines[0].second.find("] init_log 1"), std::string::npos);

    g_transLines.clear();
    const std::string big(5000, 'x');
    TransCommonV3::printLog(3, "%s", big.c_str());
    ASSERT_EQ(g_transLines.size(), 1u);
    EXPECT_EQ(g_transLines[0].second.size(), 1023u);
    EXPECT_EQ(g_transLines[0].second.rfind("[-1] xxx", 0), 0u);

    g_transLines.clear();
    SARNIC_LOG(3) << "value " << 42;
    ASSERT_EQ(g_transLines.size(), 1u);
    EXPECT_EQ(g_transLines[0].first, 3);
    EXPECT_NE(g_transLines[0].second.find("():"), std::string::npos);
    EXPECT_EQ(g_transLines[0].second.substr(g_transLines[0].second.size() - 10), "] value 42");

    TransCommonV3::init_log(nullptr);
    g_transLines.clear();
    TransCommonV3::printLog(3, "gone");
    EXPECT_TRUE(g_transLines.empty());
}

TEST(TransportLog, StatementsAboveTheThresholdAreNeverBuilt) {
    TransCommonV3::init_log(transSink);
    g_transLines.clear();
    int evaluated = 0;
    auto touch = [&] { return ++evaluated; };
    SARNIC_LOG(6) << touch();
    SARNIC_LOG(7) << touch();
    SARNIC_LOG(5) << touch();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(g_transLines.size(), 1u);
    TransCommonV3::init_log(nullptr);
}

}  // namespace
}  // namespace nimbra
