#pragma once
// The fleet's engine, behind the Fleet facade: it owns the fleet thread and every LBS and AP
// socket and connection on it, reads and writes them, runs the timers, queues the commands of
// other threads, and keeps the events. What a server does with its bytes is its role's
// (LbsRole, ApRole, CollectorRole). The facade's operations are safe from any thread; the ones
// for the roles run on the fleet thread only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Platform.h"
#include "fleet/ApRole.h"
#include "fleet/CollectorRole.h"
#include "fleet/Conn.h"
#include "fleet/Fleet.h"
#include "fleet/LbsRole.h"

namespace nimbra {
namespace fleet {

class Fleet::Engine {
public:
    explicit Engine(FleetConfig config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- The facade's operations: safe from any thread.
    bool start();
    void stop();
    bool running() const { return m_running.load(); }

    const std::string& host() const { return m_config.host; }
    std::vector<uint16_t> lbsPorts() const { return m_lbsPorts; }
    std::vector<uint16_t> apPorts() const { return m_apPorts; }
    uint16_t collectorPort() const { return m_collectorPort; }
    test::HttpCollector* collector() { return m_collector.collector(); }

    void setLbs(size_t i, const LbsConfig& c);
    void setAp(size_t i, const ApConfig& c);
    LbsConfig lbsConfig(size_t i) const;
    ApConfig apConfig(size_t i) const;

    void push(size_t ap, const Push& p, uint64_t conn, uint32_t count);
    void forceOut(size_t ap, uint64_t conn, uint32_t code, const std::string& desc);
    void misbehave(size_t ap, Misbehaviour what, uint64_t conn, const Push& p);
    void sendKeyExchange(size_t ap, uint64_t conn);
    void sendRaw(size_t ap, const std::string& bytes, uint64_t conn);
    void stopAp(size_t ap);
    bool restartAp(size_t ap);

    std::vector<FleetEvent> events() const;
    size_t count(const std::string& name) const;
    std::optional<FleetEvent> waitEvent(const std::function<bool(const FleetEvent&)>& match,
                                        std::chrono::milliseconds limit);

    // ---- For the roles: on the fleet thread only, except emit, which the threads of start()
    // and stop() also call while the fleet thread is not running.

    // A listening TCP socket, non-blocking, on a (port 0: any); false (nothing open) on failure.
    static bool listenTcp(const platform::SockAddr& a, platform::SocketHandle* out, uint16_t* port);
    // Records the event, wakes the waiters, and calls the observer with no lock held.
    void emit(FleetEvent e);
    // An event about connection c, with its role, server and id filled in.
    FleetEvent connEvent(const char* name, const Conn& c) const;
    void queue(Conn& c, const std::string& bytes) {
        if (c.closed) return;
        c.out += bytes;
    }
    void flush(Conn& c);
    void closeConn(Conn& c, const std::string& reason, bool abortive = false);
    std::vector<std::unique_ptr<Conn>>& conns() { return m_conns; }
    // The open connection of that id; null when it has closed.
    Conn* openConn(uint64_t id);
    // The handle of that kind of listener of that server; invalid when there is none.
    platform::SocketHandle listenerHandle(Kind kind, size_t server) const;
    // Runs `job` on the fleet thread once the steady clock reaches `dueMicros`.
    void after(uint64_t dueMicros, std::function<void()> job);

private:
    struct Delayed {
        uint64_t due;
        std::function<void()> run;
    };

    void post(std::function<void()> job);
    // Posts a job and waits (bounded) until the fleet thread has run it; false when it has not,
    // as when the fleet is not running.
    bool runAndWait(std::function<void()> job);
    void wake();
    void wakeLocked();

    bool reopenAp(size_t ap);
    void run();
    void runJobs();
    void closeAll();
    uint64_t timers(uint64_t nowMicros);
    void acceptOn(const Listener& l);
    void readDatagrams(const Listener& l);
    void readConn(Conn& c);

    FleetConfig m_config;
    // Fleet thread only (set up by start() before the thread exists).
    LbsRole m_lbs;
    ApRole m_ap;
    CollectorRole m_collector;
    std::vector<Listener> m_listeners;
    std::vector<std::unique_ptr<Conn>> m_conns;
    std::vector<Delayed> m_delayed;
    uint64_t m_nextConn = 1;
    std::vector<char> m_readBuffer;

    std::vector<uint16_t> m_lbsPorts;
    std::vector<uint16_t> m_apPorts;
    uint16_t m_collectorPort = 0;

    platform::SocketHandle m_wake = platform::kInvalidSocket;
    platform::SockAddr m_wakeAddr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    bool m_started = false;

    std::mutex m_jobsMutex;  // guards the jobs and the wake handle's lifetime
    std::vector<std::function<void()>> m_jobs;

    mutable std::mutex m_mutex;  // guards the events and the mirrors of the configurations
    std::condition_variable m_cv;
    std::vector<FleetEvent> m_events;
    std::vector<bool> m_taken;
    uint64_t m_nextIndex = 0;
    std::vector<LbsConfig> m_lbsMirror;
    std::vector<ApConfig> m_apMirror;
};

}  // namespace fleet
}  // namespace nimbra
