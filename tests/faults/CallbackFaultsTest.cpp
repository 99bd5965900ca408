// Every kind of host callback misbehaving, through the exported API against the fleet: each
// delegate method, the completion, the token provider, each listener method, the analytics proxy
// and a log sink (primary or further) throws a standard exception, throws something else, calls
// every waiting entry function, removes itself, or blocks for two seconds, on its first call (a
// log sink: on its first call on each thread). One session runs every callback at least once;
// the library must go on with it, the other callbacks must still be called, nothing may hang
// and no thread or handle may be left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Platform.h"
#include "fleet/Fleet.h"
#include "nimbra/Nimbra.h"
#include "nimbra/internal/core/LogRecord.h"
#include "support/Bounded.h"
#include "support/FixedTokenProvider.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kUid = 7007;
constexpr const char* kStdWhat = "host callback broke";
class NotAStdException {};

enum class Kind {
    StateChanged,
    ConnectionChanged,
    Kicked,
    ServerTimestamp,
    ReAuth,  // reservedNotify is never called, so it cannot misbehave
    Completion,
    TokenProvider,
    RecvRaw,
    UidMessage,
    GroupMessage,
    RpcMessage,
    AnalyticsProxy,
    LogSink,
    PrimaryLogSink,
};

enum class Behaviour { ThrowsStd, ThrowsOther, CallsWaitingFunctions, RemovesItself, Blocks };

const char* nameOf(Kind k) {
    switch (k) {
        case Kind::StateChanged: return "StateChanged";
        case Kind::ConnectionChanged: return "ConnectionChanged";
        case Kind::Kicked: return "Kicked";
        case Kind::ServerTimestamp: return "ServerTimestamp";
        case Kind::ReAuth: return "ReAuth";
        case Kind::Completion: return "Completion";
        case Kind::TokenProvider: return "TokenProvider";
        case Kind::RecvRaw: return "RecvRaw";
        case Kind::UidMessage: return "UidMessage";
        case Kind::GroupMessage: return "GroupMessage";
        case Kind::RpcMessage: return "RpcMessage";
        case Kind::AnalyticsProxy: return "AnalyticsProxy";
        case Kind::LogSink: return "LogSink";
        case Kind::PrimaryLogSink: return "PrimaryLogSink";
    }
    return "?";
}

const char* nameOf(Behaviour b) {
    switch (b) {
        case Behaviour::ThrowsStd: return "ThrowsStd";
        case Behaviour::ThrowsOther: return "ThrowsOther";
        case Behaviour::CallsWaitingFunctions: return "CallsWaitingFunctions";
        case Behaviour::RemovesItself: return "RemovesItself";
        case Behaviour::Blocks: return "Blocks";
    }
    return "?";
}

bool isSink(Kind k) { return k == Kind::LogSink || k == Kind::PrimaryLogSink; }
bool isDelegate(Kind k) { return k <= Kind::ReAuth; }
bool isListener(Kind k) { return k >= Kind::RecvRaw && k <= Kind::RpcMessage; }

struct Case {
    Kind kind;
    Behaviour behaviour;
};

void PrintTo(const Case& c, std::ostream* out) { *out << nameOf(c.kind) << " " << nameOf(c.behaviour); }

// A packet of a uri the AP does not know: one whole frame, as sendRawBin wants it.
std::string rawPacket() {
    std::string p(10, '\0');
    p[0] = 10;
    p[4] = 0x58;
    p[8] = static_cast<char>(200);
    return p;
}

// Every entry function that waits for the SDK thread, the service facade's included.
struct WaitingCall {
    const char* name;
    std::function<void()> call;
};

