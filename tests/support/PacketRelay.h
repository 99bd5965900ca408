#pragma once
// A per-packet relay between two packet ports (in the test bed: two tun devices in two network
// namespaces). Each IP packet read from one side is written to the other after that direction's
// delay and jitter, unless it is lost, blackholed or held up by a partition; a bandwidth limit
// serialises the packets through a bounded queue. Delays are honest: every packet waits in one
// timer queue ordered by its due time (order is kept unless jitter reorders), so both kernels'
// TCP sees real round trips, retransmits and backs off.
//
// A PacketRelay owns one thread (start() to stop() or the destructor) that reads, schedules and
// writes; it owns the ports it is given. Conditions, the partition and the counters are safe from
// any thread and take effect for the next packet.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nimbra {
namespace test {

// The two ends of the relay. Side 0 is "a", side 1 is "b"; A-to-B carries what side 0 reads.
class PacketPorts {
public:
    virtual ~PacketPorts() = default;
    // Waits up to timeoutMs for one packet on either side; its side (0 or 1), or -1 when none
    // came or the wait failed.
    virtual int receive(std::string* packet, int timeoutMs) = 0;
    // Writes one packet out of the given side; a failed write is a lost packet.
    virtual void send(int side, const std::string& packet) = 0;
};

// What one direction of the link does to its packets.
struct LinkCondition {
    uint32_t delayMs = 0;         // one-way delay
    uint32_t jitterMs = 0;        // plus a uniform 0..jitterMs on each packet (reorders)
    double loss = 0.0;            // probability that a packet is dropped, 0..1
    uint64_t rateBitsPerSec = 0;  // 0: no bandwidth limit
    bool blackhole = false;       // drop everything, silently
    // The most bytes waiting for the bandwidth limit; a packet beyond it is dropped (tail drop).
    uint64_t queueLimitBytes = 256 * 1024;
};

enum class Direction : uint8_t { AtoB = 0, BtoA = 1 };

struct RelayCounters {
    uint64_t packets = 0;                     // read from the sending side
    uint64_t bytes = 0;                       // bytes read
    uint64_t delivered = 0;                   // written to the other side
    uint64_t lost = 0;                        // dropped by the loss probability
    uint64_t blackholed = 0;                  // dropped by a blackhole or the partition
    uint64_t overflow = 0;                    // dropped by the full bandwidth queue
    uint64_t tcpSyns = 0;                     // TCP segments with SYN and without ACK (connection attempts)
    uint64_t udp = 0;                         // UDP datagrams
    uint64_t maxQueued = 0;                   // the most packets ever waiting in the timer queue
    std::map<uint16_t, uint64_t> synsToPort;  // tcpSyns by destination port
    std::map<uint16_t, uint64_t> udpToPort;   // UDP datagrams by destination port
};

class PacketRelay {
public:
    // `seed` fixes the loss and jitter draws, so a run can be repeated.
    explicit PacketRelay(std::unique_ptr<PacketPorts> ports, uint32_t seed = 1);
    ~PacketRelay();
    PacketRelay(const PacketRelay&) = delete;
    PacketRelay& operator=(const PacketRelay&) = delete;

    void start();
    // Ends the thread; packets still waiting are dropped. Safe to call twice.
    void stop();

    // Safe from any thread.
    void setCondition(Direction d, const LinkCondition& c);
    void setBoth(const LinkCondition& c);
    LinkCondition condition(Direction d) const;
    // Both directions drop everything while partitioned; no reset is sent either way.
    void setPartitioned(bool on);
    bool partitioned() const;
    RelayCounters counters(Direction d) const;

    // The most packets the timer queue holds; beyond it a packet is dropped as overflow.
    static constexpr size_t kMaxQueuedPackets = 20000;

private:
    struct Pending;
    void _run();
    void _accept(int side, std::string&& packet, uint64_t nowUs);
    int _flushDue(uint64_t nowUs);  // writes what is due; ms until the next one (or -1)
    static void _classify(const std::string& packet, RelayCounters* c);

    std::unique_ptr<PacketPorts> m_ports;
    mutable std::mutex m_mutex;  // guards the conditions, counters, queue and random state
    LinkCondition m_cond[2];
    RelayCounters m_counters[2];
    uint64_t m_busyUntilUs[2] = {0, 0};  // when each direction's transmitter is free again
    bool m_partitioned = false;
    uint64_t m_rand;
    uint64_t m_sequence = 0;
    struct Queue;
    std::unique_ptr<Queue> m_queue;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

}  // namespace test
}  // namespace nimbra
