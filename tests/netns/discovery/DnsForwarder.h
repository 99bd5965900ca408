#pragma once
// A resolver that the namespace tests put in front of a real one (dnsmasq): it takes DNS queries
// over UDP on its listening addresses, counts them by query type, and forwards each to the
// upstream server after a delay, or never (a resolver that does not answer). Answers go back to
// whoever asked. One thread (start() to stop() or the destructor) owns every socket; the
// settings and counters are safe from any thread. Make it inside the server's namespace (its
// sockets and thread belong to the namespace of the thread that starts it).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/platform/Platform.h"

namespace nimbra {
namespace test {
namespace netns {

class DnsForwarder {
public:
    static constexpr uint16_t kTypeA = 1;
    static constexpr uint16_t kTypeAAAA = 28;

    DnsForwarder() = default;
    ~DnsForwarder();
    DnsForwarder(const DnsForwarder&) = delete;
    DnsForwarder& operator=(const DnsForwarder&) = delete;

    // Binds every listening address (port included) and starts the thread; false, with nothing
    // left open, when a socket cannot be made or bound.
    bool start(const std::vector<platform::SockAddr>& listen, const platform::SockAddr& upstream);
    void stop();

    // Each query waits this long before it goes upstream; a query pending when it changes keeps
    // its due time.
    void setDelayMs(uint32_t ms) { m_delayMs.store(ms); }
    // Queries are read and dropped: nobody ever answers.
    void setDropAll(bool drop) { m_drop.store(drop); }

    // Queries received so far, by query type (kTypeA, kTypeAAAA, ...).
    std::map<uint16_t, int> queriesByType() const;
    int answersSent() const { return m_answers.load(); }

private:
    struct Pending {
        uint64_t dueMs;
        size_t listener;
        platform::SockAddr from;
        std::vector<char> query;
    };
    void _run();
    void _takeQuery(size_t listener);
    void _takeAnswer();
    void _sendDue(uint64_t nowMs);

    std::vector<platform::SocketHandle> m_listeners;
    platform::SocketHandle m_upstreamSocket = platform::kInvalidSocket;
    platform::SockAddr m_upstream;
    std::atomic<uint32_t> m_delayMs{0};
    std::atomic<bool> m_drop{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answers{0};
    mutable std::mutex m_mutex;  // guards m_byType
    std::map<uint16_t, int> m_byType;
    // The forwarder's thread only: queries waiting for their due time, and where each answer goes back
    // (by DNS id).
    std::vector<Pending> m_pending;
    std::map<uint16_t, std::pair<size_t, platform::SockAddr>> m_askedBy;
    std::thread m_thread;
};

}  // namespace netns
}  // namespace test
}  // namespace nimbra
