/*
 * Records what the library reports through its callbacks and lets the host wait on that record and
 * read it back. State, connection, kick and login callbacks become time-stamped text lines, while
 * log lines, analytics records and pushes go into their own containers. One mutex guards all of
 * this mutable state, and most recording paths then signal the condition variable that waitUntil
 * sleeps on. The mutex is not recursive, so a callback that sets a field must release it before
 * calling _note, which locks again. Readers get copies, so they can work on them while callbacks
 * keep arriving.
 */
#include "HostJournal.h"

#include <cstdio>

namespace sample {

namespace {

const char* connectionName(nimbra::ConnectionStatus s) {
    switch (s) {
        case nimbra::DISCONNECTED: return "DISCONNECTED";
        case nimbra::CONNECTING: return "CONNECTING";
        case nimbra::CONNECTED: return "CONNECTED";
    }
    return "?";
}

// A code 200 with the description OK becomes 200 "OK"; with a null description only the number is
// left, since a null pointer must not reach the string concatenation.
std::string codeText(const nimbra::Code& code) {
    return std::to_string(code.value()) + (code.desc() ? std::string(" \"") + code.desc() + "\"" : std::string());
}

}  // namespace

HostJournal::HostJournal(uint64_t uid) : m_start(SteadyClock::now()), m_uid(uid) {}

double HostJournal::sinceStartMs() const {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - m_start).count();
}

const char* HostJournal::stateName(nimbra::State s) {
    switch (s) {
        case nimbra::NIMBRA_UNAVAILABLE: return "UNAVAILABLE";
        case nimbra::NIMBRA_CONNECTING: return "CONNECTING";
        case nimbra::NIMBRA_ANONYMOUS: return "ANONYMOUS";
        case nimbra::NIMBRA_LOGGING_IN: return "LOGGING_IN";
        case nimbra::NIMBRA_LOGGED_IN: return "LOGGED_IN";
    }
    return "?";
}

void HostJournal::setLive(bool live) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_live = live;
}

// Locks m_mutex itself, so callers must not hold it. The stamp is right-aligned to nine places, so
// 1234.5 and 87.0 line up in the printed list, and a normal stamp takes 14 characters of the 32.
// Printing inside the lock keeps live output in the same order as m_happenings.
void HostJournal::_note(const std::string& line) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%9.1f ms  ", sinceStartMs());
    std::lock_guard<std::mutex> guard(m_mutex);
    m_happenings.push_back(stamp + line);
    if (m_live) std::printf("  %s\n", m_happenings.back().c_str());
    m_changed.notify_all();
}

void HostJournal::onNimbraStateChanged(nimbra::State from, nimbra::State to) {
    _note(std::string("state ") + stateName(from) + " -> " + stateName(to));
}

void HostJournal::onNimbraConnectionChanged(nimbra::ConnectionStatus status) {
    _note(std::string("connection ") + connectionName(status));
}

// The inner block ends the lock before _note takes it again; holding it across the call would
// deadlock. The flag is also set before the wake-up, so a waiter that checks kicked() already sees
// it.
void HostJournal::onNimbraKicked(const nimbra::Code& code) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_kicked = true;
    }
    _note("kicked by the server: " + codeText(code));
}

void HostJournal::onSyncServerTimestamp(uint64_t serverTimestamp) {
    _note("server time " + std::to_string(serverTimestamp));
}

void HostJournal::onNimbraReAuth() { _note("the access point asks for a fresh token"); }

// Count, code and id change under one lock, so a waiter that sees completions() above 0 finds the
// code already stored. A second completion overwrites code and id but raises the count to 2, which
// is how a caller can tell that it happened. The wake-up comes from _note.
void HostJournal::onComplete(uint64_t requestId, const nimbra::Code& code) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_completions;
        m_completionCode = code;
        m_completionId = requestId;
    }
    _note("login completed: request " + std::to_string(requestId) + ", code " + codeText(code));
}

// Only the counter needs the lock; m_uid is const and the rest is built locally. Nothing is noted
// or signalled here, so a waiter watching tokensAsked() notices the change at its next timed
// re-check.
nimbra::APLoginToken HostJournal::getToken() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_tokensAsked;
    }
    // A stand-in credential; a real host fetches its ticket from its own account service.
    nimbra::APLoginToken token;
    token.uid = m_uid;
    token.ticket = "sample-ticket";
    token.tokenStr2 = "sample-token";
    token.strAccount = "sample-user";
    return token;
}

