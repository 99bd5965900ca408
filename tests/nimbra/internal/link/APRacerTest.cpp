// The racer on its own, with a connection service that refuses chosen endpoints: how many
// attempts a round raises, that refused connects do not count, and the fall-back to the other
// address family.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nimbra/internal/link/APRacer.h"
#include "nimbra/internal/link/ConnectionService.h"
#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"
#include "support/SdkThread.h"

namespace nimbra {
namespace test {
namespace {

using svc::APRacer;

class RefusingConnections : public ConnectionService {
public:
    void start(ConnectionCallback*) override {}
    void stop() override {}
    uint64_t connect(const EndPoint& endpoint) override {
        tried.push_back(endpoint.ip);
        return refused.count(endpoint.ip) != 0 ? 0 : ++m_lastId;
    }
    void close(uint64_t connId) override { closed.push_back(connId); }
    bool send(uint64_t, const char*, uint32_t) override { return true; }

    std::set<std::string> refused;
    std::vector<std::string> tried;
    std::vector<uint64_t> closed;

private:
    uint64_t m_lastId = 0;
};

std::vector<EndPoint> endpoints(int v4, int v6) {
    std::vector<EndPoint> out;
    for (int i = 0; i < v4; ++i) out.push_back(EndPoint{EndPoint::kTypeTcp, "10.0.0." + std::to_string(i + 1), 8000});
    for (int i = 0; i < v6; ++i) out.push_back(EndPoint{EndPoint::kTypeTcp, "fd00::" + std::to_string(i + 1), 8000});
    return out;
}

class APRacerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setConnectionService(&m_service);
        m_racer = std::make_unique<APRacer>(
            APRacer::Hooks{
                [this] { return m_state; }, [] { return false; }, [this] { m_state = LinkState::kConnecting; },
                [this](const char* prefix) { return std::string(prefix) + "-" + std::to_string(++m_tokens); }},
            m_builder, m_settings);
        m_racer->setIpStackProbe([this] { return m_stack; });
        // Always the first endpoint left: the draws go in list order.
        m_racer->setRandomIndex([](size_t) { return size_t{0}; });
    }
    void TearDown() override {
        m_sdk.run([&] { m_racer->reset(); });
        setConnectionService(nullptr);
    }
    size_t attempts(bool ipv6) {
        size_t n = 0;
        for (const auto& entry : m_racer->connectingLinkages())
            n += (entry.second.ip.find(':') != std::string::npos) == ipv6;
        return n;
    }

    RefusingConnections m_service;
    svc::ZuEstablishmentRecordBuilder m_builder;
    svc::SessionSettings m_settings;
    LinkState m_state = LinkState::kConnecting;
    int m_stack = 1;
    uint64_t m_tokens = 0;
    std::unique_ptr<APRacer> m_racer;
    SdkThread m_sdk;  // stopped first: no timed job of the racer runs once it is gone
};

TEST_F(APRacerTest, ARoundRaisesAtMostTheRaiseCountAndRefusedConnectsDoNotCount) {
    struct Case {
        const char* name;
        int v4, v6;
        int stack;
        std::set<std::string> refused;
        size_t wantTried;
        size_t wantV4, wantV6;
    };
    const Case cases[] = {
        {"ten endpoints, four attempts", 10, 0, 1, {}, 4, 4, 0},
        {"two refused, two more drawn", 6, 0, 1, {"10.0.0.1", "10.0.0.2"}, 6, 4, 0},
        {"all refused, every one tried", 3, 0, 1, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 3, 0, 0},
        {"every preferred refused falls back to the other family", 2, 3, 1, {"10.0.0.1", "10.0.0.2"}, 4, 0, 2},
        {"an empty preferred pool falls back to the other family", 0, 3, 1, {}, 2, 0, 2},
        {"both families: two from IPv6, the rest from IPv4", 3, 3, 3, {}, 4, 2, 2},
        {"a refused IPv6 leaves its share to IPv4", 5, 2, 3, {"fd00::1"}, 5, 3, 1},
    };
    for (const Case& c : cases) {
        m_sdk.run([&] { m_racer->reset(); });
        m_service.tried.clear();
        m_service.refused = c.refused;
        m_stack = c.stack;
        m_sdk.run([&] { m_racer->updateEndpoints(endpoints(c.v4, c.v6)); });
        EXPECT_EQ(m_service.tried.size(), c.wantTried) << c.name;
        EXPECT_EQ(attempts(false), c.wantV4) << c.name;
        EXPECT_EQ(attempts(true), c.wantV6) << c.name;
        EXPECT_EQ(m_racer->poolSize(false) + m_racer->poolSize(true),
                  static_cast<size_t>(c.v4 + c.v6) - m_service.tried.size())
            << c.name << ": an endpoint drawn stayed in its pool";
    }
}

TEST_F(APRacerTest, NoRoundWhileAttemptsAreInFlight) {
    m_sdk.run([&] { m_racer->updateEndpoints(endpoints(6, 0)); });
    ASSERT_EQ(m_service.tried.size(), 4u);
    m_sdk.run([&] { m_racer->connectIfNeeded(true, false); });
    EXPECT_EQ(m_service.tried.size(), 4u);
    // The winner takes the race: the others are closed and their endpoints go back.
    const uint64_t winner = m_racer->connectingLinkages().begin()->first;
    Linkage won;
    m_sdk.run([&] { won = m_racer->takeWinner(winner); });
    EXPECT_EQ(won.connId, winner);
    EXPECT_EQ(won.ip, "10.0.0.1");
    EXPECT_EQ(m_service.closed.size(), 3u);
    EXPECT_TRUE(m_racer->connectingLinkages().empty());
    EXPECT_EQ(m_racer->poolSize(false), 5u);
}

// The first round goes to the families the host has a route for: a host whose IPv6 sockets open
// but that has no IPv6 route must not spend attempts on IPv6 APs.
TEST_F(APRacerTest, TheFirstRoundGoesToTheFamiliesTheHostHasARouteFor) {
    struct Case {
        const char* name;
        bool v4Route, v6Route, useIPv6;
        size_t wantV4, wantV6;
    };
    const Case cases[] = {
        {"IPv4 route only: IPv4 attempts only", true, false, false, 3, 0},
        {"IPv6 route only: IPv6 attempts only", false, true, false, 0, 3},
        {"both routes: both families", true, true, false, 2, 2},
        {"both routes and the IPv6 preference: IPv6 first", true, true, true, 0, 3},
        {"the IPv6 preference does not override a missing IPv6 route", true, false, true, 3, 0},
        {"no route beyond loopback: IPv4, as a host without IPv6", false, false, false, 3, 0},
    };
    for (const Case& c : cases) {
        m_sdk.run([&] { m_racer->reset(); });
        m_settings.useIPv6 = c.useIPv6;
        m_racer->setIpStackProbe([&c] { return APRacer::ipStackOf(c.v4Route, c.v6Route); });
        m_sdk.run([&] { m_racer->updateEndpoints(endpoints(3, 3)); });
        EXPECT_EQ(attempts(false), c.wantV4) << c.name;
        EXPECT_EQ(attempts(true), c.wantV6) << c.name;
    }
}

}  // namespace
}  // namespace test
}  // namespace nimbra
