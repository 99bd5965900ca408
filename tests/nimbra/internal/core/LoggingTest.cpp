// Log records, the fan-out to host sinks, the silent console logger and the transport print.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stdexcept>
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
#include "support/Bounded.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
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
    // A null text prints as nothing, but the comma and space stay.
    EXPECT_EQ(log::toText(Code(5, nullptr, nullptr)), "Code{5, }");
    EXPECT_EQ(log::toText(NIMBRA_LOGGED_IN), "LOGGED_IN");
    // A number that matches no state gives a question mark.
    EXPECT_EQ(log::toText(static_cast<State>(9)), "?");
    UInt32tSet ids;
    // Inserted as 2, 1 and printed as 1, 2: the output follows the order of the values, not of
    // insertion.
    ids.insert(2);
    ids.insert(1);
    EXPECT_EQ(log::toText(ids), "{ appIds = 1, 2, }");
    ZuPBrocastGroups g(ZuPBrocastGroups::Group);
    g.joinGroup(7, 3);
    EXPECT_EQ(log::toText(g), "ZuPBrocastGroups { type = 2  groupid = 7, groupType = 3;}");
    // The lowest byte is printed first: 7F is 127, then come 00, 00 and 01.
    EXPECT_EQ(log::ipv4Text(0x0100007Fu), "127.0.0.1");
    const EndPoint v4{EndPoint::kTypeTcp, "127.0.0.1", 8080};
    EXPECT_EQ(log::toText(v4), "{0,127.0.0.1:8080}");
    // The second argument puts the type name in front; the field in a record further down uses the
    // short form without it.
    EXPECT_EQ(log::toText(v4, true), "EndPoint{0,127.0.0.1:8080}");
    // An IPv6 address gets no square brackets, so the port simply follows after one more colon.
    EXPECT_EQ(log::toText(EndPoint{1, "::1", 443}, true), "EndPoint{1,::1:443}");
    EXPECT_EQ(Record("T", "f").kv("ep", v4).format(), "[T] f(ep:{0,127.0.0.1:8080})");
    // The value is random, so only its shape is checked: 17 characters with a dash at index 8,
    // which leaves eight on either side.
    const std::string id = log::randomId();
    ASSERT_EQ(id.size(), 17u);
    EXPECT_EQ(id[8], '-');
}

// A value whose text counts how often it was built.
struct Counted {
    mutable int* builds;
};
std::string toText(const Counted& c) {
    ++*c.builds;
    return "c";
}

