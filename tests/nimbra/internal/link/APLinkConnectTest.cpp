// The AP link's racing, its active linkage, reloads, network notices, sending and stop, driven
// through the service callbacks with a scripted connection service.
#include <thread>

#include "APLinkTestSupport.h"
#include "nimbra/NimbraException.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PCS_APLogout.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

using svc::APLinkImpl;
using svc::SessionSettings;

// One race: the pool sizes handed to the link, what shapes its preference, and how many connects
// of each family the first round must make.
struct RaceCase {
    const char* name;
    int v4, v6;
    // As the cases use it, 1 prefers v4, 2 prefers v6 and 3 is dual stack.
    int stack;  // the local IP stack probe's answer
    bool useIPv6;
    int wantV4, wantV6;
    const char* errorLine;  // expected Error line, or null
};

class APLinkRaceTest : public APLinkFixture, public ::testing::WithParamInterface<RaceCase> {};

// Counts the connects that reached the scripted service by address family, then checks that the
// link holds just as many attempts in flight.
TEST_P(APLinkRaceTest, FirstRoundDrawsFromThePoolsAsTheStackPrefers) {
    const RaceCase& c = GetParam();
    m_stack = c.stack;
    SessionSettings settings;
    settings.useIPv6 = c.useIPv6;
    onSdk([&] { m_link->setSettings(settings); });
    startLink();
    update(endpoints(c.v4, c.v6));
    int v4 = 0, v6 = 0;
    // A colon in the address marks it as IPv6. The conditional yields the counter itself, so the
    // increment lands on the one chosen.
    for (const EndPoint& e : m_service.connects) (e.ip.find(':') != std::string::npos ? v6 : v4)++;
    EXPECT_EQ(v4, c.wantV4);
    EXPECT_EQ(v6, c.wantV6);
    size_t inFlight = 0;
    onSdk([&] { inFlight = m_link->connectingLinkages().size(); });
    EXPECT_EQ(inFlight, static_cast<size_t>(c.wantV4 + c.wantV6));
    if (c.errorLine) {
        const auto lines = m_log.matching(c.errorLine);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::kError);
    }
}

INSTANTIATE_TEST_SUITE_P(Stacks, APLinkRaceTest,
                         ::testing::Values(RaceCase{"TenV4NoV6DualStack", 10, 0, 3, false, 4, 0, nullptr},
                                           RaceCase{"ThreeAndThreeDualStack", 3, 3, 3, false, 2, 2, nullptr},
                                           RaceCase{"PreferV4EmptyV4Pool", 0, 3, 1, false, 0, 2,
                                                    "Prefer IPStack is V4, but has empty v4 ap, call dualstack then"},
                                           RaceCase{"PreferV6EmptyV6Pool", 5, 0, 2, false, 4, 0,
                                                    "Prefer IPStack is V6, but has empty v6 ap, call dualstack then"},
                                           RaceCase{"DualStackWithUseIPv6PrefersV6", 3, 3, 3, true, 0, 3, nullptr},
                                           RaceCase{"V4OnlyHost", 6, 6, 1, false, 4, 0, nullptr}),
                         [](const ::testing::TestParamInfo<RaceCase>& p) { return std::string(p.param.name); });

TEST_F(APLinkFixture, NoConnectionBeforeTheFirstEndpointUpdate) {
    startLink();
    EXPECT_EQ(linkState(), LinkState::kConnecting);
    EXPECT_EQ(m_service.starts, 1);
    EXPECT_EQ(m_lbs.starts, 1);
    EXPECT_TRUE(m_service.connects.empty());
}

