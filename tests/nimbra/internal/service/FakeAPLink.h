#pragma once
// An AP link that keeps what it is asked to send and whose state and active linkage a test sets;
// installed as the process-wide link while it lives.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "nimbra/internal/link/APLink.h"
#include "support/WireBytes.h"

namespace nimbra {
namespace test {

class FakeAPLink : public APLink {
public:
    struct Sent {
        uint32_t uri;
        std::string bytes;   // send: the message's body; sendRaw: the packet as given
        std::string callee;  // sendRaw only
    };

    FakeAPLink() { setAPLink(this); }
    ~FakeAPLink() override { setAPLink(nullptr); }

    LinkState state() override { return m_state; }
    Linkage activeLinkage() override { return m_active; }
    void start() override {}
    void stop() override {}
    void addListener(APLinkListener* listener) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
            m_listeners.push_back(listener);
        }
    }
    void removeListener(APLinkListener* listener) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
    }
    void reconnect() override {}
    void notifyNetworkStateChanged(int, int) override {}
    // Keeps what it queued; refuses (as a full send queue does) while refuseRaw is set, and
    // outside CONNECTED, as the link does.
    bool sendRaw(const char* data, uint32_t length, uint32_t uri, const char* callee) override {
        if (m_state != LinkState::kConnected || m_refuseRaw) return false;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_raw.push_back(Sent{uri, std::string(data, length), callee ? callee : ""});
        return true;
    }
    void send(uint32_t uri, const TransCommonV3::Marshallable& message) override {
        std::string body = marshalled(message);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sent.push_back(Sent{uri, std::move(body), ""});
    }

    // Delegate: unused here.
    void onNimbraStateChanged(State, State) override {}
    void onNimbraConnectionChanged(ConnectionStatus) override {}
    void onNimbraKicked(const Code&) override {}
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t) override {}
    void onNimbraReAuth() override {}

    // Set on the SDK thread (or before it sees the link).
    void setState(LinkState state) { m_state = state; }
    void setActive(const Linkage& active) { m_active = active; }
    void setRefuseRaw(bool refuse) { m_refuseRaw = refuse; }

    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sent;
    }
    std::vector<Sent> sentRaw() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_raw;
    }
    std::vector<APLinkListener*> listeners() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_listeners;
    }

private:
    mutable std::mutex m_mutex;
    std::atomic<LinkState> m_state{LinkState::kConnected};
    std::atomic<bool> m_refuseRaw{false};
    Linkage m_active;
    std::vector<APLinkListener*> m_listeners;
    std::vector<Sent> m_sent;
    std::vector<Sent> m_raw;
};

}  // namespace test
}  // namespace nimbra