// A record written as one chain keeps its values unbuilt until its level; kept in a variable
// it builds them as they come. Both must write the same text, however long the chain.
TEST_F(RecordFormat, AChainAndAKeptRecordWriteTheSameLine) {
    const std::string temporaryText = "tmp";
    struct Case {
        const char* name;
        void (*chain)(const std::string&);
        void (*kept)(const std::string&);
    };
    const Case cases[] = {
        // Key-values only are written in place while they fit, and by the general path when not.
        {"keys only",
         [](const std::string& t) { Record("T", "f").kv("a", 1).kv("", t).kv("b", true).kv("c", "lit").info(); },
         [](const std::string& t) {
             Record r("T", "f");
             r.kv("a", 1).kv("", t).kv("b", true).kv("c", "lit");
             r.info();
         }},
        {"keys only, past the line buffer",
         [](const std::string& t) { Record("T", "f").kv("a", std::string(3000, 'x')).kv("b", t).kv("n", -7).info(); },
         [](const std::string& t) {
             Record r("T", "f");
             r.kv("a", std::string(3000, 'x')).kv("b", t).kv("n", -7);
             r.info();
         }},
        {"keys only, one value only the general path writes",
         [](const std::string& t) { Record("T", "f").kv("a", 1).kv("d", 2.5).kv("b", t).info(); },
         [](const std::string& t) {
             Record r("T", "f");
             r.kv("a", 1).kv("d", 2.5).kv("b", t);
             r.info();
         }},
        {"keys and message",
         [](const std::string& t) { Record("T", "f").kv("a", 1).kv("", t).msg("m").msg(std::string("+") + t).info(); },
         [](const std::string& t) {
             Record r("T", "f");
             r.kv("a", 1).kv("", t);
             r.msg("m").msg(std::string("+") + t);
             r.info();
         }},
        {"keys into the message twice",
         [](const std::string& t) {
             Record(t, "f")
                 .kv("a", 1)
                 .keyValuesIntoMessage()
                 .msg(" ")
                 .kv("b", t)
                 .keyValuesIntoMessage()
                 .kv("c", 3)
                 .info();
         },
         [](const std::string& t) {
             Record r(t, "f");
             r.kv("a", 1).keyValuesIntoMessage();
             r.msg(" ").kv("b", t).keyValuesIntoMessage();
             r.kv("c", 3);
             r.info();
         }},
        {"a copy of a kept record goes on as a chain",
         [](const std::string& t) {
             Record r("T", "f");
             r.kv("a", t);
             Record(r).kv("b", std::string("x") + t).msg("m").info();
         },
         [](const std::string& t) {
             Record r("T", "f");
             r.kv("a", t).kv("b", std::string("x") + t).msg("m");
             r.info();
         }},
        {"longer than the values a chain keeps",
         [](const std::string&) {
             Record("T", "f")
                 .kv("0", 0)
                 .kv("1", 1)
                 .kv("2", 2)
                 .kv("3", 3)
                 .kv("4", 4)
                 .kv("5", 5)
                 .kv("6", 6)
                 .kv("7", 7)
                 .kv("8", 8)
                 .kv("9", 9)
                 .kv("10", std::to_string(10))
                 .kv("11", 11)
                 .kv("12", 12)
                 .kv("13", 13)
                 .kv("14", 14)
                 .kv("15", 15)
                 .kv("16", std::to_string(16))
                 .kv("17", 17)
                 .msg("m")
                 .msg(18)
                 .info();
         },
         [](const std::string&) {
             Record r("T", "f");
             for (int i = 0; i < 18; ++i) r.kv(std::to_string(i).c_str(), i);
             r.msg("m").msg(18);
             r.info();
         }},
    };
    for (const Case& c : cases) {
        m_capture.clear();
        c.chain(temporaryText);
        c.kept(temporaryText);
        const auto lines = m_capture.lines();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[0].text, lines[1].text) << c.name;
        EXPECT_EQ(lines[0].level, log::kInfo) << c.name;
    }
    m_capture.clear();
    Record("T", "f").kv("a", 1).keyValuesIntoMessage().msg(" ").kv("b", 2).keyValuesIntoMessage().kv("c", 3).info();
    ASSERT_EQ(m_capture.lines().size(), 1u);
    EXPECT_EQ(m_capture.lines()[0].text, "[T] f(c:3) | {a:1} {b:2}");
}

TEST_F(RecordFormat, EmitsAtTheChosenLevel) {
    // The calls before the last one only build the record; the last one picks the level and sends
    // it.
    Record("T", "f").msg("w").warning();
    Record("T", "f").msg("e").error();
    const auto lines = m_capture.lines();
    // Ends the test on a wrong count, so the indexing below stays within the list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::kWarning);
    EXPECT_EQ(lines[0].text, "[T] f | w");
    EXPECT_EQ(lines[1].level, log::kError);
}

// Remembers the global order in which sinks were called.
struct OrderSink : NimbraLogger {
    // The sinks share one list and one mutex, both owned by the test, so that the list shows the
    // order across sinks.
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
    // Elements of an array lie at rising addresses, so address order is the same as index order
    // here.
    OrderSink sinks[3] = {{&order, &mutex}, {&order, &mutex}, {&order, &mutex}};
    // Add in reverse address order to show the set orders them.
    addNimbraLogger(&sinks[2]);
    addNimbraLogger(&sinks[1]);
    addNimbraLogger(&sinks[1]);  // twice: kept once
    setNimbraLogger(&sinks[0]);
    // One line adds one entry for each registered sink, so a sink kept twice would show up twice.
    log::logInfo("line");
    EXPECT_EQ(order, (std::vector<const void*>{&sinks[0], &sinks[1], &sinks[2]}));