std::vector<WaitingCall> waitingCalls(APLoginTokenProvider* provider, RkServiceListener* listener) {
    static const std::string packet = rawPacket();
    return {
        {"init", [] { svc::init("faults", "1.0", SDKInitExParam()); }},
        {"initWithTest", [] { svc::initWithTest("faults", "1.0", SDKInitExParam()); }},
        {"deinit", [] { svc::deinit(); }},
        {"login", [provider] { svc::login(kUid, provider, nullptr); }},
        {"logout", [] { svc::logout(); }},
        {"addDelegate", [] { svc::addDelegate(nullptr); }},
        {"removeDelegate", [] { svc::removeDelegate(nullptr); }},
        {"setTalvoEventProxy", [] { svc::setTalvoEventProxy(nullptr); }},
        {"changeNetworkState", [] { svc::changeNetworkState(NETWORK_WIFI, NETWORK_WIFI); }},
        {"subscribe",
         [] {
             ZuPBrocastGroups g(ZuPBrocastGroups::Group);
             g.joinGroup(1, 1);
             svc::service()->subscribe(g);
         }},
        {"unsubscribe",
         [] {
             ZuPBrocastGroups g(ZuPBrocastGroups::Group);
             g.joinGroup(1, 1);
             svc::service()->unsubscribe(g);
         }},
        {"addListener", [listener] { svc::service()->addListener(listener); }},
        {"removeListener", [listener] { svc::service()->removeListener(listener); }},
        {"sendRawBin",
         [] { svc::service()->sendRawBin(packet.data(), static_cast<uint32_t>(packet.size()), 0x58, "faults"); }},
    };
}

// What the misbehaving callback did and saw; safe from any thread.
class Misbehaviour {
public:
    // `removeSelf` takes the callback out of the library; `addDelegateLines` counts the lines
    // that host threads write once they hold the lifecycle lock in addDelegate.
    Misbehaviour(const Case& c, std::function<void()> removeSelf, std::function<size_t()> addDelegateLines,
                 APLoginTokenProvider* provider, RkServiceListener* listener)
        : m_case(c),
          m_removeSelf(std::move(removeSelf)),
          m_addDelegateLines(std::move(addDelegateLines)),
          m_calls(waitingCalls(provider, listener)) {}

    ~Misbehaviour() { joinHelpers(); }

    // Does the case's behaviour; throws for the throwing ones.
    void act() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            ++m_acted;
        }
        switch (m_case.behaviour) {
            case Behaviour::ThrowsStd: throw std::runtime_error(kStdWhat);
            case Behaviour::ThrowsOther: throw NotAStdException();
            case Behaviour::CallsWaitingFunctions: callEveryWaitingFunction(); return;
            case Behaviour::RemovesItself: removeItself(); return;
            case Behaviour::Blocks: std::this_thread::sleep_for(2s); return;
        }
    }

    int acted() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_acted;
    }
    // Waiting calls that returned, or threw anything but NimbraException.
    std::vector<std::string> notRefused() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_notRefused;
    }
    int refused() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_refused;
    }
    bool removalReturned() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_removalReturned;
    }
    bool removalRefused() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_removalRefused;
    }
    void joinHelpers() {
        std::vector<std::thread> helpers;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            helpers.swap(m_helpers);
        }
        // A helper stuck in addDelegate is the deadlock this test looks for: end the program.
        test::endsWithin(20000ms, "a host thread in addDelegate", [&] {
            for (auto& t : helpers) t.join();
        });
    }

private:
    void callEveryWaitingFunction() {
        // On the SDK thread, a host thread that holds the lifecycle lock while it waits for this
        // thread (addDelegate does) is what turned a late refusal into a deadlock.
        if (!isSink(m_case.kind)) {
            const size_t before = m_addDelegateLines();
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_helpers.emplace_back([] { svc::addDelegate(nullptr); });
            }
            test::waitUntil([&] { return m_addDelegateLines() > before; }, 500ms);
        }
        for (const WaitingCall& w : m_calls) {
            bool refused = false;
            try {
                w.call();
            } catch (const NimbraException&) {
                refused = true;
            } catch (...) {
            }
            std::lock_guard<std::mutex> g(m_mutex);
            if (refused)
                ++m_refused;
            else
                m_notRefused.push_back(w.name);
        }
    }

    void removeItself() {
        try {
            m_removeSelf();
            std::lock_guard<std::mutex> g(m_mutex);
            m_removalReturned = true;
        } catch (const NimbraException&) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_removalRefused = true;
        }
    }

    const Case m_case;
    const std::function<void()> m_removeSelf;
    const std::function<size_t()> m_addDelegateLines;
    const std::vector<WaitingCall> m_calls;
    mutable std::mutex m_mutex;
    int m_acted = 0;
    int m_refused = 0;
    std::vector<std::string> m_notRefused;
    bool m_removalReturned = false;
    bool m_removalRefused = false;
    std::vector<std::thread> m_helpers;
};

