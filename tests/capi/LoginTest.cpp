// Logins through the flat C interface: a token that is not ready, and the release of a login,
// exactly once and last, for every way a login ends.
#include <functional>
#include <string>
#include <vector>

#include "CLayer.h"

namespace nimbra {
namespace capi_test {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

TEST_F(CLayer, ATokenNotReadyIsAskedAgainAtTheNextTimeOutAndTheLoginThenCompletesOnce) {
    startFleet();
    ASSERT_TRUE(initAndLink());
    Journal& l = m_login;
    l.tokensRefused = 1;
    ASSERT_EQ(login(l), NIMBRA_OK);
    ASSERT_TRUE(l.waitFor("token"));
    ASSERT_TRUE(test::waitUntil([&] { return m_log.contains("no token now, get_token returned 1"); }));
    EXPECT_EQ(nimbra_state(), NIMBRA_STATE_LOGGING_IN);

    test::advanceClock(15s);
    ASSERT_TRUE(l.waitFor("complete 200"));
    EXPECT_TRUE(waitState(NIMBRA_STATE_LOGGED_IN));
    EXPECT_EQ(l.events(), (Events{"token", "token", "complete 200"}));
    // The refused token sent nothing: the one request is the second token's.
    EXPECT_EQ(m_fleet->count("login"), 1u);
}

// Each case runs a session of its own and ends the login one way, which must release it; the
// session is then ended in any case, so that a second release would show.
struct LoginEnd {
    const char* name;
    std::function<void()> run;
    Events expected;
};

TEST_F(CLayer, ReleaseRunsExactlyOnceAndLastForEveryWayALoginEnds) {
    Journal& l = m_login;
    auto loggedIn = [&] {
        ASSERT_TRUE(initAndLink());
        ASSERT_EQ(login(l), NIMBRA_OK);
        ASSERT_TRUE(l.waitFor("complete 200"));
    };
    auto pending = [&] {
        ASSERT_TRUE(initAndLink());
        l.tokensRefused = 1000;
        ASSERT_EQ(login(l), NIMBRA_OK);
        ASSERT_TRUE(l.waitFor("token"));
    };
    auto logout = [] {
        uint64_t id = 0;
        ASSERT_EQ(nimbra_logout(&id), NIMBRA_OK);
        EXPECT_NE(id, 0u);
    };
    // The AP stops; its fixed address is tried again once a test-clock second.
    auto linkLost = [&] {
        m_fleet->stopAp(0);
        ASSERT_TRUE(waitState(NIMBRA_STATE_CONNECTING));
    };
    auto linkBack = [&] {
        ASSERT_TRUE(m_fleet->restartAp(0));
        for (int s = 0; s < 30 && nimbra_state() != NIMBRA_STATE_LOGGED_IN; ++s) {
            test::advanceClock(1s);
            waitState(NIMBRA_STATE_LOGGED_IN, 1000ms);
        }
        ASSERT_EQ(nimbra_state(), NIMBRA_STATE_LOGGED_IN);
    };
    const Events failed = {"token", "complete 400", "release"};
    const Events completed = {"token", "complete 200", "release"};
    const std::vector<LoginEnd> cases = {
        {"refused at once (uid 0)",
         [&] {
             ASSERT_TRUE(initAndLink());
             ASSERT_EQ(login(l, 0), NIMBRA_OK);
             ASSERT_TRUE(l.waitFor("release"));
         },
         {"complete 400", "release"}},
        {"refused before init",
         [&] { EXPECT_EQ(login(l), NIMBRA_E_NOT_INITIALIZED) << "no on_complete, release already run"; },
         {"release"}},
        {"pending, then logout",
         [&] {
             pending();
             logout();
         },
         failed},
        {"pending, then deinit",
         [&] {
             pending();
             deinitAll();
         },
         failed},
        {"completed, then logout",
         [&] {
             loggedIn();
             logout();
         },
         completed},
        {"completed, then kicked",
         [&] {
             loggedIn();
             m_fleet->forceOut(0);
             ASSERT_TRUE(l.waitFor("release"));
         },
         completed},
        {"completed, then deinit",
         [&] {
             loggedIn();
             deinitAll();
         },
         completed},
        {"completed, then logout while the link is down",
         [&] {
             loggedIn();
             linkLost();
             logout();
         },
         completed},
        {"completed, a link loss and back, then deinit",
         [&] {
             loggedIn();
             linkLost();
             linkBack();
             EXPECT_EQ(l.count("release"), 0u) << "the login survives a link loss";
             deinitAll();
         },
         {"token", "complete 200", "token", "release"}},
    };
    for (const LoginEnd& c : cases) {
        l.clear();
        l.tokensRefused = 0;
        startFleet();
        c.run();
        EXPECT_TRUE(l.waitFor("release")) << c.name << ": not released by its own end";
        deinitAll();
        EXPECT_EQ(l.events(), c.expected) << c.name;
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace capi_test
}  // namespace nimbra