    order.clear();
    OrderSink never{&order, &mutex};
    removeNimbraLogger(&never);  // never added: nothing changes
    removeNimbraLogger(&sinks[1]);
    // Null clears the primary sink, while adding null on the next line changes nothing. Together
    // with the removal above, this leaves one sink registered.
    setNimbraLogger(nullptr);
    addNimbraLogger(nullptr);
    log::logInfo("line");
    EXPECT_EQ(order, (std::vector<const void*>{&sinks[2]}));
    // The sinks live on the stack and must be unregistered before the test returns.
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
    // Levels count up from 0 for verbose to 4 for error, in the order logged above, so index and
    // level agree.
    for (int level = 0; level < 5; ++level) EXPECT_EQ(lines[static_cast<size_t>(level)].level, level);
    EXPECT_EQ(lines[4].text, "e");
}

TEST(Sinks, ConcurrentLoggingWhileSinksComeAndGoLosesNoLine) {
    test::LogCapture steady;
    constexpr int kThreads = 3;
    constexpr int kLines = 500;
    // Counts the threads still logging, so the loop below can end once they are done.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) Record("T", "f").kv("i", i).info();
            --running;
        });
    // Sinks are added and removed for as long as the loggers run (bounded in count).
    for (int i = 0; i < 100000 && running.load() > 0; ++i) {
        // Registered when built and removed when destroyed, so one pass is one arrival and one
        // departure.
        test::LogCapture transient;
        std::this_thread::yield();
    }
    for (auto& t : loggers) t.join();
    // Three threads with 500 lines give 1500. The count is taken after the joins, when no line can
    // still be on its way.
    EXPECT_EQ(steady.lines().size(), static_cast<size_t>(kThreads * kLines));
}

// Holds its caller inside log() until released, to show what waits for a call in flight.
class BlockingSink : public NimbraLogger {
public:
    void log(int, const char*) override {
        std::unique_lock<std::mutex> l(m_mutex);
        // Set and announced under the lock, so that waitInside can tell when a call is held here.
        m_inside = true;
        m_cv.notify_all();
        // Waiting gives up the mutex, which lets the other methods look at the state and release
        // the call. The limit keeps a failed test from holding the logger for good.
        m_cv.wait_for(l, test::scaled(std::chrono::milliseconds(5000)), [this] { return m_released; });
        // Cleared as the last step of the call: a reader that still sees true has caught the call
        // in progress.
        m_inside = false;
    }
    bool waitInside() {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, test::scaled(std::chrono::milliseconds(5000)), [this] { return m_inside; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m_mutex);
        // The flag is not reset, so one object can hold back callers only until its first release;
        // the test builds a new one per case.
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
    // Lambdas without captures convert to plain function pointers, which lets one loop cover both
    // kinds of sink. Clearing the primary needs no argument, as it is done by setting null.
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
        // The call must be inside the sink before the removal starts, or there would be nothing to
        // wait for.
        ASSERT_TRUE(sink.waitInside()) << c.name;
        std::atomic<bool> returned{false};
        // Begins as true, so only a real reading taken after the removal can make the check pass.
        // It is read after the join and needs no lock.
        bool sinkInsideAtReturn = true;
        std::thread remover([&] {
            c.uninstall(&sink);
            sinkInsideAtReturn = sink.inside();
            returned = true;
        });
        // The remover is given time to return early, which it must not do.
        EXPECT_FALSE(test::waitUntil([&] { return returned.load(); }, std::chrono::milliseconds(100))) << c.name;
        // Ends the held call, which in turn lets the removal return.
        sink.release();
        logger.join();
        remover.join();
        EXPECT_FALSE(sinkInsideAtReturn) << c.name;
    }
}