// Fault: discovery was started with an adapter of an earlier run, or one made without the
// link's builder or the settings it was given.
TEST_F(APLinkFixture, EachStartHandsDiscoveryANewAdapterMadeFromTheBuilderAndTheSettings) {
    std::vector<std::shared_ptr<LBSAdapter>> made;
    std::vector<svc::ZuEstablishmentRecordBuilder*> builders;
    m_link->setLBSAdapterFactory([&](svc::ZuEstablishmentRecordBuilder* builder, const SessionSettings& settings) {
        builders.push_back(builder);
        made.push_back(svc::makeLBSAdapter(builder, settings));
        return made.back();
    });
    SessionSettings settings;
    settings.testMode = true;
    onSdk([&] { m_link->setSettings(settings); });
    for (int run = 0; run < 2; ++run) {
        startLink();
        ASSERT_EQ(made.size(), static_cast<size_t>(run + 1));
        EXPECT_EQ(m_lbs.adapter, made.back()) << "run " << run;
        EXPECT_EQ(builders.back(), &m_link->recordBuilder()) << "run " << run;
        EXPECT_STREQ(m_lbs.adapter->lbsHost(), svc::LBSAdapterImpl::defaultTestLbsHost()) << "run " << run;
        onSdk([&] { m_link->stop(); });
    }
    EXPECT_NE(made[0], made[1]);
}

// Both endpoints are drawn into one round. The second attempt is made to win, so that passing
// cannot depend on the first one being favoured.
TEST_F(APLinkFixture, TheWinnerIsActiveAndTheLoserIsClosedAndBackInItsPool) {
    startLink();
    update(endpoints(2, 0));
    ASSERT_EQ(m_service.ids.size(), 2u);
    // ids and connects run in parallel: ids[1] is the connection made for connects[1].
    const uint64_t winner = m_service.ids[1];
    const uint64_t loser = m_service.ids[0];
    m_link->onConnected(winner);
    // Callbacks are posted to the SDK thread, so their effect has to settle before it is checked.
    settle();
    Linkage active;
    size_t v4Pool = 0, inFlight = 0;
    // Read in one job on the SDK thread, so that the three values belong to the same moment.
    onSdk([&] {
        active = m_link->activeLinkage();
        v4Pool = m_link->poolSize(false);
        inFlight = m_link->connectingLinkages().size();
    });
    EXPECT_EQ(active.connId, winner);
    EXPECT_EQ(active.ip, m_service.connects[1].ip);
    EXPECT_EQ(m_service.closed, std::vector<uint64_t>{loser});
    // Two endpoints were drawn and the loser came back. The winner stays out of the pool while it
    // is active.
    EXPECT_EQ(v4Pool, 1u);
    EXPECT_EQ(inFlight, 0u);
    // A late connect of the loser changes nothing.
    m_link->onConnected(loser);
    settle();
    // Still two transitions: the late callback neither replaced the winner nor reported a second
    // connect.
    EXPECT_EQ(m_listener.transitions, (std::vector<std::string>{"STOPPED->CONNECTING", "CONNECTING->CONNECTED"}));
}

// A round ends when its last attempt does. Raising one at the first failure would pile new
// attempts on those still running.
TEST_F(APLinkFixture, AFailureWhileAnotherAttemptIsInFlightRaisesNoRound) {
    startLink();
    update(endpoints(2, 0));
    ASSERT_EQ(m_service.connects.size(), 2u);
    m_link->onConnectFailed(m_service.ids[0]);
    settle();
    EXPECT_EQ(m_service.connects.size(), 2u);
    // The last one failing raises the next round (dual stack, from what is left: nothing).
    m_link->onConnectFailed(m_service.ids[1]);
    settle();
    EXPECT_TRUE(m_log.contains("triggerReload: 1"));
}

// An exhausted pool asks for a reload, which runs after a delay of a second. Requests made during
// that delay fold into the one already pending.
TEST_F(APLinkFixture, ReloadsArePacedAndNotRepeatedWhilePending) {
    startLink();
    update(endpoints(1, 0));
    ASSERT_EQ(m_service.ids.size(), 1u);
    m_link->onConnectFailed(m_service.ids[0]);
    settle();
    EXPECT_EQ(m_lbs.reloads, 0) << "the reload waits a second";
    // A second request while the first is pending changes nothing.
    update(endpoints(1, 0));
    ASSERT_EQ(m_service.ids.size(), 2u);
    m_link->onConnectFailed(m_service.ids[1]);
    settle();
    // Just past the one-second delay, so the pending reload is due.
    advance(1100ms);
    EXPECT_EQ(m_lbs.reloads, 1);
    // A second request that had been queued, not dropped, would show up as another reload in this
    // span.
    advance(5s);
    EXPECT_EQ(m_lbs.reloads, 1);
}

