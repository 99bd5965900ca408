/*
 * Keeps a session view and an event proxy in memory for tests. The view hands out the proxy a test
 * has set, or else the shared dummy, and the capturing proxy turns each report into a record
 * appended under one mutex. Readers get copies, so a test can inspect them while reports still
 * arrive.
 */
#include "support/FakeSession.h"

#include "nimbra/internal/core/Dummies.h"

namespace nimbra {
namespace test {

FakeSession::FakeSession() { svc::setSessionView(this); }
// Sets nullptr rather than restoring an earlier view, so the lifetimes of two fakes must not
// overlap.
FakeSession::~FakeSession() { svc::setSessionView(nullptr); }

svc::TalvoEventProxy* FakeSession::talvoProxy() {
    // Loaded once, so the null check and the return agree even if setProxy() runs in between.
    svc::TalvoEventProxy* proxy = m_proxy.load();
    return proxy != nullptr ? proxy : sharedDummyTalvoEventProxy();
}

std::string CapturingProxy::Call::field(const std::string& key) const {
    for (const auto& f : fields) {
        if (f.first == key) return f.second;
    }
    // Tells a missing field from one sent empty.
    return "<absent>";
}

void CapturingProxy::reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) {
    Call c;
    c.kind = "stat";
    c.id = id;
    c.uri = uri;
    c.name = name;
    c.value = value;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::move(c));
}

void CapturingProxy::reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) {
    Call c;
    c.kind = "uriStat";
    c.id = id;
    c.name = name;
    c.value = value;
    c.code = code;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::move(c));
}

void CapturingProxy::reportEvent(const char* eventId, const Dictionary& fields) {
    Call c;
    c.kind = "event";
    c.name = eventId;
    for (int i = 0; i < fields.count(); ++i) c.fields.emplace_back(fields.itemAt(i)->key, fields.itemAt(i)->value);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::move(c));
}

std::vector<CapturingProxy::Call> CapturingProxy::calls() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
}

std::vector<CapturingProxy::Call> CapturingProxy::events(const std::string& eventId) const {
    std::vector<Call> out;
    // calls() locks the non-recursive mutex itself, so it must not be held here.
    for (const Call& c : calls()) {
        if (c.kind == "event" && c.name == eventId) out.push_back(c);
    }
    return out;
}

std::size_t CapturingProxy::size() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls.size();
}

void CapturingProxy::clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.clear();
}

}  // namespace test
}  // namespace nimbra
