#pragma once
// Resolves the collector host names of the registered report senders every 120 s on a thread of
// its own and hands each sender its first address. The thread sleeps until the next resolution
// is due or a registration changes; it starts with the first registration and ends by itself at
// once (after a resolution under way) when nothing is registered any more; a later registration starts it anew and
// first joins the run that ended. Touches a sender only through its address lock. Its own lock is innermost: nothing
// else is taken while it is held. Safe from any thread.
#include <cstdint>
#include <map>
#include <string>

#include "common/ISingleton.h"
#include "common/Sync.h"
#include "common/ThreadBase.h"

namespace TransCommonV3 {

class SimpleHttpReportData;

class DnsAnalysisThread : public ThreadBase, public ISingleton<DnsAnalysisThread> {
public:
    static constexpr uint64_t kResolveIntervalMs = 120000;

    // Resolve `host` for `sender` now and every 120 s, starting the thread when it does not
    // run. False only when the thread was needed and could not be started.
    bool registerSender(SimpleHttpReportData* sender, const std::string& host);
    // Stop resolving for `sender`; the thread ends once nothing is left.
    void unregisterSender(SimpleHttpReportData* sender, const std::string& host);

    // Ends the thread now, whatever is registered, and joins it. For process shutdown: a
    // registration racing with it may wait for the next registration to be served.
    void stop() override;
    void threadExecute() override;
    // Resolves `host` and stores its first address, with the sender's port, in the sender. A
    // failure is logged and leaves the sender's previous address in place.
    void analysisDns(SimpleHttpReportData* sender, const std::string& host);

    // True while a run of the thread serves registrations (it may be about to end).
    bool active();
    // When no run is active, joins the one that ended and releases its handle, then true;
    // false while a run is active. For owners that must see every thread gone (tests, process
    // shutdown); a later registration does the same by itself.
    bool joinIfIdle();

private:
    friend class ISingleton<DnsAnalysisThread>;
    DnsAnalysisThread() = default;

    enum Action : uint8_t { kAdd = 1, kRemove = 2 };
    struct Entry {
        Action action = kAdd;
        uint64_t lastResolvedMs = 0;  // steady milliseconds; 0 = never
        std::string host;
    };

    bool startRun();
    static void _wakeForClock(void* self);

    CriticalSection m_lock;  // guards the maps and m_active
    std::map<SimpleHttpReportData*, Entry> m_pending;
    std::map<SimpleHttpReportData*, Entry> m_working;  // the thread's own; merged under m_lock
    // Set by the registration that starts a run, cleared by the run in the same locked step in
    // which it finds nothing registered, so no registration can fall between the two.
    bool m_active = false;

    // Serialises starting and joining runs; taken before m_lock, never while m_lock is held.
    CriticalSection m_threadLock;
    // Wakes the run for a registration change, for stop() and for a test moving the clock.
    AutoResetEvent m_wake;
};

}  // namespace TransCommonV3