// Failed endpoints do not return to the pool, so each round shrinks it: 11 becomes 7 after the
// first draw of four, 3 after the second and 0 after the third.
TEST_F(APLinkFixture, NoReloadWhileThreeOrMoreEndpointsRemain) {
    startLink();
    update(endpoints(11, 0));
    ASSERT_EQ(m_service.ids.size(), 4u);
    // Loops over a copy, because the last failure raises a round whose connects append to ids
    // while the loop may still be using it.
    for (uint64_t id : std::vector<uint64_t>(m_service.ids)) m_link->onConnectFailed(id);
    settle();
    // The second round left three endpoints in the pool: no reload.
    ASSERT_EQ(m_service.ids.size(), 8u);
    advance(1100ms);
    EXPECT_EQ(m_lbs.reloads, 0);
    // The second round's attempts are ids 4 to 7. When all of them have failed, the last three
    // endpoints are drawn.
    for (size_t i = 4; i < 8; ++i) m_link->onConnectFailed(m_service.ids[i]);
    settle();
    // 4 + 4 + 3: each endpoint was tried once.
    EXPECT_EQ(m_service.ids.size(), 11u);
    advance(1100ms);
    // The third draw emptied the pool, which is below the limit of three, so this time a reload
    // follows.
    EXPECT_EQ(m_lbs.reloads, 1);
}

TEST_F(APLinkFixture, LosingTheActiveConnectionRaisesADualStackRoundOnce) {
    startLink();
    update(endpoints(1, 1));
    m_active = m_service.ids[0];
    m_link->onConnected(m_active);
    settle();
    const size_t before = m_service.connects.size();
    m_link->onDisconnected(m_active, DisconnectReason::kPeerClosed);
    m_link->onDisconnected(m_active, DisconnectReason::kPeerClosed);  // a duplicate changes nothing
    settle();
    EXPECT_EQ(m_listener.transitions,
              (std::vector<std::string>{"STOPPED->CONNECTING", "CONNECTING->CONNECTED", "CONNECTED->CONNECTING"}));
    // The active endpoint went back to the pool and the new round took it again.
    ASSERT_GT(m_service.connects.size(), before);
    EXPECT_EQ(m_service.connects.back().ip, m_service.connects[0].ip);
}

