#include "common/DnsAnalysisThread.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/SimpleHttpReportData.h"
#include "common/SocketAddress.h"
#include "common/TransLog.h"
#include "common/platform/Platform.h"

namespace TransCommonV3 {

bool DnsAnalysisThread::registerSender(SimpleHttpReportData* sender, const std::string& host) {
    if (sender == nullptr) return false;
    bool start = false;
    {
        ScopedLock lock(m_lock);
        Entry& e = m_pending[sender];
        e.action = kAdd;
        e.lastResolvedMs = 0;
        e.host = host;
        if (!m_active) {
            m_active = true;
            start = true;
        }
    }
    if (!start) m_wake.set();
    return start ? startRun() : true;
}

void DnsAnalysisThread::unregisterSender(SimpleHttpReportData* sender, const std::string& host) {
    if (sender == nullptr) return;
    {
        ScopedLock lock(m_lock);
        Entry& e = m_pending[sender];
        e.action = kRemove;
        if (e.host.empty()) e.host = host;
    }
    // The run ends at once when this was the last sender, not at its next due resolution.
    m_wake.set();
}

bool DnsAnalysisThread::startRun() {
    ScopedLock threadLock(m_threadLock);
    // The previous run, if any, has left its loop (it cleared m_active): joining it is bounded.
    ThreadBase::stop();
    if (ThreadBase::start()) return true;
    ScopedLock lock(m_lock);
    // Lets the next registration try again; the request stays in m_pending for that run.
    m_active = false;
    return false;
}

bool DnsAnalysisThread::active() {
    ScopedLock lock(m_lock);
    return m_active;
}

bool DnsAnalysisThread::joinIfIdle() {
    ScopedLock threadLock(m_threadLock);
    {
        ScopedLock lock(m_lock);
        // m_threadLock stays held up to the join, so no new run can start between this test and
        // the join.
        if (m_active) return false;
    }
    ThreadBase::stop();
    return true;
}

void DnsAnalysisThread::stop() {
    ScopedLock threadLock(m_threadLock);
    // Marked stopped first, then woken: the run sees the mark when it looks again.
    ThreadBase::markStopping();
    m_wake.set();
    ThreadBase::stop();
    ScopedLock lock(m_lock);
    m_active = false;
}

void DnsAnalysisThread::_wakeForClock(void* self) { static_cast<DnsAnalysisThread*>(self)->m_wake.set(); }

void DnsAnalysisThread::threadExecute() {
    SARNIC_LOG(5) << "start reportDnsAnalysis";
    // A test that moves the clock wakes the run to look at its due resolutions again.
    nimbra::clock::addAdvanceHook(&DnsAnalysisThread::_wakeForClock, this);
    std::vector<std::pair<SimpleHttpReportData*, std::string>> due;
    while (running()) {
        const uint64_t nowMs = nimbra::steadyMillis();
        uint64_t nextDueMs = UINT64_MAX;
        due.clear();
        {
            ScopedLock lock(m_lock);
            for (auto& p : m_pending) {
                if (p.second.action == kAdd)
                    m_working.emplace(p.first, p.second);  // an entry already there keeps its time
                else
                    m_working.erase(p.first);
            }
            m_pending.clear();
            if (m_working.empty()) {
                m_active = false;
                break;
            }
            for (auto& w : m_working) {
                Entry& e = w.second;
                if (e.lastResolvedMs == 0 || nowMs - e.lastResolvedMs >= kResolveIntervalMs) {
                    e.lastResolvedMs = nowMs;
                    due.emplace_back(w.first, e.host);
                }
                nextDueMs = std::min(nextDueMs, e.lastResolvedMs + kResolveIntervalMs);
            }
        }
        // Outside the lock: a resolution may take seconds.
        for (const auto& d : due) analysisDns(d.first, d.second);
        // Asleep until the next resolution falls due, a registration changes, or stop().
        const uint64_t afterMs = nimbra::steadyMillis();
        if (running() && nextDueMs > afterMs)
            m_wake.wait(static_cast<uint32_t>(std::min<uint64_t>(nextDueMs - afterMs, kResolveIntervalMs)));
    }
    nimbra::clock::removeAdvanceHook(&DnsAnalysisThread::_wakeForClock, this);
    SARNIC_LOG(5) << "exit reportDnsAnalysis";
}

void DnsAnalysisThread::analysisDns(SimpleHttpReportData* sender, const std::string& host) {
    if (sender == nullptr) return;
    const std::string ip = detectIpStack(host);
    if (ip.empty()) {
        SARNIC_LOG(5) << "fail to get IP address from DominName: " << host;
        return;
    }
    sender->setRemoteAddress(SocketAddress(ip, sender->port()));
    SARNIC_LOG(6) << "detect remote addr info " << ip << " DominName: " << host;
}

}  // namespace TransCommonV3