// Misbehaves once, on the first call; counts every call. `calls` counts the first one too.
class Once {
public:
    explicit Once(Misbehaviour* m) : m_misbehaviour(m) {}
    void call() {
        if (m_calls.fetch_add(1) == 0 && m_misbehaviour) m_misbehaviour->act();
    }
    int calls() const { return m_calls.load(); }

private:
    Misbehaviour* m_misbehaviour;
    std::atomic<int> m_calls{0};
};

// What the host is told, in order, by a delegate and a completion that behave.
class Journal : public Delegate, public Completion {
public:
    void onNimbraStateChanged(State from, State to) override { note("state " + name(from) + "->" + name(to)); }
    void onNimbraConnectionChanged(ConnectionStatus s) override {
        static const char* const names[] = {"DISCONNECTED", "CONNECTING", "CONNECTED"};
        note(std::string("conn ") + names[s]);
    }
    void onNimbraKicked(const Code&) override { note("kicked"); }
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t) override { note("sync"); }
    void onNimbraReAuth() override { note("reauth"); }
    void onComplete(uint64_t, const Code& c) override { note("complete " + std::to_string(c.value())); }

    static std::string name(State s) {
        static const char* const names[] = {"UNAVAILABLE", "CONNECTING", "ANONYMOUS", "LOGGING_IN", "LOGGED_IN"};
        return names[s];
    }
    size_t count(const std::string& entry) const {
        std::lock_guard<std::mutex> g(m_mutex);
        return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), entry));
    }
    bool waitFor(const std::string& entry, std::chrono::milliseconds limit = 20000ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, test::scaled(limit),
                             [&] { return std::find(m_events.begin(), m_events.end(), entry) != m_events.end(); });
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }

private:
    void note(const std::string& e) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back(e);
        m_cv.notify_all();
    }
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
};

class BadDelegate : public Delegate {
public:
    BadDelegate(Kind kind, Misbehaviour* m) : m_kind(kind), m_once(m) {}
    void onNimbraStateChanged(State, State) override { on(Kind::StateChanged); }
    void onNimbraConnectionChanged(ConnectionStatus) override { on(Kind::ConnectionChanged); }
    void onNimbraKicked(const Code&) override { on(Kind::Kicked); }
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t) override { on(Kind::ServerTimestamp); }
    void onNimbraReAuth() override { on(Kind::ReAuth); }
    int calls() const { return m_once.calls(); }

private:
    void on(Kind k) {
        if (k == m_kind) m_once.call();
    }
    Kind m_kind;
    Once m_once;
};

class BadCompletion : public Completion {
public:
    explicit BadCompletion(Misbehaviour* m) : m_once(m) {}
    void onComplete(uint64_t, const Code& c) override {
        m_lastCode.store(c.value());
        m_once.call();
    }
    int calls() const { return m_once.calls(); }
    unsigned lastCode() const { return m_lastCode.load(); }

private:
    Once m_once;
    std::atomic<unsigned> m_lastCode{0};
};

class Provider : public APLoginTokenProvider {
public:
    explicit Provider(Misbehaviour* m) : m_once(m), m_token(kUid, "fault-ticket", "faults") {}
    APLoginToken getToken() override {
        m_once.call();
        return m_token.getToken();
    }
    int calls() const { return m_once.calls(); }

private:
    Once m_once;
    test::FixedTokenProvider m_token;
};

// Records which pushes arrived; the one method of the case misbehaves.
class Listener : public RkServiceListener {
public:
    Listener(Kind kind, Misbehaviour* m) : m_kind(kind), m_once(m) {}
    void onRecvRaw(uint32_t, const char*, uint32_t) override { on(Kind::RecvRaw); }
    void onUidMessage(uint32_t, const Message&) override { on(Kind::UidMessage); }
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const Message&) override { on(Kind::GroupMessage); }
    void onRpcMessage(uint32_t, const Message&) override { on(Kind::RpcMessage); }
    std::set<Kind> seen() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_seen;
    }

private:
    void on(Kind k) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_seen.insert(k);
        }
        if (k == m_kind) m_once.call();
    }
    Kind m_kind;
    Once m_once;
    mutable std::mutex m_mutex;
    std::set<Kind> m_seen;
};

