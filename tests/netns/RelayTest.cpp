// The relay's scheduling on ports of the test's own (no namespaces): order, delay, jitter, loss,
// the bandwidth limit and its bounded queue, and the partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/PacketRelay.h"

namespace {

using namespace nimbra::test;
using Clock = std::chrono::steady_clock;

// Packets the test puts in, and what the relay writes out, with the time.
struct FakePorts : PacketPorts {
    // `side` is the side the packet was written to, the opposite of the one it was put in on.
    struct Out {
        int side;
        std::string bytes;
        Clock::time_point at;
    };
    // The relay calls receive and send while the test calls put and written, so these four take
    // the lock.
    std::mutex mutex;
    std::deque<std::pair<int, std::string>> in;
    std::vector<Out> out;

    // Returns the side the packet came from, or -1 when the time is up. The queue is looked at
    // before the clock, so a timeout of 0 still takes a waiting packet.
    int receive(std::string* packet, int timeoutMs) override {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            {
                // The lock ends with this block, before the sleep, so put and send can get in
                // while receive waits.
                std::lock_guard<std::mutex> g(mutex);
                if (!in.empty()) {
                    const int side = in.front().first;
                    *packet = std::move(in.front().second);
                    in.pop_front();
                    return side;
                }
            }
            if (Clock::now() >= until) return -1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    void send(int side, const std::string& packet) override {
        std::lock_guard<std::mutex> g(mutex);
        // The time is taken under the lock, so the entries stand in order of their times.
        out.push_back({side, packet, Clock::now()});
    }
    void put(int side, const std::string& packet) {
        std::lock_guard<std::mutex> g(mutex);
        in.emplace_back(side, packet);
    }
    size_t written() {
        std::lock_guard<std::mutex> g(mutex);
        return out.size();
    }
};

struct Rig {
    // The relay owns the ports; this plain pointer only lets the test reach them while the relay
    // lives. It must be declared before `relay`, whose initializer uses it.
    FakePorts* ports = new FakePorts;
    PacketRelay relay{std::unique_ptr<PacketPorts>(ports), 7};
    Rig() { relay.start(); }
    // Waits until n packets were written or the limit passed.
    bool waitWritten(size_t n, int limitMs) {
        // The count covers both sides since the rig was made, so callers pass running totals.
        // After 200 packets, one more is awaited as 201.
        const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
        while (ports->written() < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ports->written() >= n;
    }
};

TEST(PacketRelay, ADelayKeepsTheOrderAndJitterOnlyReorders) {
    for (const uint32_t jitter : {0u, 30u}) {
        Rig rig;
        LinkCondition c;
        c.delayMs = 20;
        c.jitterMs = jitter;
        rig.relay.setCondition(Direction::AtoB, c);
        const auto start = Clock::now();
        for (int i = 0; i < 200; ++i) rig.ports->put(0, "p" + std::to_string(i));
        ASSERT_TRUE(rig.waitWritten(200, 3000)) << "jitter " << jitter;
        std::vector<std::string> order;
        for (const auto& o : rig.ports->out) {
            EXPECT_EQ(o.side, 1);
            // Measured from before the first put, so every packet must show the full 20 ms. The
            // check holds for both rounds: jitter may add to the delay but not shorten it.
            EXPECT_GE(o.at - start, std::chrono::milliseconds(20)) << "jitter " << jitter;
            order.push_back(o.bytes);
        }
        std::vector<std::string> sent;
        for (int i = 0; i < 200; ++i) sent.push_back("p" + std::to_string(i));
        if (jitter == 0) {
            EXPECT_EQ(order, sent);
        } else {
            EXPECT_NE(order, sent) << "30 ms of jitter reordered nothing";
            // Once sorted, the two lists must match, which shows that jitter neither lost nor
            // doubled a packet.
            std::sort(order.begin(), order.end());
            std::sort(sent.begin(), sent.end());
            EXPECT_EQ(order, sent);
        }
        // The other direction has no condition of its own.
        const auto back = Clock::now();
        rig.ports->put(1, "back");
        ASSERT_TRUE(rig.waitWritten(201, 1000));
        EXPECT_EQ(rig.ports->out.back().side, 0);
        EXPECT_LT(rig.ports->out.back().at - back, std::chrono::milliseconds(20));
    }
}

TEST(PacketRelay, TheBandwidthLimitSpacesPacketsAndItsQueueIsBounded) {
    Rig rig;
    LinkCondition c;
    c.rateBitsPerSec = 80000;  // 1000 bytes take 100 ms
    // Four packets of 1000 bytes fit in 4500. With one more on its way out about 5 of the 20 get
    // through, and the check for at least 14 overflows leaves room for a sixth.
    c.queueLimitBytes = 4500;
    rig.relay.setCondition(Direction::AtoB, c);
    for (int i = 0; i < 20; ++i) rig.ports->put(0, std::string(1000, 'x'));
    ASSERT_TRUE(rig.waitWritten(4, 2000));
    // Four packets take up to about 400 ms, and this adds time for the rest of the queue. The sum
    // of delivered and overflow reaches 20 only once the queue is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const RelayCounters n = rig.relay.counters(Direction::AtoB);
    EXPECT_EQ(n.packets, 20u);
    EXPECT_EQ(n.delivered + n.overflow, 20u);
    EXPECT_GE(n.overflow, 14u) << "the queue held more than its limit";
    const auto& out = rig.ports->out;
    // The spacing should be 100 ms; 5 ms are allowed for timing noise.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i].at - out[i - 1].at, std::chrono::milliseconds(95)) << i;
}

TEST(PacketRelay, LossDropsAboutItsShareAndAPartitionDropsEverythingBothWays) {
    Rig rig;
    LinkCondition c;
    c.loss = 0.5;
    rig.relay.setBoth(c);
    for (int i = 0; i < 400; ++i) rig.ports->put(i % 2, "l");
    // A fixed wait, because the number of survivors is not known beforehand.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const Direction d : {Direction::AtoB, Direction::BtoA}) {
        const RelayCounters n = rig.relay.counters(d);
        EXPECT_EQ(n.packets, 200u);
        EXPECT_EQ(n.lost + n.delivered, 200u);
        // Of 200 packets each way about 100 should be lost, with a standard deviation near 7. The
        // bounds of 60 and 140 lie more than five deviations out, so chance hardly fails the test.
        EXPECT_GT(n.lost, 60u);
        EXPECT_LT(n.lost, 140u);
    }
    // The loss is cleared first, so that the partition alone accounts for the packets missing
    // below.
    rig.relay.setBoth(LinkCondition());
    rig.relay.setPartitioned(true);
    const size_t before = rig.ports->written();
    for (int i = 0; i < 10; ++i) rig.ports->put(i % 2, "cut");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.ports->written(), before);
    // Five packets each way. The sum is exact because the earlier losses were counted as lost, not
    // as blackholed.
    EXPECT_EQ(rig.relay.counters(Direction::AtoB).blackholed + rig.relay.counters(Direction::BtoA).blackholed, 10u);
    rig.relay.setPartitioned(false);
    rig.ports->put(0, "healed");
    EXPECT_TRUE(rig.waitWritten(before + 1, 1000));
}

}  // namespace
