#pragma once
// Drives the runtime without threads: a dispatcher whose jobs and timers run only when the test
// says so (timers fall due on the test clock), a link that records what the runtime asks of it,
// and host callbacks that write one line per event into a shared journal.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "nimbra/Nimbra.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/OSAdapter.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/session/Runtime.h"
#include "nimbra/internal/session/SessionLink.h"
#include "support/TestClock.h"

namespace nimbra {
namespace test {

class ManualDispatcher : public Dispatcher {
public:
    bool start() override { return true; }
    void stop() override {}
    uint64_t now() override { return nimbra::now() + m_wallSkewMs; }
    // Runs inline, ahead of jobs already queued by async().
    void sync(const Action& a) override { a.run(); }
    void async(const Action& a) override { m_queue.push_back(a); }
    void asyncAfter(int seconds, const Action& a) override {
        // The due time is absolute and includes the skew: 5 seconds asked for at 1000 gives 6000,
        // and a later stepWallClock(5000) makes it due at the next runReady().
        m_timers.push_back({now() + static_cast<uint64_t>(seconds) * 1000, a});
    }
    // The action is dropped and will not run.
    void asyncSolo(const Action&) override {}
    bool isRunning() override { return true; }
    bool isCurrentThread() override { return true; }

    // Runs queued jobs and due timers until none is left.
    void runReady() {
        // The bound turns jobs that keep reposting themselves into an exception instead of a hang.
        for (int round = 0; round < 10000; ++round) {
            std::vector<Action> batch;
            // Jobs posted while this batch runs land in the emptied queue and wait for the next
            // round, so the loop over the batch stays valid.
            batch.swap(m_queue);
            const uint64_t t = now();
            for (size_t i = 0; i < m_timers.size();) {
                // Due timers follow the queued jobs, in the order they were set, not by due time.
                if (m_timers[i].due <= t) {
                    batch.push_back(m_timers[i].action);
                    // Erasing moves the next timer into slot i, so i must not advance here.
                    m_timers.erase(m_timers.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
            if (batch.empty()) return;
            for (auto& job : batch) job.run();
        }
        throw std::runtime_error("jobs keep posting jobs");
    }
    // Moves both clocks by `ms` in 100 ms steps, running what falls due on the way.
    void advance(uint64_t ms) {
        for (uint64_t done = 0; done < ms; done += 100) {
            // The last step takes the remainder: 250 ms runs as 100, 100 and 50. With 0 nothing
            // runs, not even queued jobs.
            advanceClock(std::chrono::milliseconds(ms - done < 100 ? ms - done : 100));
            runReady();
        }
    }
    // Steps only the wall clock the timers are due on.
    void stepWallClock(uint64_t ms) { m_wallSkewMs += ms; }

private:
    std::vector<Action> m_queue;
    std::vector<TimerAction> m_timers;
    uint64_t m_wallSkewMs = 0;
};

class FakeLink : public svc::SessionLink {
public:
    void setSessionSettings(const svc::SessionSettings& s) override { settings = s; }
    void addListener(svc::Runtime* r) override { listener = r; }
    void removeListener(svc::Runtime* r) override {
        if (listener == r) listener = nullptr;
    }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void reconnect() override { ++reconnects; }
    void send(uint32_t uri, const TransCommonV3::Marshallable& message) override {
        uris.push_back(uri);
        if (uri == svc::Runtime::kUriLogin) logins.push_back(dynamic_cast<const TransCommonV3::PCS_APLogin&>(message));
    }
    void prepareLz4Decoder() override { ++lz4Prepared; }

    size_t count(uint32_t uri) const {
        size_t n = 0;
        for (uint32_t u : uris) n += u == uri;
        return n;
    }

    svc::SessionSettings settings;
    svc::Runtime* listener = nullptr;
    int starts = 0, stops = 0, reconnects = 0, lz4Prepared = 0;
    std::vector<uint32_t> uris;
    std::vector<TransCommonV3::PCS_APLogin> logins;
};

class FixedOSAdapter : public svc::OSAdapter {
public:
    std::string deviceType() override { return "pc"; }
    std::string osName() override { return "win"; }
    std::string hdid() override { return "00-11-22-33-44-55"; }
    uint32_t pid() override { return 4242; }
};

using Journal = std::vector<std::string>;

inline std::string stateName(State s) { return log::toText(s); }

class JournalDelegate : public Delegate {
public:
    JournalDelegate(Journal& j, std::string name) : m_j(j), m_name(std::move(name)) {}
    void onNimbraStateChanged(State from, State to) override {
        note("state " + stateName(from) + "->" + stateName(to));
        // Called after the line is written, so whatever the hook journals follows its state
        // change.
        if (onState) onState(from, to);
    }
    void onNimbraConnectionChanged(ConnectionStatus s) override {
        // Indexed by the enum's value, so the order must match ConnectionStatus.
        static const char* names[] = {"DISCONNECTED", "CONNECTING", "CONNECTED"};
        note(std::string("conn ") + names[s]);
    }
    void onNimbraKicked(const Code& c) override { note("kicked " + log::toText(c)); }
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t ts) override { note("ts " + std::to_string(ts)); }
    void onNimbraReAuth() override { note("reauth"); }

    std::function<void(State, State)> onState;

private:
    void note(const std::string& s) { m_j.push_back(m_name.empty() ? s : m_name + ": " + s); }
    // Not owned: the journal must outlive the delegate.
    Journal& m_j;
    std::string m_name;
};

class JournalCompletion : public Completion {
public:
    explicit JournalCompletion(Journal& j) : m_j(j) {}
    void onComplete(uint64_t id, const Code& c) override {
        // The id is kept out of the journal line, so expected lines need not know it.
        lastId = id;
        ++calls;
        m_j.push_back("complete " + log::toText(c));
    }
    uint64_t lastId = 0;
    int calls = 0;

private:
    Journal& m_j;
};

class CountingProvider : public APLoginTokenProvider {
public:
    APLoginToken getToken() override {
        // Counted before the throw, so a failed call also uses up a number: if the first call
        // throws, the next ticket ends in 2.
        ++calls;
        if (throwOnCall) throw std::runtime_error("provider failed");
        APLoginToken t;
        t.uid = 1001;
        t.ticket = "TICKET-s3cr3t-" + std::to_string(calls);
        t.tokenStr2 = "TOKEN2-s3cr3t";
        t.tokenStr4 = "TOKEN4-s3cr3t";
        t.strAccount = "alice";
        t.strCliInfo = "cli";
        return t;
    }
    int calls = 0;
    bool throwOnCall = false;
};

}  // namespace test
}  // namespace nimbra
