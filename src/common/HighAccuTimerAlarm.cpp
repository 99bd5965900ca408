#include "common/HighAccuTimerAlarm.h"

#include <algorithm>
#include <atomic>

#include "common/TransLog.h"

namespace TransCommonV3 {
namespace {
std::atomic<uint32_t> g_nextTimerId{1};
}

HighAccuTimerBase::HighAccuTimerBase() : m_id(g_nextTimerId.fetch_add(1)) {}

HighAccuTimerAlarm::~HighAccuTimerAlarm() {
    for (HighAccuTimerBase* t : m_loopTimers) delete t;
}

uint32_t HighAccuTimerAlarm::nextTimeout(uint64_t nowMs) {
    uint32_t wait = m_coarse ? HighAccuTimerBase::kNever : kFineWaitMs;
    if (m_coarse)
        for (HighAccuTimerBase* t : m_loopTimers) wait = std::min(wait, t->msUntilDue(nowMs));
    if (m_oneShots.empty()) return wait;
    const uint64_t earliest = m_oneShots.begin()->first;
    // Already due: wait 1 ms rather than 0, so the loop still looks at its sockets.
    if (earliest <= nowMs) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(earliest - nowMs, wait));
}

void HighAccuTimerAlarm::onTimer(uint64_t nowMs) {
    for (HighAccuTimerBase* t : m_loopTimers) t->run();
    // Take each due timer out before calling it: a callback may add or cancel others.
    while (!m_oneShots.empty() && m_oneShots.begin()->first <= nowMs) {
        OneShot cb = std::move(m_oneShots.begin()->second.callback);
        // The handle is read from the entry, so this must come before the entry is erased. A
        // callback that cancels its own handle then finds nothing.
        m_byHandle.erase(m_oneShots.begin()->second.handle);
        m_oneShots.erase(m_oneShots.begin());
        if (cb) cb();
    }
}

uint32_t HighAccuTimerAlarm::addLoopTimer(HighAccuTimerBase* timer) {
    m_loopTimers.push_back(timer);
    SARNIC_LOG(6) << "HighAcc add timerId:" << timer->id() << ", size:" << m_loopTimers.size();
    return timer->id();
}

HighAccuTimerAlarm::Handle HighAccuTimerAlarm::addOneShot(uint64_t expiryMs, OneShot callback) {
    const Handle h = m_nextHandle++;
    // Multimap iterators stay valid while other entries come and go, so the stored one serves
    // until this timer fires or is cancelled.
    m_byHandle.emplace(h, m_oneShots.emplace(expiryMs, Pending{h, std::move(callback)}));
    return h;
}

void HighAccuTimerAlarm::cancelOneShot(Handle handle) {
    auto it = m_byHandle.find(handle);
    if (it == m_byHandle.end()) return;
    m_oneShots.erase(it->second);
    m_byHandle.erase(it);
}

}  // namespace TransCommonV3
