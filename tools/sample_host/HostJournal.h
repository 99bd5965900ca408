#pragma once
// Everything the library tells the sample host, stamped with the time since the host started:
// it is the host's delegate, login completion, token provider, log sink, analytics proxy and
// service listener at once. Called from library threads; every member is safe from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nimbra/Nimbra.h"

namespace sample {

using SteadyClock = std::chrono::steady_clock;

// One log line as the host's sink received it.
struct LogLine {
    double atMs = 0;
    int level = 0;
    std::string text;
};

// One record handed to the analytics proxy.
struct RecordSeen {
    double atMs = 0;
    std::string kind;  // "event", "stat" or "uriStat"
    std::string name;  // the event id, or the stat's uri/name
    std::string fields;
};

// What arrived through the service listener, per kind of push.
struct PushCount {
    uint64_t count = 0;
    uint64_t bytes = 0;
    double firstMs = 0;
    double lastMs = 0;
};

// `final`: the library never deletes these objects, and the interfaces have no virtual destructor.
class HostJournal final : public nimbra::Delegate,
                          public nimbra::Completion,
                          public nimbra::APLoginTokenProvider,
                          public nimbra::NimbraLogger,
                          public nimbra::svc::TalvoEventProxy,
                          public nimbra::RkServiceListener {
public:
    explicit HostJournal(uint64_t uid);

    double sinceStartMs() const;

    // Delegate
    void onNimbraStateChanged(nimbra::State from, nimbra::State to) override;
    void onNimbraConnectionChanged(nimbra::ConnectionStatus status) override;
    void onNimbraKicked(const nimbra::Code& code) override;
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t serverTimestamp) override;
    void onNimbraReAuth() override;
    // Completion
    void onComplete(uint64_t requestId, const nimbra::Code& code) override;
    // APLoginTokenProvider
    nimbra::APLoginToken getToken() override;
    // NimbraLogger
    void log(int level, const char* text) override;
    // TalvoEventProxy
    void reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) override;
    void reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) override;
    void reportEvent(const char* eventId, const nimbra::Dictionary& fields) override;
    // RkServiceListener
    void onRecvRaw(uint32_t uri, const char* packet, uint32_t length) override;
    void onUidMessage(uint32_t serviceType, const nimbra::Message& message) override;
    void onGroupMessage(uint32_t sessionId, uint32_t userGroupId, uint32_t serviceType,
                        const nimbra::Message& message) override;
    void onRpcMessage(uint32_t serviceType, const nimbra::Message& message) override;

    // Waits up to `limit` for `done` to hold, re-checked on every callback and log line.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Copies, taken under the journal's lock.
    std::vector<std::string> happenings() const;  // one printable line per callback, in order
    std::vector<LogLine> logLines() const;
    std::vector<RecordSeen> records() const;
    std::map<std::string, PushCount> pushes() const;
    int completions() const;
    nimbra::Code completionCode() const;
    uint64_t completionId() const;
    int tokensAsked() const;
    bool kicked() const;
    // With `live`, every happening is also printed as it happens.
    void setLive(bool live);

    static const char* stateName(nimbra::State s);

private:
    void _note(const std::string& line);
    void _countPush(const std::string& kind, uint64_t bytes);

    const SteadyClock::time_point m_start;
    const uint64_t m_uid;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_live = false;
    std::vector<std::string> m_happenings;
    std::vector<LogLine> m_lines;
    std::vector<RecordSeen> m_records;
    std::map<std::string, PushCount> m_pushes;
    int m_completions = 0;
    nimbra::Code m_completionCode;
    uint64_t m_completionId = 0;
    int m_tokensAsked = 0;
    bool m_kicked = false;
};

}  // namespace sample