class NotAStdException {};

// Throws from every call, a standard exception or something else, and counts its calls.
class ThrowingSink : public NimbraLogger {
public:
    explicit ThrowingSink(bool standard) : m_standard(standard) {}
    void log(int, const char* text) override {
        m_calls.fetch_add(1);
        if (std::string(text).find("sink failed") != std::string::npos) m_toldOfItsOwnFailure = true;
        if (m_standard) throw std::runtime_error("sink broke");
        throw NotAStdException();
    }
    int calls() const { return m_calls.load(); }
    bool toldOfItsOwnFailure() const { return m_toldOfItsOwnFailure.load(); }

private:
    bool m_standard;
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_toldOfItsOwnFailure{false};
};

// Fault: a sink that threw ended the process on the SDK thread, unwound into the host's call
// elsewhere, and left the fan-out's lock held, so that its removal never returned.
TEST(Sinks, AThrowingSinkKeepsTheLineFromNoOtherSinkAndIsToldToThemOnly) {
    const struct {
        const char* name;
        bool standard;
        bool primary;
        bool otherThread;
        const char* told;
    } cases[] = {
        {"std, primary, this thread", true, true, false, "sink failed: sink broke"},
        {"std, further sink, another thread", true, false, true, "sink failed: sink broke"},
        {"non-std, primary, another thread", false, true, true, "sink failed"},
        {"non-std, further sink, this thread", false, false, false, "sink failed"},
    };
    for (const auto& c : cases) {
        test::LogCapture one;
        ThrowingSink bad(c.standard);
        test::LogCapture two;
        if (c.primary)
            setNimbraLogger(&bad);
        else
            addNimbraLogger(&bad);
        const auto line = [] { Record("T", "f").msg("the line").info(); };
        if (c.otherThread) {
            std::thread t([&] { EXPECT_NO_THROW(line()); });
            t.join();
        } else {
            EXPECT_NO_THROW(line()) << c.name;
        }
        for (test::LogCapture* good : {&one, &two}) {
            const auto lines = good->lines();
            ASSERT_EQ(lines.size(), 2u) << c.name;
            EXPECT_EQ(lines[0].text, "[T] f | the line") << c.name;
            EXPECT_EQ(lines[1].level, log::kError) << c.name;
            EXPECT_EQ(lines[1].text, "[SVC-Logger] log(sink:" + log::pointerText(&bad) + ") | " + c.told) << c.name;
        }
        EXPECT_EQ(bad.calls(), 1) << c.name;
        EXPECT_FALSE(bad.toldOfItsOwnFailure()) << c.name;
        test::endsWithin(5000ms, "removing a sink that threw", [&] {
            if (c.primary)
                setNimbraLogger(nullptr);
            else
                removeNimbraLogger(&bad);
        });
    }
}

// Sleeps in every call, as a sink that writes to a slow disk does.
class SlowSink : public NimbraLogger {
public:
    explicit SlowSink(std::chrono::milliseconds each) : m_each(each) {}
    void log(int, const char*) override {
        m_calls.fetch_add(1);
        std::this_thread::sleep_for(m_each);
    }
    int calls() const { return m_calls.load(); }

private:
    std::chrono::milliseconds m_each;
    std::atomic<int> m_calls{0};
};

