/*
 * Carries packets between two ports on one thread while imitating a poor link. Each pass of the
 * loop first writes the packets whose time has come, then reads new ones, and _accept either drops
 * each or gives it a due time in a shared heap. The mutex guards conditions, counters and heap, so
 * tests can change the link while it runs. It is not held during port reads and writes, so a slow
 * port does not block those callers.
 */
#include "support/PacketRelay.h"

#include <algorithm>
#include <chrono>
#include <queue>
#include <vector>

namespace nimbra {
namespace test {

namespace {

// The steady clock keeps due times unaffected by changes to the wall clock.
uint64_t nowMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Each pass of the relay's loop waits at most this long, so stop() and condition changes are
// seen promptly.
constexpr int kMaxWaitMs = 10;
// Packets read in one pass before the queue is looked at again.
constexpr int kReadsPerPass = 64;

}  // namespace

struct PacketRelay::Pending {
    uint64_t dueUs;
    // Arrival number, which breaks ties between equal due times so that such packets leave in the
    // order they came.
    uint64_t sequence;
    int outSide;
    std::string bytes;
};

struct PacketRelay::Queue {
    struct Later {
        bool operator()(const Pending& a, const Pending& b) const {
            // priority_queue keeps its greatest element on top, so the comparison is reversed to
            // bring up the earliest due packet.
            return a.dueUs != b.dueUs ? a.dueUs > b.dueUs : a.sequence > b.sequence;
        }
    };
    std::priority_queue<Pending, std::vector<Pending>, Later> heap;
};

// The generator would stay at zero forever if it started there. A 32-bit seed cannot cancel the
// constant's upper half, so the state is never zero.
PacketRelay::PacketRelay(std::unique_ptr<PacketPorts> ports, uint32_t seed)
    : m_ports(std::move(ports)), m_rand(0x9E3779B97F4A7C15ull ^ seed), m_queue(new Queue) {}

PacketRelay::~PacketRelay() { stop(); }

void PacketRelay::start() {
    if (m_running.exchange(true)) return;
    m_thread = std::thread([this] { _run(); });
}

void PacketRelay::stop() {
    m_running.store(false);
    // Joined before the lock is taken, since the thread needs the same mutex to finish its pass.
    // Once it has ended, nothing can refill the heap being cleared.
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> g(m_mutex);
    m_queue->heap = {};
}

void PacketRelay::setCondition(Direction d, const LinkCondition& c) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_cond[static_cast<int>(d)] = c;
}

void PacketRelay::setBoth(const LinkCondition& c) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_cond[0] = c;
    m_cond[1] = c;
}

LinkCondition PacketRelay::condition(Direction d) const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_cond[static_cast<int>(d)];
}

void PacketRelay::setPartitioned(bool on) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_partitioned = on;
}

bool PacketRelay::partitioned() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_partitioned;
}

RelayCounters PacketRelay::counters(Direction d) const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_counters[static_cast<int>(d)];
}

void PacketRelay::_run() {
    std::string packet;
    while (m_running.load()) {
        int waitMs = _flushDue(nowMicros());
        // An empty heap reports -1 and waits the full 10 ms; a packet due in 3 ms shortens the
        // wait to 3.
        if (waitMs < 0 || waitMs > kMaxWaitMs) waitMs = kMaxWaitMs;
        for (int i = 0; i < kReadsPerPass; ++i) {
            // Only the first read may wait. The others just drain what is there, so due packets
            // are not held back.
            const int side = m_ports->receive(&packet, i == 0 ? waitMs : 0);
            if (side < 0) break;
            _accept(side, std::move(packet), nowMicros());
            packet.clear();
        }
    }
}