// Fault: every lost link raised the next round at once, so an AP that closed each link right
// after the login was reconnected to as fast as the machine could. The wait after each link that
// ended within 30 s, with the jitter drawn at its longest; a link that lived 30 s reconnects at
// once, one that lived 60 s forgets the failures, and a reconnect the link asked for is none.
TEST_F(APLinkFixture, LinksThatEndSoonAreReconnectedWithExponentialBackOff) {
    onSdk([&] { m_link->setRandomIndex([](size_t bound) { return bound - 1; }); });
    connectOne();
    // Loses the active link after it lived `lived`; the seconds until the next round's connect.
    auto lose = [&](std::chrono::seconds lived, DisconnectReason reason = DisconnectReason::kPeerClosed) {
        advance(lived);
        const size_t before = m_service.ids.size();
        if (reason == DisconnectReason::kReconnect) {
            m_link->reconnect();
        } else {
            m_link->onDisconnected(m_active, reason);
        }
        settle();
        int waited = 0;
        for (; m_service.ids.size() == before && waited < 40; ++waited) advance(std::chrono::seconds(1));
        EXPECT_EQ(linkState(), LinkState::kConnecting);
        m_active = m_service.ids.back();
        m_link->onConnected(m_active);
        settle();
        EXPECT_EQ(linkState(), LinkState::kConnected);
        return waited;
    };
    std::vector<int> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(lose(std::chrono::seconds(0)));
    EXPECT_EQ(waits, (std::vector<int>{0, 1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(lose(std::chrono::seconds(30)), 0) << "a link that lived 30 s";
    EXPECT_EQ(lose(std::chrono::seconds(1)), 30) << "30 s are not enough to forget";
    EXPECT_EQ(lose(std::chrono::seconds(0), DisconnectReason::kReconnect), 0) << "a reconnect the link asked for";
    EXPECT_EQ(lose(std::chrono::seconds(60)), 0) << "a link that lived 60 s";
    EXPECT_EQ(lose(std::chrono::seconds(0)), 0) << "the failures were forgotten";
    EXPECT_EQ(lose(std::chrono::seconds(0)), 1);
}

// The jitter: each wait lies between half its length and its length.
TEST_F(APLinkFixture, TheBackOffJitterStaysWithinHalfToAllOfTheWait) {
    struct Case {
        uint32_t failures;
        int shortest;
        int longest;
    };
    const std::vector<Case> cases = {{0, 0, 0}, {1, 0, 0},  {2, 1, 1},   {3, 1, 2},
                                     {4, 2, 4}, {6, 8, 16}, {7, 15, 30}, {40, 15, 30}};
    for (const Case& c : cases) {
        for (size_t draw : {size_t(0), size_t(1000)}) {
            svc::APRacer racer(svc::APRacer::Hooks{}, m_link->recordBuilder(), SessionSettings());
            racer.setRandomIndex([draw](size_t bound) { return std::min(draw, bound - 1); });
            EXPECT_EQ(racer.backoffSeconds(c.failures), draw == 0 ? c.shortest : c.longest)
                << c.failures << " failures";
        }
    }
}

TEST_F(APLinkFixture, TheSecondNetworkUpNoticeReconnects) {
    connectOne();
    onSdk([&] { m_link->notifyNetworkStateChanged(0, NETWORK_WIFI); });
    settle();
    EXPECT_TRUE(m_service.closed.empty());
    EXPECT_EQ(linkState(), LinkState::kConnected);
    onSdk([&] { m_link->notifyNetworkStateChanged(NETWORK_WIFI, NETWORK_ETHERNET); });
    settle();
    EXPECT_EQ(m_service.closed, std::vector<uint64_t>{m_active});
    EXPECT_EQ(linkState(), LinkState::kConnecting);
}

// With no endpoints delivered the link stays in CONNECTING. The packet is dropped, not kept for
// later, and the warning names the state.
TEST_F(APLinkFixture, SendOutsideConnectedIsDroppedWithItsLine) {
    startLink();
    onSdk([&] { m_link->send(TransCommonV3::PCS_APLogout::kUri, TransCommonV3::PCS_APLogout()); });
    EXPECT_TRUE(m_service.sent.empty());
    const auto lines = m_log.matching("SKIPPED, Bad state: CONNECTING");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::kWarning);
}

// The caller logs a raw packet that was not queued, so the link must say so.
TEST_F(APLinkFixture, SendRawTellsWhetherTheBytesWereQueued) {
    const std::string packet = packetOf(TransCommonV3::PCS_APLogout::kUri, TransCommonV3::PCS_APLogout());
    const auto sendRaw = [&] {
        // Starts as true, so that a false result must have come from the link.
        bool queued = true;
        onSdk([&] { queued = m_link->sendRaw(packet.data(), static_cast<uint32_t>(packet.size()), 1, "t"); });
        return queued;
    };
    // Three outcomes in turn: false while stopped, true once connected, and false again when the
    // connection itself refuses.
    EXPECT_FALSE(sendRaw()) << "not started";
    EXPECT_TRUE(m_service.sent.empty());
    connectOne();
    EXPECT_TRUE(sendRaw()) << "connected";
    onSdk([&] { m_service.refuseSend = true; });
    EXPECT_FALSE(sendRaw()) << "refused by the connection";
    EXPECT_FALSE(m_log.contains("send fail")) << "the caller logs it, with its callee";
}

TEST_F(APLinkFixture, SendFramesThePacketWithResCode200) {
    connectOne();
    TransCommonV3::PCS_APLogout logout;
    // A field that is set makes the comparison below cover the body as well as the header.
    logout.appId = 259;
    onSdk([&] { m_link->send(TransCommonV3::PCS_APLogout::kUri, logout); });
    const auto sent = m_service.sentWith(TransCommonV3::PCS_APLogout::kUri);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].connId, m_active);
    // The whole packet is compared, so a wrong header, length or body would fail here even though
    // the uri matched.
    EXPECT_EQ(sent[0].packet, packetOf(TransCommonV3::PCS_APLogout::kUri, logout));
}