// Fault: the fan-out's reader-writer lock let new lines in while a removal waited, so with two
// threads logging without pause through a slow sink the removal never returned.
TEST(Sinks, ARemovalReturnsWhileTwoThreadsKeepLoggingThroughASlowSink) {
    const struct {
        const char* name;
        bool primary;
        void (*remove)(NimbraLogger* slow, NimbraLogger* replacement);
    } cases[] = {
        {"removed", false, [](NimbraLogger* slow, NimbraLogger*) { removeNimbraLogger(slow); }},
        {"primary cleared", true, [](NimbraLogger*, NimbraLogger*) { setNimbraLogger(nullptr); }},
        {"primary replaced", true, [](NimbraLogger*, NimbraLogger* replacement) { setNimbraLogger(replacement); }},
    };
    for (const auto& c : cases) {
        SlowSink slow(300ms);
        test::LogCapture replacement;
        if (c.primary)
            setNimbraLogger(&slow);
        else
            addNimbraLogger(&slow);
        std::atomic<bool> stop{false};
        std::vector<std::thread> loggers;
        for (int t = 0; t < 2; ++t)
            loggers.emplace_back([&] {
                const auto deadline = std::chrono::steady_clock::now() + test::scaled(20000ms);
                while (!stop.load() && std::chrono::steady_clock::now() < deadline) log::logInfo("steady");
            });
        ASSERT_TRUE(test::waitUntil([&] { return slow.calls() >= 2; })) << c.name;
        int callsAtReturn = 0;
        // Two calls in flight of 300 ms each, and every line after the removal goes elsewhere.
        test::endsWithin(3000ms, c.name, [&] {
            c.remove(&slow, &replacement);
            callsAtReturn = slow.calls();
        });
        std::this_thread::sleep_for(test::scaled(50ms));
        EXPECT_EQ(slow.calls(), callsAtReturn) << c.name << ": called after its removal returned";
        stop = true;
        for (auto& t : loggers) t.join();
        setNimbraLogger(nullptr);
    }
}

// A sink that removes or replaces sinks from inside its own call, itself included.
class ChangingSink : public NimbraLogger {
public:
    std::function<void(ChangingSink* self)> change;
    void log(int, const char*) override {
        m_calls.fetch_add(1);
        if (change && !m_changed.exchange(true)) change(this);
    }
    int calls() const { return m_calls.load(); }

private:
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_changed{false};
};

// Fault: a sink that removed itself waited for its own call and never returned.
TEST(Sinks, ASinkMayChangeTheSinksFromInsideItsOwnCall) {
    // Two sinks in address order: the first one changes the sinks during the first line.
    const struct {
        const char* name;
        bool firstIsPrimary;
        void (*change)(ChangingSink* first, ChangingSink* second);
        int firstCallsAfter;   // calls of the first sink once three lines were written
        int secondCallsAfter;  // and of the second
    } cases[] = {
        {"removes itself", false, [](ChangingSink* self, ChangingSink*) { removeNimbraLogger(self); }, 1, 3},
        {"clears itself as primary", true, [](ChangingSink*, ChangingSink*) { setNimbraLogger(nullptr); }, 1, 3},
        // The removed sink is not called for the rest of the line in which it was removed.
        {"removes the next sink", false, [](ChangingSink*, ChangingSink* next) { removeNimbraLogger(next); }, 3, 0},
        {"replaces itself with the next sink", true, [](ChangingSink*, ChangingSink* next) { setNimbraLogger(next); },
         1, 5},
        {"adds the next sink again", false, [](ChangingSink*, ChangingSink* next) { addNimbraLogger(next); }, 3, 3},
    };
    for (const auto& c : cases) {
        ChangingSink sinks[2];
        ChangingSink* first = &sinks[0];
        ChangingSink* second = &sinks[1];
        first->change = [&c, second](ChangingSink* self) { c.change(self, second); };
        if (c.firstIsPrimary)
            setNimbraLogger(first);
        else
            addNimbraLogger(first);
        addNimbraLogger(second);
        test::endsWithin(5000ms, c.name, [] {
            for (int i = 0; i < 3; ++i) log::logInfo("line");
        });
        EXPECT_EQ(first->calls(), c.firstCallsAfter) << c.name;
        EXPECT_EQ(second->calls(), c.secondCallsAfter) << c.name;
        setNimbraLogger(nullptr);
        removeNimbraLogger(first);
        removeNimbraLogger(second);
    }
}

