#pragma once
// A session view whose state and facts a test sets, and an analytics proxy that keeps every
// call, for the service facade and the record builders without a runtime.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbra/internal/core/SessionView.h"

namespace nimbra {
namespace test {

class FakeSession : public svc::SessionView {
public:
    // Installs itself as the process-wide view, and removes itself again.
    FakeSession();
    ~FakeSession() override;

    State state() override { return m_state.load(); }
    uint64_t uid() override { return m_uid.load(); }
    uint64_t nextRequestId() override { return m_nextId++; }
    svc::TalvoEventProxy* talvoProxy() override;
    std::string appName() override { return "testapp"; }
    std::string version() override { return "2.0.1"; }
    std::string hdid() override { return "0A-0B-0C-0D-0E-0F"; }
    std::string osName() override { return "win"; }

    void setState(State state) { m_state = state; }
    void setUid(uint64_t uid) { m_uid = uid; }
    void setProxy(svc::TalvoEventProxy* proxy) { m_proxy = proxy; }
    uint64_t peekNextId() const { return m_nextId.load(); }

private:
    std::atomic<State> m_state{NIMBRA_LOGGED_IN};
    std::atomic<uint64_t> m_uid{0};
    std::atomic<uint64_t> m_nextId{1000};
    std::atomic<svc::TalvoEventProxy*> m_proxy{nullptr};
};

class CapturingProxy : public svc::TalvoEventProxy {
public:
    struct Call {
        std::string kind;  // "stat", "uriStat" or "event"
        uint64_t id = 0;
        std::string uri;   // stat: its uri
        std::string name;  // stat and uriStat: the name; event: the event id
        uint64_t value = 0;
        std::string code;
        std::vector<std::pair<std::string, std::string>> fields;

        // An event's field, or "<absent>".
        std::string field(const std::string& key) const;
    };

    void reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) override;
    void reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) override;
    void reportEvent(const char* eventId, const Dictionary& fields) override;

    std::vector<Call> calls() const;
    std::vector<Call> events(const std::string& eventId) const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

}  // namespace test
}  // namespace nimbra