// Fault: a packet whose builder failed was passed on (here: a field over 64 KiB).
TEST_F(APLinkFixture, APacketThatCannotBeBuiltIsNotSent) {
    connectOne();
    // Connecting may itself have sent something, so the check is against this count and not
    // against zero.
    const size_t before = m_service.sent.size();
    protocol::service::PAPRouterAck ack;
    // 70000 bytes do not fit a 16-bit length, whose largest value is 65535.
    ack.context.assign(70000, 'x');
    onSdk([&] { m_link->send(protocol::service::PAPRouterAck::kUri, ack); });
    EXPECT_EQ(m_service.sent.size(), before);
    const auto lines = m_log.matching("marshall is fail,uri:" + std::to_string(protocol::service::PAPRouterAck::kUri));
    ASSERT_EQ(lines.size(), 1u);
    // A packet that cannot be built is an error. One that the transport refuses, in the next test,
    // is a warning.
    EXPECT_EQ(lines[0].level, log::kError);
}

// Fault: a send the transport refused vanished without a line.
TEST_F(APLinkFixture, ARefusedSendIsLoggedWithItsUri) {
    connectOne();
    m_service.refuseSend = true;
    onSdk([&] { m_link->send(TransCommonV3::PCS_APLogout::kUri, TransCommonV3::PCS_APLogout()); });
    const auto lines = m_log.matching("send fail, uri:" + std::to_string(TransCommonV3::PCS_APLogout::kUri));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::kWarning);
}

// Fault: stop left the active linkage behind, so a later start never raised a round.
TEST_F(APLinkFixture, AStartAfterStopRaisesARoundAgain) {
    connectOne();
    onSdk([&] { m_link->stop(); });
    EXPECT_EQ(linkState(), LinkState::kStopped);
    EXPECT_EQ(m_service.stops, 1);
    EXPECT_EQ(m_lbs.stops, 1);
    const size_t before = m_service.connects.size();
    startLink();
    update(endpoints(1, 0));
    EXPECT_EQ(m_service.connects.size(), before + 1);
}

// Fault: a reload scheduled before stop reached the stopped LBS service.
TEST_F(APLinkFixture, AReloadDueAfterStopNeverReachesTheLBSService) {
    startLink();
    update(endpoints(1, 0));
    m_link->onConnectFailed(m_service.ids[0]);
    settle();
    onSdk([&] { m_link->stop(); });
    advance(1100ms);
    EXPECT_EQ(m_lbs.reloads, 0);
    // Stop has to clear the pending mark too. If it stayed set, requests in the next run would be
    // taken for repeats and dropped.
    bool pending = true;
    onSdk([&] { pending = m_link->reloadPending(); });
    EXPECT_FALSE(pending);
}

// Fault: stop kept the last network status, so the first notice of the next run reconnected.
TEST_F(APLinkFixture, TheFirstNetworkNoticeAfterARestartOnlyRecords) {
    connectOne();
    onSdk([&] { m_link->notifyNetworkStateChanged(0, NETWORK_WIFI); });
    onSdk([&] { m_link->stop(); });
    m_service.closed.clear();
    connectOne("10.0.0.9");
    onSdk([&] { m_link->notifyNetworkStateChanged(0, NETWORK_WIFI); });
    settle();
    EXPECT_TRUE(m_service.closed.empty());
    EXPECT_EQ(linkState(), LinkState::kConnected);
}

