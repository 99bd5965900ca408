// Stopping one AP of the fleet and bringing it back on its port: its connections end and its
// port refuses connects while it is down, the other AP is left alone, and only a stopped AP can
// be restarted.
#include <gtest/gtest.h>

#include "fleet/Fleet.h"
#include "support/NetTestSupport.h"

namespace nimbra {
namespace {

using platform::Family;

TEST(FleetApRestart, AStoppedApRefusesUntilItListensOnItsPortAgainAndTheOtherApGoesOn) {
    fleet::FleetConfig config;
    config.ap.resize(2);
    for (fleet::ApConfig& ap : config.ap) ap.keyExchange = fleet::KeyExchange::Never;
    fleet::Fleet f(config);
    ASSERT_TRUE(f.start());
    const uint16_t stopped = f.apPorts().at(0);
    test::LoopbackPeer toStopped, toOther;
    ASSERT_TRUE(toStopped.connect(Family::V4, stopped));
    ASSERT_TRUE(toOther.connect(Family::V4, f.apPorts().at(1)));
    ASSERT_TRUE(f.waitEvent("accept").has_value());
    ASSERT_TRUE(f.waitEvent("accept").has_value());

    EXPECT_FALSE(f.restartAp(0)) << "a running AP has nothing to restart";
    f.stopAp(0);
    EXPECT_TRUE(toStopped.waitClosed());
    const auto closed = f.waitEvent([](const fleet::FleetEvent& e) { return e.event == "close"; });
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->server, 0);
    EXPECT_EQ(closed->text, "ap stopped");
    test::LoopbackPeer refused;
    EXPECT_FALSE(refused.connect(Family::V4, stopped));

    // The other AP still serves its connection: its key exchange goes out on command.
    f.sendKeyExchange(1);
    std::string bytes;
    EXPECT_TRUE(toOther.recvExact(4, &bytes));

    ASSERT_TRUE(f.restartAp(0));
    EXPECT_EQ(f.apPorts().at(0), stopped);
    test::LoopbackPeer again;
    ASSERT_TRUE(again.connect(Family::V4, stopped));
    const auto accepted = f.waitEvent("accept");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->server, 0);
    EXPECT_FALSE(f.restartAp(0));
    f.stop();
    EXPECT_FALSE(f.restartAp(0)) << "a stopped fleet restarts nothing";
}

}  // namespace
}  // namespace nimbra
