// The fleet's AP role against the project's connection service: the key exchange, the login
// script, pings, logouts, force-outs, pushes by uid with their CRC, and the ends of a connection
// (FIN, RST, silence).
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "FleetApFixture.h"
#include "common/Unpack.h"
#include "fleet/PushBuilder.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
using nimbra::fleet::ApConfig;
using nimbra::fleet::FleetEvent;
using nimbra::fleet::KeyExchange;
using nimbra::fleet::Misbehaviour;
using nimbra::fleet::Push;
using nimbra::test::Packet;
using nimbra::test::waitUntil;
namespace svc = nimbra::protocol::service;

namespace {

template <typename M> M decodeAs(const Packet& p) {
    M m;
    TransCommonV3::Unpack up(p.body.data(), p.body.size());
    m.unmarshal(up);
    EXPECT_EQ(up.error(), 0);
    return m;
}

// Builds a complete ping frame whose context is the raw memory of sendTs. The fleet has to hand
// these bytes back unchanged in its pong, which is how the ping test recognises its own context.
std::string ping(uint32_t sendTs) {
    TransCommonV3::APPingContext ctx;
    ctx.sendTs = sendTs;
    TransCommonV3::PCS_APPing m;
    // Copies four bytes in the machine's own order, so on a little-endian machine 0xA1B2C3D4
    // becomes D4 C3 B2 A1. The explicit length is needed because the value may contain zero bytes,
    // as ping(5) does.
    m.context = std::string(reinterpret_cast<const char*>(&ctx.sendTs), 4);
    m.sdkVersion = 136000289;
    return nimbra::fleet::packetOf(TransCommonV3::PCS_APPing::kUri, m);
}

class FleetAp : public nimbra::test::FleetApFixture {
protected:
    // Gives a late packet or event the chance to show up.
    void settle() { std::this_thread::sleep_for(nimbra::test::scaled(300ms)); }
};

struct KeyCase {
    const char* name;
    KeyExchange mode;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class FleetApKeyExchange : public FleetAp, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(FleetApKeyExchange, ConnectedOnlyOnceTheAnswerIsSent) {
    ApConfig ap;
    ap.keyExchange = GetParam().mode;
    // Late, but within the 10 s a connect waits for its key exchange.
    ap.keyExchangeDelayMs = 5000;
    startFleet(ap);
    connect(GetParam().mode == KeyExchange::OnAccept);
    ASSERT_TRUE(fleet->waitEvent("accept"));
    if (GetParam().mode != KeyExchange::OnAccept) {
        settle();
        EXPECT_EQ(client.connected(), 0u) << "connected before the key exchange";
        if (GetParam().mode == KeyExchange::Late)
            nimbra::test::advanceClock(6s);
        else
            fleet->sendKeyExchange(0);
        ASSERT_TRUE(waitUntil([&] { return client.connected() == 1; }));
    }
    EXPECT_TRUE(fleet->waitEvent("keyexchange"));
    settle();
    EXPECT_EQ(fleet->count("keyexchange"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FleetApKeyExchange,
                         ::testing::Values(KeyCase{"OnAccept", KeyExchange::OnAccept},
                                           KeyCase{"Late", KeyExchange::Late}, KeyCase{"Never", KeyExchange::Never}),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST_F(FleetAp, LoginsFollowTheScriptAndTheLastCodeRepeats) {
    ApConfig ap;
    ap.loginScript = {401, 500, 200};
    ap.compressMode = 1;
    ap.fernoId = "987654321";
    startFleet(ap);
    connect();
    // The script has three codes and the test logs in four times, so the last 200 is the repeat of
    // the script's final entry.
    const std::vector<uint32_t> expected = {401, 500, 200, 200};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(login(77, "login-" + std::to_string(i)), expected[i]) << "login " << i;
    // Takes one snapshot of the login answers. login() has already returned four times, so the
    // answers must be there without further waiting.
    const std::vector<Packet> answers = [&] {
        std::vector<Packet> v;
        for (const Packet& p : packets())
            if (p.uri == TransCommonV3::PCS_APLoginRes::kUri) v.push_back(p);
        return v;
    }();
    ASSERT_EQ(answers.size(), 4u);
    TransCommonV3::PCS_APLoginRes last;
    TransCommonV3::Unpack up(answers.back().body.data(), answers.back().body.size());
    last.unmarshal(up);
    EXPECT_EQ(last.m_compressMode, 1);
    // The configured fernoId travels in the extended props under this key.
    EXPECT_EQ(last.extProps["KEY_FN_UID"], "987654321");
    EXPECT_EQ(last.m_uClientIp, nimbra::platform::ipv4FromText("127.0.0.1"));
    // The client's port is picked by the system and differs between runs, so the test can just
    // require that the field was filled in.
    EXPECT_NE(last.m_uClientPort, 0);
    // Although four logins have happened by now, the wait delivers the oldest one, so the values
    // below are those of the first: code 401 and context "login-0".
    auto first = fleet->waitEvent("login");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, 401);
    EXPECT_EQ(first->uid, 77u);
    EXPECT_EQ(first->text, "login-0");
}

TEST_F(FleetAp, PingsGetPongsWithTheirContextUntilTheyAreStopped) {
    ApConfig ap;
    ap.serverTs = 1700000123;
    startFleet(ap);
    connect();
    send(ping(0xA1B2C3D4));
    auto pong = next(TransCommonV3::PCS_APPong::kUri);
    ASSERT_TRUE(pong);
    TransCommonV3::PCS_APPong p;
    TransCommonV3::Unpack up(pong->body.data(), pong->body.size());
    p.unmarshal(up);
    EXPECT_EQ(p.serverTs, 1700000123u);
    // The four context bytes of the ping in little-endian order. The length is passed so that the
    // comparison does not depend on a terminating zero.
    EXPECT_EQ(p.context, std::string("\xD4\xC3\xB2\xA1", 4));

    fleet->misbehave(0, Misbehaviour::StopPings);
    // The command has to be in force before the next ping goes out, or that ping might still be
    // answered.
    ASSERT_TRUE(fleet->waitEvent("misbehave"));
    send(ping(5));
    // A ping is still read and recorded after answers are turned off. Seeing it here means that
    // the missing pong checked next cannot be a ping still on its way.
    ASSERT_TRUE(fleet->waitEvent([](const FleetEvent& e) { return e.event == "ping" && e.code == 0; }));
    EXPECT_FALSE(next(TransCommonV3::PCS_APPong::kUri, 300ms)) << "answered a ping after being told to stop";
    // The misbehaviour works by changing the AP's configuration, so it remains visible there
    // afterwards.
    EXPECT_FALSE(fleet->apConfig(0).answerPings);
}

// A body the reader cannot read is reported with the reader's own text, not as unreadable.
TEST_F(FleetAp, AShortBodyIsReportedMalformedWithTheReadersText) {
    startFleet();
    connect();
    // The versioned header announces 64 body bytes; none follow.
    send(nimbra::test::frame(TransCommonV3::PCS_APPing::kUri, std::string("\x40\x00\x00\x00", 4)));
    auto bad = fleet->waitEvent("malformed");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->uri, TransCommonV3::PCS_APPing::kUri);
    EXPECT_EQ(bad->text, "VS: not enough data");
}

TEST_F(FleetAp, LogoutIsAnsweredAndRecordedAndForceOutGoesOutOnCommand) {
    startFleet();
    connect();
    ASSERT_EQ(login(5, "l"), 200u);
    TransCommonV3::PCS_APLogout logout;
    logout.appId = 259;
    send(nimbra::fleet::packetOf(TransCommonV3::PCS_APLogout::kUri, logout));
    auto res = next(TransCommonV3::PCS_APLogoutRes::kUri);
    ASSERT_TRUE(res);
    TransCommonV3::PCS_APLogoutRes r;
    TransCommonV3::Unpack up(res->body.data(), res->body.size());
    r.unmarshal(up);
    EXPECT_EQ(r.m_uAppID, 259u);
    auto ev = fleet->waitEvent("logout");
    ASSERT_TRUE(ev);
    // For a logout the event's code is the app id from the request.
    EXPECT_EQ(ev->code, 259);

    fleet->forceOut(0, 0, 31, "other device");
    auto kick = next(TransCommonV3::PCS_APForceOut::kUri);
    ASSERT_TRUE(kick);
    TransCommonV3::PCS_APForceOut f;
    TransCommonV3::Unpack fu(kick->body.data(), kick->body.size());
    f.unmarshal(fu);
    // 259 is not among the arguments of forceOut, so the fleet must fill in the app id itself.
    EXPECT_EQ(f.appId, 259u);
    EXPECT_EQ(f.code, 31u);
    EXPECT_EQ(f.desc, "other device");
}

// Pushes the same body twice, the second time with a spoiled CRC. The body, the uid from the login
// and the running sequence must be right in both; just the CRC prop may differ.
TEST_F(FleetAp, PushByUidCarriesTheLoginUidASequenceAndTheBodysCrc) {
    startFleet();
    connect();
    ASSERT_EQ(login(4242, "l"), 200u);
    Push push;
    push.body = "hello fleet";
    fleet->push(0, push);
    push.wrongCrc = true;
    fleet->push(0, push);
    const uint32_t crc = nimbra::fleet::crc32Of("hello fleet");
    for (int i = 0; i < 2; ++i) {
        auto p = next(svc::PDLServiceMsgByUid2::kUri);
        ASSERT_TRUE(p) << i;
        const auto m = decodeAs<svc::PDLServiceMsgByUid2>(*p);
        EXPECT_EQ(m.msg, "hello fleet");
        EXPECT_EQ(m.uid64, 4242u);
        // The sequence starts at 1 and goes on through the push with the wrong CRC, so the two
        // packets carry 1 and 2.
        EXPECT_EQ(m.seq, static_cast<uint64_t>(i + 1));
        const std::string carried = m.props.at(svc::PDLServiceMsgByUid2::kPropCrc);
        if (i == 0)
            EXPECT_EQ(carried, std::to_string(crc));
        else
            EXPECT_NE(carried, std::to_string(crc)) << "a wrong CRC was asked for";
    }
    auto ev = fleet->waitEvent("push");
    ASSERT_TRUE(ev);
    // This is the event of the first push, whose hash is the true CRC of the body.
    EXPECT_EQ(ev->hash, crc);
    EXPECT_EQ(ev->uid, 4242u);
}

struct EndCase {
    const char* name;
    Misbehaviour what;
    // The text the fleet gives in its "close" event for this way of ending.
    const char* reason;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class FleetApEnds : public FleetAp, public ::testing::WithParamInterface<EndCase> {};

// Queues a push and ends the connection straight after it, then checks the end from both sides:
// one disconnect at the client and a "close" event with the matching reason at the fleet.
TEST_P(FleetApEnds, TheClientSeesTheConnectionEndOnce) {
    startFleet();
    connect();
    Push push;
    push.body = "last words";
    fleet->push(0, push);
    fleet->misbehave(0, GetParam().what);
    ASSERT_TRUE(waitUntil([&] { return client.disconnected() == 1; }));
    // Checked for a FIN alone, because a reset may throw away data that is still in transit. No
    // waiting time is needed: the push precedes the FIN in the stream, so it has been received
    // once the disconnect is seen.
    if (GetParam().what == Misbehaviour::Close) {
        EXPECT_TRUE(next(svc::PDLServiceMsgByUid2::kUri, 0ms)) << "what was queued before the FIN must arrive";
    }
    auto closed = fleet->waitEvent("close");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->text, GetParam().reason);
    // Leaves time for a second disconnect report, which the count after it would reveal.
    settle();
    EXPECT_EQ(client.disconnected(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FleetApEnds,
                         ::testing::Values(EndCase{"Fin", Misbehaviour::Close, "fin"},
                                           EndCase{"Reset", Misbehaviour::Reset, "reset"}),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

TEST_F(FleetAp, SilenceStopsReadingAndWritingButKeepsTheConnection) {
    startFleet();
    connect();
    fleet->misbehave(0, Misbehaviour::Silence);
    // Until the silence is in force the AP could still read the ping or write the push, and the
    // checks below would fail by chance.
    ASSERT_TRUE(fleet->waitEvent("misbehave"));
    send(ping(1));
    fleet->push(0, Push());
    // The checks that follow are about things that must not happen, so there is nothing to wait
    // for but time.
    settle();
    EXPECT_EQ(fleet->count("ping"), 0u) << "a silent AP read the ping";
    EXPECT_TRUE(packets().empty()) << "a silent AP wrote";
    EXPECT_EQ(client.disconnected(), 0u);
    EXPECT_EQ(fleet->count("close"), 0u);
}

}  // namespace