// Fault: a round whose every connect returned 0 left nothing that would raise another.
TEST_F(APLinkFixture, ARoundOfRefusedConnectsTriesEveryEndpointAndReloads) {
    m_service.refuseConnect = true;
    startLink();
    update(endpoints(6, 0));
    EXPECT_EQ(m_service.connects.size(), 6u) << "every endpoint is tried while none is in flight";
    advance(1100ms);
    // With the pool used up, the usual delayed reload is what leads to more attempts.
    EXPECT_EQ(m_lbs.reloads, 1);
}

// Fault: in AP test mode one refused attempt left the link in CONNECTING for good.
TEST_F(APLinkFixture, InApTestModeARefusedAttemptIsRetriedEverySecond) {
    SessionSettings settings;
    settings.isApDEBUG = true;
    onSdk([&] { m_link->setSettings(settings); });
    startLink();
    update(endpoints(1, 0));
    ASSERT_EQ(m_service.connects.size(), 1u);
    m_link->onConnectFailed(m_service.ids[0]);
    settle();
    // No immediate retry: without the wait, a refusing endpoint would be hit in a tight loop.
    EXPECT_EQ(m_service.connects.size(), 1u);
    advance(1100ms);
    ASSERT_EQ(m_service.connects.size(), 2u);
    // The failed endpoint is used again here, where outside this mode it would have left the pool.
    EXPECT_EQ(m_service.connects[1].ip, m_service.connects[0].ip);
    EXPECT_EQ(m_lbs.reloads, 0);
    EXPECT_TRUE(m_log.contains("isApDEBUG=1, request lbs needless!"));
    // Paced: a second of test time per attempt.
    for (int i = 0; i < 5; ++i) {
        // The newest attempt is the one in flight, so it is the one to fail.
        m_link->onConnectFailed(m_service.ids.back());
        settle();
        advance(1100ms);
    }
    // The two attempts above and one for each of the five turns.
    EXPECT_EQ(m_service.connects.size(), 7u);
}

// Fault: the service callbacks checked the SDK thread and threw on their own threads.
TEST_F(APLinkFixture, ServiceCallbacksFromOtherThreadsArePosted) {
    startLink();
    std::thread discovery([&] { m_link->onUpdateEndPoints(endpoints(1, 0), {}, ""); });
    discovery.join();
    settle();
    ASSERT_EQ(m_service.ids.size(), 1u);
    std::thread service([&] {
        m_link->onConnected(m_service.ids[0]);
        m_link->onRecv(m_service.ids[0], "x", 1);
        m_link->onDisconnected(m_service.ids[0], DisconnectReason::kPeerClosed);
        m_link->onConnectFailed(77);
    });
    service.join();
    settle();
    EXPECT_EQ(m_listener.transitions,
              (std::vector<std::string>{"STOPPED->CONNECTING", "CONNECTING->CONNECTED", "CONNECTED->CONNECTING"}));
}

// The test's own thread is not the SDK thread. Operations report that by throwing, whereas the
// service callbacks accept it and post.
TEST_F(APLinkFixture, OperationsOffTheSdkThreadThrow) {
    EXPECT_THROW(m_link->start(), NimbraException);
    EXPECT_THROW(m_link->state(), NimbraException);
    EXPECT_THROW(m_link->send(1, TransCommonV3::PCS_APLogout()), NimbraException);
}

// Entering the logging-in state writes the begin line and reaching the logged-in state writes the
// end line.
TEST_F(APLinkFixture, SessionStatesMarkTheLoginPhase) {
    onSdk([&] { m_link->onNimbraStateChanged(NIMBRA_ANONYMOUS, NIMBRA_LOGGING_IN); });
    onSdk([&] { m_link->onNimbraStateChanged(NIMBRA_LOGGING_IN, NIMBRA_LOGGED_IN); });
    EXPECT_TRUE(m_log.contains("beginLogining"));
    EXPECT_TRUE(m_log.contains("endLogining"));
    EXPECT_TRUE(m_log.contains("svc_aplink-onNimbraStateChanged("));
}

}  // namespace
}  // namespace test
}  // namespace nimbra
