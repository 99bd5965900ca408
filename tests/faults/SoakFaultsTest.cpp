// The whole library, through the exported API, in a mixed soak: the fleet's AP pushes while its
// connections are closed in order, reset, silenced past the transfer time-out and garbled, at
// random (seeded, and the seed printed, so a failing run can be replayed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PushLedger.h"

namespace nimbra {
namespace faults {
namespace {

using fleet::Misbehaviour;
using fleet::PushKind;
using Steady = std::chrono::steady_clock;

// Set to a printed seed to replay that run.
constexpr uint32_t kReplaySeed = 0;

struct ConnRecord {
    std::vector<uint64_t> pushed;  // ids, in the order the fleet queued them
    bool finAsked = false;
    bool garbled = false;
    std::string closed;  // the fleet's close reason; empty while open
};

std::map<uint64_t, ConnRecord> recordsOf(const std::vector<fleet::FleetEvent>& events) {
    std::map<uint64_t, ConnRecord> out;
    for (const fleet::FleetEvent& e : events) {
        if (e.role != "ap" || e.conn == 0) continue;
        ConnRecord& r = out[e.conn];
        if (e.event == "push") r.pushed.push_back(e.seq);
        if (e.event == "misbehave" && e.text == "fin") r.finAsked = true;
        if (e.event == "misbehave" && e.text == "garbage") r.garbled = true;
        if (e.event == "close") r.closed = e.text;
    }
    return out;
}

struct SoakCase {
    const char* name;
    // Runs before each push reaches the listener; null for a listener that keeps up.
    void (*pace)(size_t pushesSoFar);
};

void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

class MixedSoak : public PushFaultTest, public ::testing::WithParamInterface<SoakCase> {
protected:
    fleet::ApConfig apConfig() override {
        fleet::ApConfig ap = PushFaultTest::apConfig();
        ap.compressMode = 1;  // the client's LZ4 decoder lives on across every connection
        return ap;
    }
};

// Faults: a push lost when its connection ends in order (the bytes before the FIN must all be
// delivered), a push delivered twice or corrupted after a loss, a session that does not come
// back, and threads, sockets or queued bytes left behind.
TEST_P(MixedSoak, LosesNothingClosedInOrder) {
    const uint32_t seed = kReplaySeed ? kReplaySeed : static_cast<uint32_t>(Steady::now().time_since_epoch().count());
    std::printf("soak seed %u (%s)\n", seed, GetParam().name);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 rng(seed);
    if (GetParam().pace) m_listener.pace = GetParam().pace;
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

    const PushKind kinds[] = {PushKind::ByUid,  PushKind::ByUidTL,   PushKind::ByRpc,
                              PushKind::Router, PushKind::RouterRsp, PushKind::Lz4};
    const auto deadline = Steady::now() + std::chrono::seconds(3);
    uint64_t nextId = 1;
    std::map<std::string, int> actions;
    for (int step = 0; step < 3000 && Steady::now() < deadline; ++step) {
        const uint32_t r = pick(100);
        if (r < 70) {
            // Now and then a run of megabytes, so that a loss finds bytes queued at every stage.
            const uint32_t n = pick(5) == 0 ? 100 + pick(200) : 1 + pick(12);
            for (uint32_t i = 0; i < n; ++i) {
                fleet::Push p = numberedPush(nextId++, 16 + pick(16000));
                p.kind = kinds[pick(6)];
                p.inner = p.kind == PushKind::RouterRsp ? PushKind::ByRpc : PushKind::ByUid;
                m_fleet->push(0, p, m_conn);
            }
            ++actions["push"];
            continue;
        }
        const Misbehaviour what = r < 78   ? Misbehaviour::Close
                                  : r < 86 ? Misbehaviour::Reset
                                  : r < 92 ? Misbehaviour::Silence
                                           : Misbehaviour::Garbage;
        const char* name = what == Misbehaviour::Close     ? "fin"
                           : what == Misbehaviour::Reset   ? "reset"
                           : what == Misbehaviour::Silence ? "silence"
                                                           : "garbage";
        ++actions[name];
        const uint64_t was = m_conn;
        m_fleet->misbehave(0, what, m_conn);
        uint64_t next = 0;
        if (what == Misbehaviour::Silence) {
            // The silent connection ends by the transfer time-out; bytes still arriving when it
            // fell silent restart it, so the clock keeps moving until the new login.
            for (int i = 0; i < 40 && next == 0; ++i) {
                test::advanceClock(std::chrono::seconds(46));
                next = nextLogin(500ms);
            }
        } else {
            next = nextLoginAfterLoss();
        }
        ASSERT_NE(next, 0u) << "no login after " << name << " at step " << step << ", seed " << seed;
        ASSERT_NE(next, was) << name << ", seed " << seed;
    }

    ASSERT_TRUE(test::waitUntil([] { return svc::state() == NIMBRA_LOGGED_IN; }, 10000ms)) << "seed " << seed;
    const uint64_t last = nextId++;
    m_fleet->push(0, numberedPush(last, 64), m_conn);
    ASSERT_TRUE(test::waitUntil([&] { return m_listener.has(last); }, 10000ms)) << "seed " << seed;
    // Every connection told to close in order has closed: the client read up to the FIN.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (const auto& c : recordsOf(m_fleet->events()))
                if (c.second.finAsked && c.second.closed.empty()) return false;
            return true;
        },
        10000ms))
        << "seed " << seed;

    const std::map<uint64_t, ConnRecord> conns = recordsOf(m_fleet->events());
    const std::vector<uint64_t> got = m_listener.ids();
    std::set<uint64_t> arrived(got.begin(), got.end());
    EXPECT_EQ(m_listener.corrupt(), 0u) << "seed " << seed;
    // Connections follow one another and each one's pushes come in order, so every push arrives
    // after the ones before it, and none twice.
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "arrival " << i << ", seed " << seed;
    size_t required = 0, lost = 0, finConns = 0;
    for (const auto& c : conns) {
        const ConnRecord& rec = c.second;
        if (!rec.finAsked || rec.garbled || rec.closed != "fin") continue;
        ++finConns;
        for (uint64_t id : rec.pushed) {
            ++required;
            if (arrived.count(id) == 0) {
                ++lost;
                ADD_FAILURE() << "push " << id << " on connection " << c.first
                              << " closed in order never arrived, seed " << seed;
                if (lost > 5) break;
            }
        }
    }
    std::printf(
        "soak: %llu pushes, %zu delivered, %zu on %zu connections closed in order; pushes %d, fin %d, reset %d, "
        "silence %d, garbage %d\n",
        static_cast<unsigned long long>(nextId - 1), got.size(), required, finConns, actions["push"], actions["fin"],
        actions["reset"], actions["silence"], actions["garbage"]);
    EXPECT_EQ(svc::state(), NIMBRA_LOGGED_IN);
    EXPECT_TRUE(test::waitUntil([] { return link()->recvBytesInFlight() == 0; }, 5000ms));
}

INSTANTIATE_TEST_SUITE_P(Listeners, MixedSoak,
                         ::testing::Values(SoakCase{"Prompt", nullptr},
                                           // Losses then find the stream held back in the library and the sockets.
                                           SoakCase{"Slow",
                                                    // The slowness under test: a listener that takes its time.
                                                    [](size_t n) {
                                                        if (n % 64 == 63)
                                                            std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                                    }}),
                         [](const ::testing::TestParamInfo<SoakCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace faults
}  // namespace nimbra