// The line is stamped and its text copied before locking, so the lock is held only for the append.
// Null text is stored as empty, because building a std::string from null is undefined. These lines
// stay out of happenings().
void HostJournal::log(int level, const char* text) {
    LogLine line;
    line.atMs = sinceStartMs();
    line.level = level;
    line.text = text ? text : "";
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.push_back(std::move(line));
    m_changed.notify_all();
}

void HostJournal::reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) {
    RecordSeen r;
    r.atMs = sinceStartMs();
    r.kind = "stat";
    // Null parts become empty but the space stays, so a uri "login" with a null name gives "login
    // ".
    r.name = std::string(uri ? uri : "") + " " + (name ? name : "");
    r.fields = "id " + std::to_string(id) + ", value " + std::to_string(value);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_records.push_back(std::move(r));
    m_changed.notify_all();
}

void HostJournal::reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) {
    RecordSeen r;
    r.atMs = sinceStartMs();
    r.kind = "uriStat";
    r.name = name ? name : "";
    r.fields = "id " + std::to_string(id) + ", value " + std::to_string(value) + ", code " + (code ? code : "");
    std::lock_guard<std::mutex> guard(m_mutex);
    m_records.push_back(std::move(r));
    m_changed.notify_all();
}

void HostJournal::reportEvent(const char* eventId, const nimbra::Dictionary& fields) {
    RecordSeen r;
    r.atMs = sinceStartMs();
    r.kind = "event";
    r.name = eventId ? eventId : "";
    // Joins the entries as key=value with a comma between them, so two entries read "a=1, b=2" and
    // none leaves the text empty. The strings are copied, so the record does not depend on the
    // dictionary after the call.
    for (int i = 0; i < fields.count(); ++i) {
        const nimbra::KVItem* item = fields.itemAt(i);
        if (!r.fields.empty()) r.fields += ", ";
        r.fields += std::string(item->key) + "=" + item->value;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_records.push_back(std::move(r));
    m_changed.notify_all();
}

// The first push of a kind creates a zeroed entry through operator[], and only then is firstMs
// set. Pushes at 100, 350 and 600 ms leave count 3, firstMs 100 and lastMs 600, which is enough
// for a caller to work out a rate. The kind text is the map key, so changing its wording splits or
// merges the counts.
void HostJournal::_countPush(const std::string& kind, uint64_t bytes) {
    const double at = sinceStartMs();
    std::lock_guard<std::mutex> guard(m_mutex);
    PushCount& c = m_pushes[kind];
    if (c.count == 0) c.firstMs = at;
    c.lastMs = at;
    ++c.count;
    c.bytes += bytes;
    m_changed.notify_all();
}

void HostJournal::onRecvRaw(uint32_t uri, const char*, uint32_t length) {
    _countPush("raw packet (uri " + std::to_string(uri) + ")", length);
}

void HostJournal::onUidMessage(uint32_t serviceType, const nimbra::Message& message) {
    _countPush("to the user (service type " + std::to_string(serviceType) + ")",
               static_cast<uint64_t>(message.body().size()));
}

void HostJournal::onGroupMessage(uint32_t sessionId, uint32_t userGroupId, uint32_t serviceType,
                                 const nimbra::Message& message) {
    const bool userGroup = sessionId == 0 && userGroupId == 0;
    _countPush(std::string(userGroup ? "to a user group" : "to a session") + " (service type " +
                   std::to_string(serviceType) + ")",
               static_cast<uint64_t>(message.body().size()));
}

void HostJournal::onRpcMessage(uint32_t serviceType, const nimbra::Message& message) {
    _countPush("RPC answer (service type " + std::to_string(serviceType) + ")",
               static_cast<uint64_t>(message.body().size()));
}

// Runs done() without holding m_mutex, because predicates call getters that lock it themselves.
// The condition is tested before the deadline, so even a zero limit gets one check, and the wait
// may overrun the limit by about one 20 ms slice. The timed slice also serves conditions the
// journal is never told about, such as a state read directly from the library.
bool HostJournal::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        // Woken by any callback; the bound keeps a missed wake-up from costing more than a moment.
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> HostJournal::happenings() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_happenings;
}
std::vector<LogLine> HostJournal::logLines() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}
std::vector<RecordSeen> HostJournal::records() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_records;
}
std::map<std::string, PushCount> HostJournal::pushes() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pushes;
}
int HostJournal::completions() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_completions;
}
nimbra::Code HostJournal::completionCode() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_completionCode;
}
uint64_t HostJournal::completionId() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_completionId;
}
int HostJournal::tokensAsked() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_tokensAsked;
}
bool HostJournal::kicked() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_kicked;
}

}  // namespace sample
