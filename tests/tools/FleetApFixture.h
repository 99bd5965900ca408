#pragma once
// An AP client for the fleet's AP tests: the project's connection service on a real SDK thread,
// with the bytes it receives cut into packets that a test can wait for by uri, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Fleet.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "support/NetTestSupport.h"

namespace nimbra {
namespace test {

class ApClientRecorder : public ConnectionCallback {
public:
    void onConnected(uint64_t id) override { add(m_connected, id); }
    void onConnectFailed(uint64_t id) override { add(m_failed, id); }
    void onDisconnected(uint64_t id, DisconnectReason) override { add(m_disconnected, id); }
    void onRecv(uint64_t, const char* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.append(data, length);
    }
    size_t connected() const { return count(m_connected); }
    size_t disconnected() const { return count(m_disconnected); }
    std::string bytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    void add(std::vector<uint64_t>& v, uint64_t id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        v.push_back(id);
    }
    size_t count(const std::vector<uint64_t>& v) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return v.size();
    }
    mutable std::mutex m_mutex;
    std::vector<uint64_t> m_connected, m_failed, m_disconnected;
    std::string m_bytes;
};

class FleetApFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a fleet with one AP of this configuration.
    void startFleet(const fleet::ApConfig& ap = fleet::ApConfig());
    // Connects the service to the AP; with waitConnected, until the key exchange made it connected.
    uint64_t connect(bool waitConnected = true);
    void send(const std::string& packet);
    // Logs in with this uid and trace id and returns the login answer's rescode (0 when none came).
    uint32_t login(uint64_t uid, const std::string& traceId);
    // The next packet of that uri that no earlier call returned.
    std::optional<Packet> next(uint32_t uri, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Every packet received so far.
    std::vector<Packet> packets() const;

    PortableDispatcher dispatcher{"SVC"};
    ConnectionServiceImpl service{1};
    ApClientRecorder client;
    std::unique_ptr<fleet::Fleet> fleet;
    uint64_t connId = 0;

private:
    void onSdk(std::function<void()> job);
    std::vector<bool> m_returned;
};

}  // namespace test
}  // namespace nimbra