// Misbehaves on its first statistic: the broadcast record's report, which the SDK thread makes
// on a timer of its own (the establishment record's calls come from inside a delegate call).
class Proxy final : public svc::TalvoEventProxy {
public:
    explicit Proxy(Misbehaviour* m) : m_stat(m) {}
    void reportStat(uint64_t, const char*, const char*, uint32_t) override { m_stat.call(); }
    void reportUriStat(uint64_t, const char*, uint64_t, const char*) override { m_others.fetch_add(1); }
    void reportEvent(const char*, const Dictionary&) override { m_others.fetch_add(1); }
    int stats() const { return m_stat.calls(); }
    int others() const { return m_others.load(); }

private:
    Once m_stat;
    std::atomic<int> m_others{0};
};

// Misbehaves on its first call on each thread; counts the calls that begin after its removal.
class BadSink : public NimbraLogger {
public:
    explicit BadSink(Misbehaviour* m) : m_misbehaviour(m) {}
    void log(int, const char* text) override {
        if (m_removed.load()) m_callsAfterRemoval.fetch_add(1);
        if (std::string(text).find("sink failed") != std::string::npos &&
            std::string(text).find(m_self) != std::string::npos)
            m_toldOfItsOwnFailure = true;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (!m_threads.insert(std::this_thread::get_id()).second) return;
        }
        m_misbehaviour->act();
    }
    void setSelfText(const std::string& self) { m_self = self; }
    void markRemoved() { m_removed = true; }
    int callsAfterRemoval() const { return m_callsAfterRemoval.load(); }
    bool toldOfItsOwnFailure() const { return m_toldOfItsOwnFailure.load(); }

private:
    Misbehaviour* m_misbehaviour;
    std::string m_self;
    std::mutex m_mutex;
    std::set<std::thread::id> m_threads;
    std::atomic<bool> m_removed{false};
    std::atomic<int> m_callsAfterRemoval{0};
    std::atomic<bool> m_toldOfItsOwnFailure{false};
};

struct Resources {
    int threads = -1;
    int handles = -1;
    static Resources now() { return {platform::threadCount(), platform::openHandleCount()}; }
};

class CallbackFaults : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // A whole session first: the process-wide objects it creates belong to the baseline.
        ASSERT_NO_FATAL_FAILURE(startFleet({200}));
        const int threadsWithFleet = platform::threadCount();
        {
            Journal journal;
            Provider provider(nullptr);
            svc::addDelegate(&journal);
            SDKInitExParam param;
            param.apTestIP = "127.0.0.1";
            param.apTestPort = m_fleet->apPorts().at(0);
            ASSERT_EQ(svc::initWithTest("faults", "1.0", param), 1);
            svc::login(kUid, &provider, &journal);
            ASSERT_TRUE(journal.waitFor("state LOGGING_IN->LOGGED_IN"));
            ASSERT_EQ(svc::deinit(), 0);
        }
        test::waitUntil([&] { return platform::threadCount() <= threadsWithFleet; }, 5000ms);
        m_fleet->stop();
        m_baseline = Resources::now();
        m_log.clear();
        // The first login is told to authenticate again; the one after the time-out passes.
        ASSERT_NO_FATAL_FAILURE(startFleet({401, 200}));
    }

    void TearDown() override {
        if (svc::state() != NIMBRA_UNAVAILABLE) test::endsWithin(20000ms, "deinit", [] { svc::deinit(); });
        if (m_fleet) m_fleet->stop();
        test::waitUntil([&] { return Resources::now().threads <= m_baseline.threads; }, 5000ms);
        const Resources after = Resources::now();
        EXPECT_EQ(after.threads, m_baseline.threads);
        EXPECT_EQ(after.handles, m_baseline.handles);
    }

    void startFleet(std::vector<uint32_t> loginScript) {
        fleet::FleetConfig config;
        fleet::ApConfig ap;
        ap.loginScript = std::move(loginScript);
        ap.packetEvents = false;
        config.ap.push_back(ap);
        m_fleet = std::make_unique<fleet::Fleet>(config);
        ASSERT_TRUE(m_fleet->start());
    }

    // A host step that must end: a hang ends the test program at once, naming the step.
    template <typename Step> static void bounded(const char* what, Step step) { test::endsWithin(20000ms, what, step); }

    size_t lines(const std::string& needle) const { return m_log.matching(needle).size(); }

    test::LogCapture m_log;  // a sink that behaves, registered for the whole test
    std::unique_ptr<fleet::Fleet> m_fleet;
    Resources m_baseline;
};

