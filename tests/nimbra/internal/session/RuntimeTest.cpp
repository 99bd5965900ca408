// The session state machine, driven through a fake link and a dispatcher that runs jobs only when
// told to, so every callback order and every time-out is exact.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nimbra/internal/session/SessionFakes.h"
#include "support/LogCapture.h"

namespace nimbra {
namespace test {
namespace {

using svc::Runtime;

class RuntimeTest : public ::testing::Test {
public:
    // The delegate is added before init, so the very first connection and state callbacks already
    // reach the journal.
    void SetUp() override {
        Dispatcher::setCurrent(&disp);
        rt.setLink(&link);
        rt.setOSAdapter(&os);
        rt.addDelegate(&del);
    }
    // GoogleTest calls this before the fixture's members are destroyed, so the static dispatcher
    // pointer no longer refers to disp when disp goes away.
    void TearDown() override { Dispatcher::setCurrent(nullptr); }

    void initOnly() {
        rt.init("app", "1.0");
        disp.runReady();
    }
    void linkUp() {
        rt.onAPLinkStateChanged(LinkState::kConnecting, LinkState::kConnected);
        disp.runReady();
    }
    void linkLost() {
        rt.onAPLinkStateChanged(LinkState::kConnected, LinkState::kConnecting);
        disp.runReady();
    }
    void initAndConnect() {
        initOnly();
        linkUp();
    }
    uint64_t login(uint64_t uid = 1001) {
        const uint64_t id = rt.login(uid, &provider, &done);
        disp.runReady();
        return id;
    }
    void answer(uint32_t rescode, const std::string& traceId) {
        TransCommonV3::PCS_APLoginRes res;
        res.rescode = rescode;
        res.traceId = traceId;
        res.extProps["KEY_FN_UID"] = "777";
        rt.onRecv(Runtime::kUriLoginRes, &res);
        disp.runReady();
    }
    void answer(uint32_t rescode) { answer(rescode, link.logins.back().traceId); }
    void forceOut(uint32_t appId, uint32_t code, const char* desc) {
        TransCommonV3::PCS_APForceOut out;
        out.appId = appId;
        out.code = code;
        out.desc = desc;
        rt.onRecv(Runtime::kUriForceOut, &out);
        disp.runReady();
    }
    void loggedIn() {
        initAndConnect();
        login();
        answer(200);
        j.clear();
    }
    // Moves the clocks in 100 ms steps until a further login request goes out; the time it took.
    uint64_t msUntilNextLogin(uint64_t limitMs) {
        const size_t before = link.logins.size();
        for (uint64_t t = 100; t <= limitMs; t += 100) {
            disp.advance(100);
            if (link.logins.size() > before) return t;
        }
        return 0;
    }