void PacketRelay::_accept(int side, std::string&& packet, uint64_t nowUs) {
    std::lock_guard<std::mutex> g(m_mutex);
    RelayCounters& c = m_counters[side];
    const LinkCondition& cond = m_cond[side];
    // Counted before any drop, so `packets` and `bytes` include what is later lost, blackholed or
    // overflowed.
    ++c.packets;
    c.bytes += packet.size();
    _classify(packet, &c);
    if (m_partitioned || cond.blackhole) {
        ++c.blackholed;
        return;
    }
    // xorshift64*: cheap, and the same seed gives the same run.
    auto next = [this] {
        m_rand ^= m_rand >> 12;
        m_rand ^= m_rand << 25;
        m_rand ^= m_rand >> 27;
        return m_rand * 0x2545F4914F6CDD1Dull;
    };
    // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, so a loss of
    // 1.0 drops every packet. A loss of 0 draws no number.
    if (cond.loss > 0.0 && static_cast<double>(next() >> 11) / 9007199254740992.0 < cond.loss) {
        ++c.lost;
        return;
    }
    uint64_t leaveUs = nowUs;
    if (cond.rateBitsPerSec > 0) {
        uint64_t& busy = m_busyUntilUs[side];
        const uint64_t start = std::max(busy, nowUs);
        // The backlog is derived from time: at 8,000,000 bit/s, a transmitter busy for another
        // 2000 us has 2000 bytes waiting.
        const uint64_t waitingBytes = (start - nowUs) * cond.rateBitsPerSec / 8000000ull;
        if (waitingBytes + packet.size() > cond.queueLimitBytes) {
            ++c.overflow;
            return;
        }
        // Sending starts when the previous packet is out. At 8,000,000 bit/s, 1000 bytes occupy
        // the transmitter for 1000 us, and the delay is added after that.
        busy = start + packet.size() * 8ull * 1000000ull / cond.rateBitsPerSec;
        leaveUs = busy;
    }
    if (m_queue->heap.size() >= kMaxQueuedPackets) {
        ++c.overflow;
        return;
    }
    uint64_t dueUs = leaveUs + cond.delayMs * 1000ull;
    // The + 1 makes the upper end reachable: 2 ms of jitter adds 0 to 2000 us.
    if (cond.jitterMs > 0) dueUs += next() % (cond.jitterMs * 1000ull + 1);
    m_queue->heap.push(Pending{dueUs, m_sequence++, 1 - side, std::move(packet)});
    c.maxQueued = std::max<uint64_t>(c.maxQueued, m_queue->heap.size());
}

int PacketRelay::_flushDue(uint64_t nowUs) {
    std::vector<Pending> due;
    int waitMs = -1;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto& heap = m_queue->heap;
        while (!heap.empty() && heap.top().dueUs <= nowUs && due.size() < kMaxQueuedPackets) {
            // top() is const, hence the cast. Moving takes only the bytes; dueUs and sequence,
            // which the ordering uses, stay intact for pop().
            due.push_back(std::move(const_cast<Pending&>(heap.top())));
            heap.pop();
            ++m_counters[1 - due.back().outSide].delivered;
        }
        // Whatever remains is due after nowUs, so the difference is positive. Rounding up turns
        // 1500 us into 2 ms and 1 us into 1 ms; rounding down would spin on zero waits.
        if (!heap.empty()) waitMs = static_cast<int>((heap.top().dueUs - nowUs + 999) / 1000);
    }
    for (const Pending& p : due) m_ports->send(p.outSide, p.bytes);
    return waitMs;
}

void PacketRelay::_classify(const std::string& packet, RelayCounters* c) {
    const auto* b = reinterpret_cast<const unsigned char*>(packet.data());
    const size_t n = packet.size();
    if (n < 1) return;
    size_t l4 = 0;
    int proto = -1;
    if ((b[0] >> 4) == 4 && n >= 20) {
        // The low four bits count 32-bit words, so 0x45 means a 20-byte header and options are
        // skipped.
        l4 = static_cast<size_t>(b[0] & 0x0F) * 4;
        proto = b[9];
    } else if ((b[0] >> 4) == 6 && n >= 40) {
        l4 = 40;  // the bed sends no extension headers
        proto = b[6];
    }
    if (proto == 6 && n >= l4 + 14) {
        const uint8_t flags = b[l4 + 13];
        // SYN without ACK leaves out the reply of a handshake; a retransmitted SYN counts again.
        if ((flags & 0x02) && !(flags & 0x10)) {
            ++c->tcpSyns;
            // Ports are in network byte order: 01 BB is 443.
            ++c->synsToPort[static_cast<uint16_t>(b[l4 + 2] << 8 | b[l4 + 3])];
        }
    } else if (proto == 17 && n >= l4 + 8) {
        ++c->udp;
        ++c->udpToPort[static_cast<uint16_t>(b[l4 + 2] << 8 | b[l4 + 3])];
    }
}

}  // namespace test
}  // namespace nimbra
