#pragma once
// Shared pieces of the discovery tests: a recording service callback, a counting (or hanging)
// resolver proxy, an adapter aimed at a loopback LBS server, the fleet simulator's LBS role
// with counters, and the step that runs one tick.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "fleet/Fleet.h"
#include "nimbra/internal/discovery/GSLBProxy.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "nimbra/internal/discovery/LBSServiceImpl.h"
#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"
#include "support/TestClock.h"

namespace nimbra {
namespace test {

class RecordingCallback : public LBSServiceCallback {
public:
    void onUpdateEndPoints(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>& syncApInfo,
                           const std::string& localIpV6) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_updates.push_back(Update{endpoints, syncApInfo, localIpV6});
    }
    struct Update {
        std::vector<EndPoint> endpoints;
        std::vector<EndPoint> syncApInfo;
        std::string localIpV6;
    };
    size_t count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_updates.size();
    }
    Update last() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_updates.back();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Update> m_updates;
};

// Answers every name with fixed addresses; counts the calls. With hang set, a call blocks
// until release().
class FakeProxy : public GSLBProxy {
public:
    explicit FakeProxy(std::vector<std::string> ips) : m_ips(std::move(ips)) {}
    std::vector<std::string> resolve(const std::string&) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_calls;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return !m_hang; });
        return m_ips;
    }
    void hang() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hang = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hang = false;
        m_cv.notify_all();
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_ips;
    bool m_hang = false;
    int m_calls = 0;
};

inline std::shared_ptr<svc::LBSAdapterImpl> loopbackAdapter(svc::ZuEstablishmentRecordBuilder* builder, uint16_t port,
                                                            GSLBProxy* proxy, const std::string& host = "127.0.0.1") {
    svc::SessionSettings settings;
    settings.appName = "discovery-test";
    settings.version = "1.0";
    auto adapter = std::make_shared<svc::LBSAdapterImpl>(builder, settings);
    adapter->setLbsHost(host);
    adapter->setPorts({port}, {port});
    adapter->setGslbProxy(proxy);
    return adapter;
}

// The answer the tests' LBS gives: one AP host with two ports, and a local IPv6 address.
inline fleet::LbsConfig goodLbs(const std::string& apIp = "127.0.0.1") {
    fleet::LbsConfig cfg;
    cfg.apInfos = {fleet::ApHost{apIp, 0, {4001, 4002}}};
    cfg.localIpV6 = "::1";
    return cfg;
}

// One LBS server of the fleet simulator (and no AP server) on a loopback host, with counters of
// what it saw.
class LbsFleet {
public:
    explicit LbsFleet(const fleet::LbsConfig& cfg = goodLbs(), const std::string& host = "127.0.0.1") {
        fleet::FleetConfig config;
        config.host = host;
        config.lbs.push_back(cfg);
        m_fleet.reset(new fleet::Fleet(config));
    }
    // The port (UDP and TCP), 0 when it cannot be bound.
    uint16_t start() { return m_fleet->start() ? m_fleet->lbsPorts().at(0) : 0; }
    void stop() { m_fleet->stop(); }
    void set(const fleet::LbsConfig& cfg) { m_fleet->setLbs(0, cfg); }
    void setSilent(bool silent) {
        fleet::LbsConfig cfg = m_fleet->lbsConfig(0);
        cfg.silent = silent;
        set(cfg);
    }
    int datagrams() const { return count("request", "udp"); }
    int tcpRequests() const { return count("request", "tcp"); }
    int requests() const { return datagrams() + tcpRequests(); }
    int connects() const { return count("accept", "tcp"); }
    int answers(const char* transport) const { return count("answer", transport); }
    fleet::Fleet& fleet() { return *m_fleet; }

private:
    int count(const char* event, const char* transport) const {
        int n = 0;
        for (const fleet::FleetEvent& e : m_fleet->events())
            if (e.role == "lbs" && e.event == event && e.transport == transport) ++n;
        return n;
    }
    std::unique_ptr<fleet::Fleet> m_fleet;
};

// Moves the clock to 1 ms past the next whole second.
inline void alignClockToSecond() {
    const uint64_t now = steadyMicros();
    clock::advanceForTest(1000000 - now % 1000000 + 1000);
}

// Moves the clock to exactly one tick interval after the last tick began (when it is not there
// yet) and wakes the loop until one more tick has run. A tick's place within its second moves on
// only by the loop's wake-up time, never by the time the test spends between ticks, so each tick
// sees exactly one second more than the last. A quiet service runs no tick: the clock then moves
// on a tick interval and the loop is woken until it has looked at the moved clock.
inline bool nextTick(LBSServiceImpl& service) {
    const uint64_t before = service.ticks();
    const uint64_t due = (service.lastTickMillis() + LBSServiceImpl::kTickMs) * 1000;
    const uint64_t now = steadyMicros();
    if (due > now)
        clock::advanceForTest(due - now);
    else if (service.sleepsUntilDue())
        clock::advanceForTest(LBSServiceImpl::kTickMs * 1000);
    // The pass that a wake-up ends is followed by the look at the timers; the next pass ends
    // after that look.
    const uint64_t passes = service.loopPasses();
    return waitUntil([&] {
        service.wake();
        return service.ticks() > before || (service.sleepsUntilDue() && service.loopPasses() >= passes + 2);
    });
}

// Ticks until `done` holds, but no faster than every 200 ms of real time: a round gives up after
// five ticks without an answer, so ticking in a tight loop can outrun an answer that a loaded
// machine has not delivered yet.
template <typename Pred> bool tickUntil(LBSServiceImpl& service, Pred done) {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    return waitUntil(
        [&] {
            if (done()) return true;
            if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(200)) {
                nextTick(service);
                last = std::chrono::steady_clock::now();
            }
            return done();
        },
        std::chrono::milliseconds(10000));
}

}  // namespace test
}  // namespace nimbra