    LogCapture logs;
    ManualDispatcher disp;
    FakeLink link;
    FixedOSAdapter os;
    Journal j;
    JournalDelegate del{j, ""};
    JournalCompletion done{j};
    CountingProvider provider;
    // Declared last and so destroyed first, while the link, adapter, delegate and completion it
    // was given still exist.
    Runtime rt;
};

TEST_F(RuntimeTest, LoginWhileConnectingWaitsForTheLinkAndCompletesOnce) {
    initOnly();
    EXPECT_EQ(rt.state(), NIMBRA_CONNECTING);
    EXPECT_EQ(link.starts, 1);
    EXPECT_EQ(link.listener, &rt);
    EXPECT_EQ(link.settings.appName, "app");

    const uint64_t id = login();
    EXPECT_TRUE(link.logins.empty());  // nothing goes out before the link is up
    linkUp();
    ASSERT_EQ(link.logins.size(), 1u);
    const TransCommonV3::PCS_APLogin& req = link.logins[0];
    // The expected id is put together at run time because the instance number and the request id
    // are not fixed: instance 42 and request 7 would give "login_owin_c259_i42_u0_r7".
    EXPECT_EQ(req.traceId, "login_owin_c259_i" + std::to_string(rt.instId()) + "_u0_r" + std::to_string(id));
    EXPECT_EQ(req.appId, 259u);
    EXPECT_EQ(req.sdkVersion, 136000289u);
    EXPECT_EQ(req.ext8, 1);
    EXPECT_EQ(req.pid, "4242");
    EXPECT_FALSE(req.callbackDone);
    EXPECT_EQ(req.ticket, "TICKET-s3cr3t-1");

    answer(200);
    EXPECT_EQ(rt.state(), NIMBRA_LOGGED_IN);
    EXPECT_EQ(rt.uid(), 1001u);
    EXPECT_EQ(rt.fernoId(), 777u);
    EXPECT_EQ(done.lastId, id);
    // The order is part of the contract: a connection callback comes before the state change it
    // causes, and the completion runs before the delegates hear of LOGGED_IN.
    EXPECT_EQ(j, (Journal{"conn CONNECTING", "state UNAVAILABLE->CONNECTING", "conn CONNECTED",
                          "state CONNECTING->LOGGING_IN", "complete Code{200, OK}", "state LOGGING_IN->LOGGED_IN"}));
}

// A host that reads the session from inside its completion must see the user it was told of.
TEST_F(RuntimeTest, TheCompletionOfASuccessfulLoginSeesTheUserAndTheState) {
    struct Reading : Completion {
        Runtime* rt = nullptr;
        uint64_t uid = 0;
        State state = NIMBRA_UNAVAILABLE;
        void onComplete(uint64_t, const Code&) override {
            uid = rt->uid();
            state = rt->state();
        }
    } reading;
    reading.rt = &rt;
    initAndConnect();
    rt.login(1001, &provider, &reading);
    disp.runReady();
    answer(200);
    EXPECT_EQ(reading.uid, 1001u);
    EXPECT_EQ(reading.state, NIMBRA_LOGGED_IN);
}

TEST_F(RuntimeTest, TerminalTypeIsSplitIntoAppKeyAndLowWord) {
    // The 64-bit value carries two fields: the upper 32 bits, 0x00000005, go out as appKey 5 and
    // the lower 32 bits, 0x00000009, as terminalTypeLow 9.
    rt.setInitParams(7, 0x0000000500000009ull, false);
    initAndConnect();
    login();
    ASSERT_EQ(link.logins.size(), 1u);
    EXPECT_EQ(link.logins[0].appKey, 5u);
    EXPECT_EQ(link.logins[0].terminalTypeLow, 9u);
    EXPECT_EQ(link.logins[0].appFaction, 7u);
}

// One row of the refusal table. The name becomes the suffix of the generated test, so it must be
// unique and alphanumeric; text is the message expected after code 400.
struct Refusal {
    const char* name;
    void (*setup)(RuntimeTest*);
    uint64_t uid;
    bool nullProvider;
    const char* text;
};

class RuntimeRefusalTest : public RuntimeTest, public ::testing::WithParamInterface<Refusal> {};

// Static functions fit the plain function pointer in Refusal, and their addresses can be compared,
// which the test uses to recognise the row without init. They can call the fixture's helpers
// because RuntimeTest keeps them public.
struct RefusalSetups {
    static void connected(RuntimeTest* t) { t->initAndConnect(); }
    static void none(RuntimeTest*) {}
    static void logging(RuntimeTest* t) {
        t->initAndConnect();
        t->login();
    }
    static void loggedIn(RuntimeTest* t) { t->loggedIn(); }
};

TEST_P(RuntimeRefusalTest, CompletesOnceAfterLoginReturnedAndSendsNothing) {
    const Refusal& c = GetParam();
    c.setup(this);
    // Two of the setups have already sent a login request, so the check is that the count does not
    // grow, not that it is zero.
    const size_t sentBefore = link.logins.size();
    // A journal and completion of their own keep the refused call apart from the setup's login,
    // which reports to done and j.
    Journal refusedJournal;
    JournalCompletion refused(refusedJournal);
    const uint64_t id = rt.login(c.uid, c.nullProvider ? nullptr : &provider, &refused);
    EXPECT_NE(id, 0u);
    // Not before login has returned, except once deinit has run: the SDK thread may be stopping
    // and would drop a posted completion.
    EXPECT_EQ(refused.calls, c.setup == &RefusalSetups::none ? 1 : 0);
    disp.runReady();
    ASSERT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.lastId, id);
    EXPECT_EQ(refusedJournal.back(), std::string("complete Code{400, ") + c.text + "}");
    EXPECT_EQ(link.logins.size(), sentBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RuntimeRefusalTest,
    ::testing::Values(
        Refusal{"uid0", &RefusalSetups::connected, 0, false, "Bad Request: UID should not be Anonymous"},
        Refusal{"nullProvider", &RefusalSetups::connected, 5, true, "Bad Request: Token provider should not be null"},
        Refusal{"notInitialised", &RefusalSetups::none, 5, false, "Bad Request: SDK not init"},
        Refusal{"alreadyLogging", &RefusalSetups::logging, 5, false, "Bad Request: Already in process of logging"},
        Refusal{"alreadyLoggedIn", &RefusalSetups::loggedIn, 5, false,
                "Bad Request: Already called login, logout first"}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST_F(RuntimeTest, NullCompletionIsReplacedByTheDummy) {
    initAndConnect();
    EXPECT_NE(rt.login(0, &provider, nullptr), 0u);  // refused: runs the completion job
    disp.runReady();
    // The refusal above left the runtime ready for a new login. This one takes the success path,
    // where the completion is called from the answer instead of from a posted refusal.
    rt.login(1001, &provider, nullptr);
    disp.runReady();
    answer(200);
    EXPECT_EQ(rt.state(), NIMBRA_LOGGED_IN);
}

TEST_F(RuntimeTest, FiveRetriesOfAnErrorThenTheSixthEndsTheLogin) {
    initAndConnect();
    const uint64_t id = login();
    // The clock never moves here, so the resends are immediate: one first request plus five
    // retries makes the six counted below, and the sixth 500 adds none.
    for (int i = 0; i < 5; ++i) {
        answer(500);
        EXPECT_EQ(rt.state(), NIMBRA_LOGGING_IN);
    }
    EXPECT_EQ(link.logins.size(), 6u);  // every retry at once, each with a fresh attempt id
    EXPECT_NE(link.logins[5].traceId, link.logins[0].traceId);
    EXPECT_EQ(done.calls, 0);
    answer(500);
    EXPECT_EQ(rt.state(), NIMBRA_ANONYMOUS);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.lastId, id);
    EXPECT_EQ(j.back(), "state LOGGING_IN->ANONYMOUS");
    // The server's code is passed on with an empty text, since answer() sets none. It is the last
    // entry but one because the completion runs before the state change.
    EXPECT_EQ(j[j.size() - 2], "complete Code{500, }");
    EXPECT_EQ(link.logins.size(), 6u);
}

TEST_F(RuntimeTest, ReloginErrorsOfAnEstablishedSessionArePacedNeverGivenUp) {
    loggedIn();
    linkLost();
    linkUp();
    ASSERT_EQ(link.logins.size(), 2u);
    // Tells the server that this login's completion has already run; on a first attempt the flag
    // is false. It also marks the session as established, for which errors are paced and not
    // counted towards giving up.
    EXPECT_TRUE(link.logins[1].callbackDone);
    // A server that answers every re-login with the same error: each resend waits longer,
    // doubling from 1 s up to the 15 s time-out, never at round-trip speed.
    const uint64_t bounds[] = {1000, 2000, 4000, 8000, 15000, 15000, 15000};
    // Two requests exist before the first error and each round adds one, so round i starts with 2
    // + i of them.
    for (size_t i = 0; i < sizeof bounds / sizeof bounds[0]; ++i) {
        const uint64_t bound = bounds[i];
        const std::string where = "bound " + std::to_string(bound);
        answer(500);
        EXPECT_EQ(link.logins.size(), 2 + i) << where;  // nothing at once
        // For a bound of 1000 the search runs to 2300 ms and accepts 750 to 2200; for 15000 it
        // accepts 11250 to 16200. The limit lies 100 ms past the longest accepted wait, so a
        // slightly late resend is reported with its time and not as 0.
        const uint64_t waited = msUntilNextLogin(bound + 1300);
        EXPECT_GE(waited, bound * 3 / 4) << where;
        EXPECT_LE(waited, bound + 1200) << where;  // whole-second timers, polled
    }
    EXPECT_EQ(rt.state(), NIMBRA_LOGGING_IN);
    EXPECT_EQ(done.calls, 1);  // the first login's completion only
}

TEST_F(RuntimeTest, TimeOutsResendEveryFifteenSecondsWithANewToken) {
    initAndConnect();
    login();
    ASSERT_EQ(link.logins.size(), 1u);
    disp.advance(14800);
    EXPECT_EQ(link.logins.size(), 1u);
    // The two steps put the clock at 14.8 s and then 15.1 s, on either side of the 15 s time-out.
    // The ticket ending in 2 shows that the provider was asked again and the old token not reused.
    disp.advance(300);
    ASSERT_EQ(link.logins.size(), 2u);
    EXPECT_EQ(link.logins[1].ticket, "TICKET-s3cr3t-2");
    EXPECT_TRUE(logs.contains("login from user after timeout"));
    // Measured from the 15.1 s mark, not from the resend: if that went out at 15.0 s, the next is
    // due at 30.0 s, which is 14900 ms from here. Hence a lower bound below 15000.
    const uint64_t again = msUntilNextLogin(16000);
    EXPECT_GE(again, 14900u);
    EXPECT_LE(again, 15200u);
    EXPECT_EQ(done.calls, 0);
}

TEST_F(RuntimeTest, AStaleTimeOutOnlyLogs) {
    initAndConnect();
    login();
    answer(500);  // a retry: the first attempt's time-out is stale now
    disp.advance(15100);
    EXPECT_TRUE(logs.contains("state change or loging version not matched state:3"));
}

TEST_F(RuntimeTest, AWallClockStepDoesNotFireTheTimeOutEarly) {
    initAndConnect();
    login();
    disp.stepWallClock(60000);  // the system clock jumps a minute ahead
    // A deadline kept on the wall clock would look long past after the 60 s jump, and these 200 ms
    // would give it the chance to fire.
    disp.advance(200);
    EXPECT_EQ(link.logins.size(), 1u);
    disp.advance(14600);
    EXPECT_EQ(link.logins.size(), 1u);  // 14.8 s on the steady clock
    disp.advance(1300);                 // due within a second of the deadline
    EXPECT_EQ(link.logins.size(), 2u);
}

TEST_F(RuntimeTest, ReAuthAsksTheHostAndTheTimeOutBringsANewToken) {
    initAndConnect();
    login();
    answer(401);
    EXPECT_EQ(j.back(), "reauth");
    EXPECT_EQ(rt.state(), NIMBRA_LOGGING_IN);
    EXPECT_EQ(link.logins.size(), 1u);
    // The reauth callback alone sends nothing. The login stays pending until the time-out resends
    // it, and that is the provider's second call.
    disp.advance(15100);
    ASSERT_EQ(link.logins.size(), 2u);
    EXPECT_EQ(provider.calls, 2);
    EXPECT_EQ(done.calls, 0);
}

class RuntimeOtherApTest : public RuntimeTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RuntimeOtherApTest, ReconnectIsPacedAndTheLoginGoesOnWithoutCompletion) {
    initAndConnect();
    login();
    j.clear();
    answer(GetParam());
    EXPECT_EQ(link.reconnects, 0);  // not at round-trip speed
    disp.advance(1000);
    EXPECT_EQ(link.reconnects, 1);
    // The reconnect is only counted by the fake link, so the test plays the loss and the return
    // itself. The login survives both, with no completion in the journal.
    linkLost();
    linkUp();
    EXPECT_EQ(j, (Journal{"conn DISCONNECTED", "conn CONNECTING", "state LOGGING_IN->CONNECTING", "conn CONNECTED",
                          "state CONNECTING->LOGGING_IN"}));
    ASSERT_EQ(link.logins.size(), 2u);
    // The first reconnect came within 1000 ms. This time 1000 ms is not enough but 2200 ms is,
    // which shows the wait growing although the link came back in between.
    answer(GetParam());  // again: the next reconnect waits about twice as long
    disp.advance(1000);
    EXPECT_EQ(link.reconnects, 1);
    disp.advance(1200);
    EXPECT_EQ(link.reconnects, 2);
    EXPECT_EQ(done.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, RuntimeOtherApTest, ::testing::Values(300u, 406u, 409u));

TEST_F(RuntimeTest, LogoutWhileConnectingEndsThePendingLoginAndSendsNothing) {
    initOnly();
    login();
    // No jobs are run before the journal is checked, so the completion must be called inside
    // logout() itself.
    const uint64_t id = rt.logout();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(j.back(), "complete Code{400, Bad Request: Terminated by logout}");
    EXPECT_EQ(rt.state(), NIMBRA_CONNECTING);
    EXPECT_TRUE(link.uris.empty());
    linkUp();
    // With the pending login gone, the link coming up leads to ANONYMOUS and not to LOGGING_IN.
    EXPECT_EQ(rt.state(), NIMBRA_ANONYMOUS);
    EXPECT_TRUE(link.logins.empty());
    EXPECT_GT(rt.logout(), id);  // a fresh id even with nothing to log out
}

TEST_F(RuntimeTest, LogoutWhileConnectingAfterASessionForgetsTheUser) {
    loggedIn();
    linkLost();
    // The user is kept through a link loss, because the automatic re-login needs it; only the
    // logout that follows clears it.
    ASSERT_EQ(rt.uid(), 1001u);
    rt.logout();
    EXPECT_EQ(rt.uid(), 0u);
    EXPECT_EQ(rt.fernoId(), 0u);
    EXPECT_EQ(done.calls, 1);  // its completion had already run
}

TEST_F(RuntimeTest, LogoutWhileLoggingInSendsTheLogoutAndCompletes) {
    initAndConnect();
    login();
    j.clear();
    rt.logout();
    // The login request is already out, so a logout has to follow it to the server, unlike a
    // logout during CONNECTING, which sends nothing.
    EXPECT_EQ(link.count(Runtime::kUriLogout), 1u);
    EXPECT_EQ(j, (Journal{"complete Code{400, Bad Request: Terminated by logout}", "state LOGGING_IN->ANONYMOUS"}));
    EXPECT_EQ(rt.uid(), 0u);
}

TEST_F(RuntimeTest, DeinitDuringALoginTerminatesItAndClearsTheDelegates) {
    initAndConnect();
    login();
    j.clear();
    // The journal is compared without running any jobs: deinit must deliver these callbacks before
    // it returns, and before it clears the delegates that receive them.
    rt.deinit();
    EXPECT_EQ(j, (Journal{"conn DISCONNECTED", "complete Code{400, Bad Request: Terminated by deinit}",
                          "state LOGGING_IN->UNAVAILABLE"}));
    EXPECT_EQ(rt.delegateCount(), 0u);
    EXPECT_EQ(link.stops, 1);
    EXPECT_EQ(link.listener, nullptr);
    EXPECT_EQ(rt.appName(), "");
    disp.advance(15100);  // the pending time-out finds the runtime down
    EXPECT_TRUE(logs.contains("[ERROR] _cleanupTimeoutLogin | Nimbra not ready!"));
}

TEST_F(RuntimeTest, ForcedLogOutForThisAppKicksOthersAreIgnored) {
    loggedIn();
    // The first message names app 300 while the runtime runs as 259, so it must leave state and
    // journal untouched; the second names 259 and takes effect.
    forceOut(300, 1004, "expired");
    EXPECT_TRUE(logs.contains("SKIPPED, appid mismatch! current: 259, inForceOut: 300"));
    EXPECT_EQ(rt.state(), NIMBRA_LOGGED_IN);
    EXPECT_TRUE(j.empty());
    forceOut(259, 1004, "Token expired");
    EXPECT_EQ(j, (Journal{"kicked Code{1004, Token expired}", "state LOGGED_IN->ANONYMOUS"}));
    EXPECT_EQ(rt.uid(), 0u);
    EXPECT_EQ(rt.fernoId(), 0u);
    EXPECT_EQ(done.calls, 1);
}

TEST_F(RuntimeTest, ForcedLogOutWhileLoggingInIsIgnored) {
    initAndConnect();
    login();
    forceOut(259, 1004, "x");
    EXPECT_TRUE(logs.contains("Not loged in yet!"));
    EXPECT_EQ(rt.state(), NIMBRA_LOGGING_IN);
}

TEST_F(RuntimeTest, ALateSuccessWhileAnonymousIsLoggedOut) {
    initAndConnect();
    login();
    const std::string trace = link.logins.back().traceId;
    rt.logout();
    // Counted after the logout, which has already sent one itself. The late 200 must add another,
    // so that the server does not keep a session the client has given up.
    const size_t logouts = link.count(Runtime::kUriLogout);
    answer(200, trace);
    EXPECT_EQ(rt.state(), NIMBRA_ANONYMOUS);
    EXPECT_EQ(link.count(Runtime::kUriLogout), logouts + 1);
    EXPECT_TRUE(logs.contains("send logout request!"));
}

TEST_F(RuntimeTest, ALateAnswerToAnEarlierLoginDoesNotCompleteTheCurrentOne) {
    initAndConnect();
    login();
    // Saved before the second login, after which link.logins.back() names a different attempt.
    const std::string earlier = link.logins.back().traceId;
    rt.logout();
    JournalCompletion second(j);
    rt.login(1001, &provider, &second);
    disp.runReady();
    answer(200, earlier);
    EXPECT_EQ(rt.state(), NIMBRA_LOGGING_IN);
    EXPECT_EQ(second.calls, 0);
    // An answer to any attempt of this login, the first one included, is taken.
    const std::string first = link.logins.back().traceId;
    // The time-out sends a second attempt, so the answer below carries a trace id that is no
    // longer the newest but still belongs to the same login.
    disp.advance(15100);
    answer(200, first);
    EXPECT_EQ(rt.state(), NIMBRA_LOGGED_IN);
    EXPECT_EQ(second.calls, 1);
}

TEST_F(RuntimeTest, LinkLossWhileLoggedInComesBackWithoutASecondCompletion) {
    loggedIn();
    linkLost();
    EXPECT_EQ(j, (Journal{"conn DISCONNECTED", "conn CONNECTING", "state LOGGED_IN->CONNECTING"}));
    j.clear();
    linkUp();
    ASSERT_EQ(link.logins.size(), 2u);
    // The flag stands for the completion that ran before the link was lost, which is why
    // done.calls stays at 1 after the new success.
    EXPECT_TRUE(link.logins[1].callbackDone);
    answer(200);
    EXPECT_EQ(j, (Journal{"conn CONNECTED", "state CONNECTING->LOGGING_IN", "state LOGGING_IN->LOGGED_IN"}));
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(rt.uid(), 1001u);
}

TEST_F(RuntimeTest, AQueuedLoginRequestAfterLogoutIsDroppedQuietly) {
    initAndConnect();
    // The fixture's login() would run the job at once and leave nothing queued, so rt.login is
    // called directly.
    rt.login(1001, &provider, &done);  // posts the request job
    rt.logout();                       // runs before it
    EXPECT_NO_THROW(disp.runReady());
    EXPECT_TRUE(link.logins.empty());
    EXPECT_TRUE(logs.contains("未正确设置Runtime::m_loginContext"));
}

// Records the change before it throws, so the call still shows in its journal. The exception
// derives from std::exception, which is how "host bug" gets into the log.
class ThrowingDelegate : public JournalDelegate {
public:
    using JournalDelegate::JournalDelegate;
    void onNimbraStateChanged(State from, State to) override {
        JournalDelegate::onNimbraStateChanged(from, to);
        throw std::runtime_error("host bug");
    }
};

// Throws an int, which no handler for std::exception catches. The runtime needs a catch-all as
// well, and with no what() to read it logs "unknown exception".
class ThrowingCompletion : public Completion {
public:
    void onComplete(uint64_t, const Code&) override { throw 42; }
};

TEST_F(RuntimeTest, HostExceptionsAreLoggedAndTheSessionGoesOn) {
    Journal other;
    ThrowingDelegate thrower(other, "thrower");
    rt.addDelegate(&thrower);
    ThrowingCompletion badCompletion;
    initAndConnect();
    // A failing provider costs one attempt, not the login: no request goes out, but the time-out
    // still runs and asks again.
    provider.throwOnCall = true;
    rt.login(1001, &provider, &badCompletion);
    EXPECT_NO_THROW(disp.runReady());
    EXPECT_TRUE(link.logins.empty());
    EXPECT_TRUE(logs.contains("host callback getToken threw: provider failed"));
    provider.throwOnCall = false;
    disp.advance(15100);  // the time-out asks again
    ASSERT_EQ(link.logins.size(), 1u);
    EXPECT_NO_THROW(answer(200));
    EXPECT_EQ(rt.state(), NIMBRA_LOGGED_IN);
    EXPECT_TRUE(logs.contains("host callback onComplete threw: unknown exception"));
    EXPECT_TRUE(logs.contains("threw: host bug"));
    // The other delegate saw every change although its neighbour threw.
    EXPECT_EQ(j.back(), "state LOGGING_IN->LOGGED_IN");
}

TEST_F(RuntimeTest, ADelegateRemovedDuringARoundIsNotCalledLaterInIt) {
    Journal first, second;
    // Two delegates in address order: the lower one removes the higher one.
    JournalDelegate pair[2] = {JournalDelegate(first, "a"), JournalDelegate(second, "b")};
    rt.removeDelegate(&del);
    rt.addDelegate(&pair[0]);
    rt.addDelegate(&pair[1]);
    // The removal happens in the state round, after the connection round has ended. That is why b
    // has the connection entry but not the state change, which a walk over a copied list would
    // still have delivered.
    pair[0].onState = [&](State, State) { rt.removeDelegate(&pair[1]); };
    initOnly();
    EXPECT_EQ(first, (Journal{"a: conn CONNECTING", "a: state UNAVAILABLE->CONNECTING"}));
    EXPECT_EQ(second, (Journal{"b: conn CONNECTING"}));
}

TEST_F(RuntimeTest, ALoginDoesNotReseedTheSharedRandomGenerator) {
    initAndConnect();
    // Seeding twice with 1234 makes the sequence repeat, so the value drawn after the login equals
    // expected only if the login neither seeds nor draws from std::rand.
    std::srand(1234);
    const int expected = std::rand();
    std::srand(1234);
    login();  // enters LOGGING_IN with uid 0: draws a new instance number
    EXPECT_EQ(std::rand(), expected);
    EXPECT_NE(link.logins.size(), 0u);
}

TEST_F(RuntimeTest, NoSecretReachesAnyLogLine) {
    initAndConnect();
    login();
    // A retry, a time-out, a success and a logout follow one another, so that the log lines of
    // these paths are all searched for the token.
    answer(500);
    disp.advance(15100);
    answer(200);
    rt.logout();
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    // "TICKET-s3cr3t-1" has 15 characters. Finding its length shows that the line about the ticket
    // was captured, so the search below is not passing for want of it.
    EXPECT_TRUE(logs.contains("ticketLen:15"));
    for (const auto& line : lines) {
        EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
    }
}

TEST_F(RuntimeTest, ServerTimestampsReachTheDelegates) {
    initAndConnect();
    j.clear();
    rt.onSyncServerTimestamp(99);
    EXPECT_EQ(j, (Journal{"ts 99"}));
}

TEST_F(RuntimeTest, CompressedSessionPreparesTheDecoder) {
    initAndConnect();
    login();
    // Built by hand because answer() does not set m_compressMode and adds KEY_FN_UID. Without that
    // property fernoId() stays 0, and with no runReady() the decoder must be prepared inside
    // onRecv.
    TransCommonV3::PCS_APLoginRes res;
    res.rescode = 200;
    res.m_compressMode = 1;
    rt.onRecv(Runtime::kUriLoginRes, &res);
    EXPECT_EQ(link.lz4Prepared, 1);
    EXPECT_EQ(rt.fernoId(), 0u);
}

TEST_F(RuntimeTest, ANullTalvoProxyGoesBackToTheDummy) {
    // The overrides are empty because only the object's address is compared.
    struct Proxy : svc::TalvoEventProxy {
        void reportStat(uint64_t, const char*, const char*, uint32_t) override {}
        void reportUriStat(uint64_t, const char*, uint64_t, const char*) override {}
        void reportEvent(const char*, const Dictionary&) override {}
    } proxy;
    initOnly();
    svc::TalvoEventProxy* dummy = rt.talvoProxy();
    rt.setTalvoProxy(&proxy);
    EXPECT_EQ(rt.talvoProxy(), &proxy);
    rt.setTalvoProxy(nullptr);
    EXPECT_EQ(rt.talvoProxy(), dummy);
    // Installed once more so that deinit has a host proxy to drop; otherwise the last check would
    // pass on the dummy already in place.
    rt.setTalvoProxy(&proxy);
    rt.deinit();  // the host may free the proxy once deinit has returned
    EXPECT_EQ(rt.talvoProxy(), dummy);
}

}  // namespace
}  // namespace test
}  // namespace nimbra