TEST_P(CallbackFaults, TheLibraryGoesOnAndTheOtherCallbacksStillRun) {
    const Case c = GetParam();
    const Kind k = c.kind;
    const std::string where = std::string(nameOf(k)) + " " + nameOf(c.behaviour);

    Journal journal;  // the delegate and completion that behave
    Listener goodListener(Kind::UidMessage, nullptr);
    std::unique_ptr<BadDelegate> badDelegate;
    std::unique_ptr<BadCompletion> badCompletion;
    std::unique_ptr<Listener> badListener;
    std::unique_ptr<BadSink> badSink;
    std::function<void()> removeSelf;
    Misbehaviour misbehaviour(
        c, [&] { removeSelf(); }, [this] { return lines("] addDelegate(delegate:"); }, nullptr, &goodListener);
    Provider provider(k == Kind::TokenProvider ? &misbehaviour : nullptr);
    Proxy proxy(k == Kind::AnalyticsProxy ? &misbehaviour : nullptr);
    Completion* completion = &journal;
    if (isDelegate(k)) {
        badDelegate = std::make_unique<BadDelegate>(k, &misbehaviour);
        removeSelf = [&] { svc::removeDelegate(badDelegate.get()); };
    } else if (k == Kind::Completion) {
        badCompletion = std::make_unique<BadCompletion>(&misbehaviour);
        completion = badCompletion.get();
        removeSelf = [] { svc::logout(); };  // ends the login that holds the completion
    } else if (k == Kind::TokenProvider) {
        removeSelf = [] { svc::logout(); };  // ends the login that holds the provider
    } else if (isListener(k)) {
        badListener = std::make_unique<Listener>(k, &misbehaviour);
        removeSelf = [&] { svc::service()->removeListener(badListener.get()); };
    } else if (k == Kind::AnalyticsProxy) {
        removeSelf = [] { svc::setTalvoEventProxy(nullptr); };
    } else {
        badSink = std::make_unique<BadSink>(&misbehaviour);
        badSink->setSelfText(log::pointerText(badSink.get()));
        removeSelf = [&, primary = k == Kind::PrimaryLogSink] {
            if (primary)
                setNimbraLogger(nullptr);
            else
                removeNimbraLogger(badSink.get());
            badSink->markRemoved();
        };
        if (k == Kind::PrimaryLogSink)
            setNimbraLogger(badSink.get());
        else
            addNimbraLogger(badSink.get());
    }

    SDKInitExParam param;
    param.apTestIP = "127.0.0.1";
    param.apTestPort = m_fleet->apPorts().at(0);
    bounded("addDelegate", [&] {
        svc::addDelegate(&journal);
        if (badDelegate) svc::addDelegate(badDelegate.get());
    });
    bounded("initWithTest", [&] { EXPECT_EQ(svc::initWithTest("faults", "1.0", param), 1) << where; });
    bounded("setTalvoEventProxy", [&] { svc::setTalvoEventProxy(&proxy); });
    bounded("addListener", [&] {
        svc::service()->addListener(&goodListener);
        if (badListener) svc::service()->addListener(badListener.get());
    });
    bounded("login", [&] { EXPECT_NE(svc::login(kUid, &provider, completion), 0u) << where; });

    // The first answer asks to authenticate again (or the provider failed): the login's time-out
    // on the test clock sends it again.
    size_t reauthsSeen = 0;
    size_t tokenFailuresSeen = 0;
    for (int round = 0; round < 5 && journal.count("state LOGGING_IN->LOGGED_IN") == 0; ++round) {
        test::waitUntil(
            [&] {
                return journal.count("state LOGGING_IN->LOGGED_IN") > 0 || journal.count("reauth") > reauthsSeen ||
                       lines("host callback getToken threw") > tokenFailuresSeen;
            },
            5000ms);
        reauthsSeen = journal.count("reauth");
        tokenFailuresSeen = lines("host callback getToken threw");
        if (journal.count("state LOGGING_IN->LOGGED_IN") == 0) test::advanceClock(16s);
    }
    ASSERT_TRUE(journal.waitFor("state LOGGING_IN->LOGGED_IN")) << where;

    fleet::Push push;
    for (fleet::PushKind kind :
         {fleet::PushKind::ByUid, fleet::PushKind::ByRpc, fleet::PushKind::BySid, fleet::PushKind::Unknown}) {
        push.kind = kind;
        m_fleet->push(0, push);
    }
    const std::set<Kind> allPushes{Kind::RecvRaw, Kind::UidMessage, Kind::GroupMessage, Kind::RpcMessage};
    EXPECT_TRUE(test::waitUntil([&] { return goodListener.seen() == allPushes; }, 20000ms)) << where;

    // The broadcast record reports every 300 s. The clock moves there in steps well inside the
    // transport's 45 s without a read, each answered by a pong (the delegate's server time), so
    // the link stays.
    for (int step = 0; step < 14 && proxy.stats() == 0; ++step) {
        const size_t pongs = journal.count("sync");
        test::advanceClock(25s);
        test::waitUntil([&] { return journal.count("sync") > pongs; }, 5000ms);
    }
    EXPECT_TRUE(test::waitUntil([&] { return proxy.stats() > 0; }, 10000ms)) << where << ": no broadcast report";

    m_fleet->forceOut(0, 0, 1004, "kicked by the test");
    EXPECT_TRUE(journal.waitFor("state LOGGED_IN->ANONYMOUS")) << where;

    bounded("deinit", [&] { EXPECT_EQ(svc::deinit(), 0) << where; });
    misbehaviour.joinHelpers();

    // The library went on, and every callback that behaves heard all of it.
    for (const char* entry :
         {"state UNAVAILABLE->CONNECTING", "conn CONNECTED", "sync", "reauth", "state LOGGING_IN->LOGGED_IN", "kicked",
          "state LOGGED_IN->ANONYMOUS", "conn DISCONNECTED", "state ANONYMOUS->UNAVAILABLE"}) {
        EXPECT_EQ(journal.count(entry) > 0, true) << where << ": the delegate never heard " << entry;
    }
    if (badCompletion) {
        EXPECT_EQ(badCompletion->calls(), 1) << where;
        EXPECT_EQ(badCompletion->lastCode(), 200u) << where;
    } else {
        EXPECT_EQ(journal.count("complete 200"), 1u) << where;
    }
    EXPECT_GE(provider.calls(), 2) << where;  // asked again after the time-out
    // The establishment record (an event and four statistics) and, after the statistics of the
    // broadcast record, its events.
    EXPECT_GE(proxy.others(), 5 + 3) << where;
    if (badListener) {
        EXPECT_EQ(badListener->seen(), allPushes) << where;
    }
    EXPECT_GE(lines("[SVC-Service] deinit | end"), 1u) << where;

    // The misbehaviour happened, and had the outcome the library promises.
    EXPECT_GE(misbehaviour.acted(), 1) << where;
    switch (c.behaviour) {
        case Behaviour::ThrowsStd: EXPECT_GE(lines(kStdWhat), 1u) << where << ": the failure was not logged"; break;
        case Behaviour::ThrowsOther: {
            const char* told = isSink(k)                   ? "| sink failed"
                               : isListener(k)             ? "listener failed"
                               : k == Kind::AnalyticsProxy ? "host proxy failed"
                                                           : "threw: unknown exception";
            EXPECT_GE(lines(told), 1u) << where << ": the failure was not logged";
            break;
        }
        case Behaviour::CallsWaitingFunctions:
            EXPECT_EQ(misbehaviour.notRefused(), std::vector<std::string>{}) << where;
            EXPECT_EQ(misbehaviour.refused(), misbehaviour.acted() * 14) << where;
            break;
        case Behaviour::RemovesItself:
            if (isSink(k)) {
                EXPECT_TRUE(misbehaviour.removalReturned()) << where;
                EXPECT_EQ(badSink->callsAfterRemoval(), 0) << where;
            } else {
                EXPECT_TRUE(misbehaviour.removalRefused()) << where;
            }
            break;
        case Behaviour::Blocks: break;
    }
    if (badSink) {
        EXPECT_FALSE(badSink->toldOfItsOwnFailure()) << where;
    }
    if (k == Kind::PrimaryLogSink) setNimbraLogger(nullptr);
    if (badSink) removeNimbraLogger(badSink.get());
}

std::vector<Case> everyCase() {
    std::vector<Case> cases;
    for (int k = 0; k <= static_cast<int>(Kind::PrimaryLogSink); ++k)
        for (int b = 0; b <= static_cast<int>(Behaviour::Blocks); ++b)
            cases.push_back(Case{static_cast<Kind>(k), static_cast<Behaviour>(b)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CallbackFaults, ::testing::ValuesIn(everyCase()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return std::string(nameOf(p.param.kind)) + "_" + nameOf(p.param.behaviour);
                         });

}  // namespace
}  // namespace nimbra
