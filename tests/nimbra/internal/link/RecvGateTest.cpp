// The receive gate on its own: a reader at the cap waits, and is let go by bytes given back, by
// close, by a new generation or by a consumer that stopped; bytes of an earlier generation
// given back late take nothing off the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "nimbra/internal/link/RecvGate.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

using svc::RecvGate;

constexpr size_t kCap = 100;

TEST(RecvGate, AReaderAtTheCapWaitsUntilItIsLetGo) {
    struct Case {
        const char* name;
        std::function<void(RecvGate&, uint64_t generation)> release;
    };
    std::atomic<bool> consumerRunning{true};
    const Case cases[] = {
        {"bytes given back", [](RecvGate& g, uint64_t generation) { g.giveBack(generation, kCap); }},
        {"close", [](RecvGate& g, uint64_t) { g.close(); }},
        {"a new generation", [](RecvGate& g, uint64_t) { g.open(); }},
        {"the consumer stopped", [&](RecvGate&, uint64_t) { consumerRunning = false; }},
    };
    for (const Case& c : cases) {
        consumerRunning = true;
        RecvGate gate(kCap, [&] { return consumerRunning.load(); });
        gate.open();
        const uint64_t generation = gate.take(kCap);
        std::atomic<bool> released{false};
        std::thread reader([&] {
            gate.take(1);
            released = true;
        });
        EXPECT_FALSE(waitUntil([&] { return released.load(); }, 100ms)) << c.name << ": the reader did not wait";
        c.release(gate, generation);
        // A consumer that stopped is noticed at the next recheck.
        EXPECT_TRUE(waitUntil([&] { return released.load(); }, RecvGate::kRecheck * 5)) << c.name;
        // Whatever happened, the reader must not stay behind for the join.
        gate.close();
        reader.join();
    }
}

TEST(RecvGate, AClosedGateNeverWaits) {
    RecvGate gate(kCap, [] { return true; });
    gate.open();
    gate.close();
    gate.take(kCap);
    gate.take(kCap);  // would wait at an open gate
    EXPECT_EQ(gate.inFlight(), 2 * kCap);
    EXPECT_EQ(gate.peak(), 2 * kCap);
}

// Fault: a give-back that found the reader waiting did not wake it, which then went on only at
// its next recheck.
TEST(RecvGate, AGiveBackBelowTheCapWakesAWaitingReaderAtOnce) {
    RecvGate gate(kCap, [] { return true; });
    gate.open();
    constexpr int kRounds = 10;
    std::atomic<int> passed{0};
    uint64_t generation = gate.take(kCap);
    std::thread reader([&] {
        for (int i = 0; i < kRounds; ++i) {
            gate.take(kCap);
            passed.fetch_add(1);
        }
    });
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < kRounds; ++i) {
        // Long enough for the reader to be waiting.
        EXPECT_FALSE(waitUntil([&] { return passed.load() > i; }, 20ms)) << "round " << i;
        const auto t0 = std::chrono::steady_clock::now();
        gate.giveBack(generation, kCap);
        if (!waitUntil([&] { return passed.load() > i; }, RecvGate::kRecheck * 5)) break;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    gate.close();
    reader.join();
    EXPECT_EQ(passed.load(), kRounds);
    EXPECT_LT(slowest, RecvGate::kRecheck / 2);
}

// Fault: a receive job of the last run gave its bytes back into the new run's count, which then
// let more than the cap through.
TEST(RecvGate, BytesOfAnEarlierGenerationGivenBackLateAreForgotten) {
    RecvGate gate(kCap, [] { return true; });
    gate.open();
    const uint64_t earlier = gate.take(60);
    gate.open();
    const uint64_t now = gate.take(40);
    EXPECT_NE(earlier, now);
    gate.giveBack(earlier, 60);
    EXPECT_EQ(gate.inFlight(), 40u);
    gate.giveBack(now, 40);
    EXPECT_EQ(gate.inFlight(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace nimbra