// Holds its first call until released; its second call, on another thread, removes the sink.
class RemovedOnItsSecondCall : public NimbraLogger {
public:
    void log(int, const char*) override {
        std::unique_lock<std::mutex> l(m_mutex);
        const int call = ++m_calls;
        if (call == 1) {
            m_firstInside = true;
            m_cv.notify_all();
            m_cv.wait_for(l, test::scaled(5000ms), [this] { return m_released; });
            m_firstDone = true;
        } else if (call == 2) {
            l.unlock();
            removeNimbraLogger(this);
            l.lock();
            m_firstDoneAtReturn = m_firstDone;
            m_removalReturned = true;
        }
    }
    bool waitFirstInside() {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, test::scaled(5000ms), [this] { return m_firstInside; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    bool removalReturned() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_removalReturned;
    }
    bool firstDoneAtReturn() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_firstDoneAtReturn;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_calls = 0;
    bool m_firstInside = false, m_released = false, m_firstDone = false;
    bool m_firstDoneAtReturn = false, m_removalReturned = false;
};

// A sink removing itself from inside its call waits for its calls on other threads, not for the
// one it makes the removal from.
TEST(Sinks, ASinkRemovingItselfWaitsForItsCallsOnOtherThreadsOnly) {
    RemovedOnItsSecondCall sink;
    addNimbraLogger(&sink);
    std::thread first([] { log::logInfo("held"); });
    ASSERT_TRUE(sink.waitFirstInside());
    test::endsWithin(10000ms, "a sink removing itself", [&] {
        std::thread second([] { log::logInfo("removing"); });
        EXPECT_FALSE(test::waitUntil([&] { return sink.removalReturned(); }, 100ms));
        sink.release();
        first.join();
        second.join();
    });
    EXPECT_TRUE(sink.removalReturned());
    EXPECT_TRUE(sink.firstDoneAtReturn());
}

// Fault: a removal that waited only for the list it replaced returned while a line that had
// begun before an earlier change was still inside the removed sink.
TEST(Sinks, ARemovalWaitsForLinesThatBeganBeforeEarlierChanges) {
    BlockingSink held;
    addNimbraLogger(&held);
    std::thread logger([] { log::logInfo("in flight"); });
    ASSERT_TRUE(held.waitInside());
    test::LogCapture added;  // a change in between: the line in flight is on an older list
    std::atomic<bool> returned{false};
    std::thread remover([&] {
        removeNimbraLogger(&held);
        returned = true;
    });
    EXPECT_FALSE(test::waitUntil([&] { return returned.load(); }, 100ms));
    held.release();
    logger.join();
    remover.join();
    EXPECT_TRUE(returned.load());
}

// Which of the two threads of the next test this is: 1, 2, or 0 for any other.
thread_local int t_role = 0;

// Fault: two sinks that each removed themselves from inside their calls on two threads at once
// waited for each other's call.
TEST(Sinks, TwoSinksRemovingThemselvesAtOnceOnTwoThreadsBothReturn) {
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    // Each sink removes itself on its own thread, once both threads are inside such a call.
    struct OnItsThread : NimbraLogger {
        int role = 0;
        std::function<void()> meet;
        std::atomic<bool> done{false};
        std::atomic<int> calls{0};
        void log(int, const char*) override {
            calls.fetch_add(1);
            if (t_role != role || done.exchange(true)) return;
            meet();
            removeNimbraLogger(this);
        }
    } a, b;
    a.role = 1;
    b.role = 2;
    a.meet = b.meet = [&] {
        std::unique_lock<std::mutex> l(mutex);
        ++inside;
        cv.notify_all();
        cv.wait_for(l, test::scaled(5000ms), [&] { return inside == 2; });
    };
    addNimbraLogger(&a);
    addNimbraLogger(&b);
    test::endsWithin(10000ms, "two sinks removing themselves at once", [&] {
        std::thread t1([] {
            t_role = 1;
            log::logInfo("one");
        });
        std::thread t2([] {
            t_role = 2;
            log::logInfo("two");
        });
        t1.join();
        t2.join();
    });
    EXPECT_EQ(inside, 2);
    const int callsBefore = a.calls.load() + b.calls.load();
    log::logInfo("after");
    EXPECT_EQ(a.calls.load() + b.calls.load(), callsBefore);
}

TEST(ConsoleLogger, SilentByDefault) {
    ::testing::internal::CaptureStdout();
    log::logError("not shown");
    Record("T", "f").msg("not shown either").error();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ConsoleLogger, WhenSwitchedOnPrintsThreadAndLevelLetter) {
    // The switch is global, so it is turned off again below before the result is checked.
    log::ConsoleLogger::setConsoleEnabled(true);
    ::testing::internal::CaptureStdout();
    log::logVerbose("below the threshold");
    log::logWarning("here");
    // Joined at once, so this line is written before the next one and the expected text has a
    // fixed order.
    std::thread([] { log::logError("there"); }).join();
    // A level outside the known ones is still printed, with a question mark as its letter.
    log::logAt(9, "odd");
    // Structured records reach it too, from its threshold up.
    Record("T", "f").msg("record").info();
    Record("T", "f").msg("record below the threshold").verbose();
    const std::string out = ::testing::internal::GetCapturedStdout();
    log::ConsoleLogger::setConsoleEnabled(false);
    // The two verbose lines are missing because they lie below the threshold. The other thread
    // appears as a number padded to the width of "main".
    EXPECT_EQ(out, "main: W/here\n   1: E/there\nmain: ?/odd\nmain: I/[T] f | record\n");
}

// Collects transport lines through the installed sink.
std::mutex g_transMutex;
// Global because the transport takes a plain function as its sink, which cannot carry a pointer to
// a test object.
std::vector<std::pair<int, std::string>> g_transLines;
void transSink(int level, const char* text) {
    std::lock_guard<std::mutex> guard(g_transMutex);
    g_transLines.emplace_back(level, text);
}

TEST(TransportLog, InitLogPrefixAndCap) {
    TransCommonV3::init_log(transSink);
    // Installing a sink writes a line through it straight away, so the checks that follow clear
    // the list first.
    ASSERT_EQ(g_transLines.size(), 1u);
    EXPECT_EQ(g_transLines[0].first, 5);
    EXPECT_EQ(g_transLines[0].second.rfind("[-1] [sarnic][init_log():", 0), 0u) << g_transLines[0].second;
    EXPECT_NE(g_transLines[0].second.find("] init_log 1"), std::string::npos);

    g_transLines.clear();
    const std::string big(5000, 'x');
    TransCommonV3::printLog(3, "%s", big.c_str());
    ASSERT_EQ(g_transLines.size(), 1u);
    // The cap covers the prefix too: "[-1] " takes 5 of the 1023 characters and leaves 1018 for
    // the text.
    EXPECT_EQ(g_transLines[0].second.size(), 1023u);
    EXPECT_EQ(g_transLines[0].second.rfind("[-1] xxx", 0), 0u);

    g_transLines.clear();
    SARNIC_LOG(3) << "value " << 42;
    ASSERT_EQ(g_transLines.size(), 1u);
    EXPECT_EQ(g_transLines[0].first, 3);
    EXPECT_NE(g_transLines[0].second.find("():"), std::string::npos);
    // The tail "] value 42" is exactly 10 characters long. Comparing the end avoids the function
    // name and line number before it.
    EXPECT_EQ(g_transLines[0].second.substr(g_transLines[0].second.size() - 10), "] value 42");

    // With the sink taken away, a later print must be dropped quietly.
    TransCommonV3::init_log(nullptr);
    g_transLines.clear();
    TransCommonV3::printLog(3, "gone");
    EXPECT_TRUE(g_transLines.empty());
}

TEST(TransportLog, StatementsAboveTheThresholdAreNeverBuilt) {
    TransCommonV3::init_log(transSink);
    g_transLines.clear();
    int evaluated = 0;
    // Counts how often a streamed operand is evaluated, which shows whether a statement was built
    // at all.
    auto touch = [&] { return ++evaluated; };
    SARNIC_LOG(6) << touch();
    SARNIC_LOG(7) << touch();
    // Level 5 still passes while 6 and 7 do not, so one evaluation and one line remain. Operands
    // of a skipped statement are not evaluated, so no needed side effect may be placed in them.
    SARNIC_LOG(5) << touch();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(g_transLines.size(), 1u);
    TransCommonV3::init_log(nullptr);
}

// The host's minimum level: what each setting delivers, and what it reads back as.
TEST(LogLevel, DeliversTheLinesAtTheMinimumAndAbove) {
    const struct {
        int set;
        int readsAs;
        std::vector<int> delivered;  // of the levels 0..4 and an odd 9
    } cases[] = {
        {0, 0, {0, 1, 2, 3, 4, 9}},
        {-7, 0, {0, 1, 2, 3, 4, 9}},
        {1, 1, {1, 2, 3, 4, 9}},
        {3, 3, {3, 4, 9}},
        {4, 4, {4, 9}},
        {5, 5, {}},
        {12, 5, {}},
    };
    test::LogCapture capture;
    for (const auto& c : cases) {
        setNimbraLogLevel(c.set);
        EXPECT_EQ(nimbraLogLevel(), c.readsAs) << c.set;
        capture.clear();
        for (int level : {0, 1, 2, 3, 4, 9}) log::logAt(level, "plain");
        for (int level : {0, 1, 2, 3, 4}) Record("T", "f").msg("record").emit(level);
        std::vector<int> plain, records;
        for (const auto& l : capture.lines()) (l.text == "plain" ? plain : records).push_back(l.level);
        EXPECT_EQ(plain, c.delivered) << c.set;
        std::vector<int> expectedRecords;
        for (int level : c.delivered)
            if (level <= 4) expectedRecords.push_back(level);
        EXPECT_EQ(records, expectedRecords) << c.set;
    }
    setNimbraLogLevel(0);
}

TEST(LogLevel, ALineBelowTheMinimumIsNeitherBuiltNorFormatted) {
    test::LogCapture capture;
    int builds = 0;
    const Counted value{&builds};
    setNimbraLogLevel(log::kWarning);
    Record("T", "f").kv("v", value).msg(value).info();
    Record("T", "f").kv("v", value).msg(value).debug();
    EXPECT_EQ(builds, 0);
    EXPECT_TRUE(capture.lines().empty());
    Record("T", "f").kv("v", value).msg(value).warning();
    EXPECT_EQ(builds, 2);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "[T] f(v:c) | c");

    // The transport's statements below the minimum are skipped before their operands too.
    int evaluated = 0;
    auto touch = [&] { return ++evaluated; };
    SARNIC_LOG(5) << touch();  // info
    SARNIC_LOG(4) << touch();  // warning
    EXPECT_EQ(evaluated, 1);
    setNimbraLogLevel(log::kLevelNone);
    SARNIC_LOG(3) << touch();  // error
    Record("T", "f").kv("v", value).error();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(builds, 2);
    setNimbraLogLevel(0);
    SARNIC_LOG(5) << touch();
    EXPECT_EQ(evaluated, 2);
}

// Safe from any thread: set while other threads log (for the thread sanitizer).
TEST(LogLevel, SetWhileOtherThreadsLog) {
    test::LogCapture capture;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t)
        loggers.emplace_back([&] {
            for (int i = 0; i < 2000 && !stop.load(); ++i) Record("T", "f").kv("i", i).info();
        });
    for (int i = 0; i < 200; ++i) setNimbraLogLevel(i % 2 == 0 ? log::kError : 0);
    stop = true;
    for (auto& t : loggers) t.join();
    setNimbraLogLevel(0);
    EXPECT_EQ(nimbraLogLevel(), 0);
}

}  // namespace
}  // namespace nimbra
