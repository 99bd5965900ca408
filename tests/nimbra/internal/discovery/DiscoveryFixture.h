#pragma once
// Shared pieces of the discovery tests: a recording service callback, a counting (or hanging)
// resolver proxy, an adapter aimed at a loopback LBS peer, and the step that runs one tick.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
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

inline std::shared_ptr<svc::LBSAdapterImpl> loopbackAdapter(svc::ZuEstablishmentRecordBuilder* builder,
                                                            uint16_t port, GSLBProxy* proxy,
                                                            const std::string& host = "127.0.0.1") {
    svc::SessionSettings settings;
    settings.appName = "discovery-test";
    settings.version = "1.0";
    auto adapter = std::make_shared<svc::LBSAdapterImpl>(builder, settings);
    adapter->setLbsHost(host);
    adapter->setPorts({port}, {port});
    adapter->setGslbProxy(proxy);
    return adapter;
}

// Moves the clock on by at least the tick interval, to past the next whole second, and wakes the
// loop until one more tick has run: each tick then sees one second more than the last (unless
// the real time spent drifts past a second boundary).
inline bool nextTick(LBSServiceImpl& service) {
    const uint64_t before = service.ticks();
    const uint64_t now = steadyMicros();
    uint64_t target = (now / 1000000 + 1) * 1000000 + 100000;
    if (target < now + 1001000) target = now + 1001000;
    clock::advanceForTest(target - now);
    return waitUntil([&] {
        service.wake();
        return service.ticks() > before;
    });
}

}  // namespace test
}  // namespace nimbra
