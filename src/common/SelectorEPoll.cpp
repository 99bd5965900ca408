#include "common/SelectorEPoll.h"

#include <algorithm>

#include "common/Clock.h"
#include "common/LoopClock.h"
#include "common/SpinLook.h"
#include "common/TransLog.h"
#include "common/WindowPipe.h"

namespace TransCommonV3 {

using nimbra::platform::WaitEntry;

void SelectorEPoll::setTimerAlarm(TimerAlarmCallback* alarm) {
    NIMBRA_CHECK_OWNER(m_owner);
    m_alarm = alarm;
}

TimerAlarmCallback* SelectorEPoll::timerAlarm() const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_alarm;
}

bool SelectorEPoll::isRegistered(SocketBase* socket) const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_sockets.count(socket) != 0;
}

size_t SelectorEPoll::socketCount() const {
    NIMBRA_CHECK_OWNER(m_owner);
    return m_sockets.size();
}

// Read interest is switched on whatever the masks say. Write interest goes on with newMask, goes
// off if only oldMask had it, and otherwise stays as it was.
void SelectorEPoll::addSocket(SocketBase* socket, uint32_t oldMask, uint32_t newMask) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (socket == nullptr) return;
    m_sockets.insert(socket);
    socket->setReadInterest(true);
    if (newMask & kMaskWrite)
        socket->setWriteInterest(true);
    else if (oldMask & kMaskWrite)
        socket->setWriteInterest(false);
}

void SelectorEPoll::removeSocket(SocketBase* socket) {
    NIMBRA_CHECK_OWNER(m_owner);
    // The vectors of the current pass may still hold this pointer, and the mark keeps the loop
    // from using it. The close set needs its own erase, because its entries can outlive the marks,
    // which are cleared after each pass.
    m_destroyedInLoop.insert(socket);
    // The sets of this pass are rebuilt from m_passSockets, which the destroyed-in-loop set
    // guards; nothing else holds the handle.
    m_closeSet.erase(socket);
    if (m_sockets.erase(socket) == 0) {
        SARNIC_LOG(3) << "removeSocket but not find socket id: " << (socket ? socket->handle() : kInvalidSocket);
    }
}

bool SelectorEPoll::requestClose(SocketBase* socket) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (socket == nullptr || destroyedInLoop(socket) || socket->type() != kSocketUdp || socket->alive()) return false;
    m_closeSet.insert(socket);
    return true;
}

void SelectorEPoll::addTimerHandler(TimerHandler* handler) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (handler != nullptr) m_timerHandlers.insert(handler);
}

void SelectorEPoll::removeTimerHandler(TimerHandler* handler) {
    NIMBRA_CHECK_OWNER(m_owner);
    m_timerHandlers.erase(handler);
}

// exchange returns the old value, so m_running is raised only when a pending stop is withdrawn,
// not when false is set again.
void SelectorEPoll::setStopRequested(bool flag) {
    const bool was = m_stopRequested.exchange(flag);
    if (was && !flag) m_running.store(true);
}

void SelectorEPoll::UnInit() {
    NIMBRA_CHECK_OWNER(m_owner);
    SARNIC_LOG(5) << "UnInit";
}

bool SelectorEPoll::existUdpOrTcpConnect() {
    NIMBRA_CHECK_OWNER(m_owner);
    for (SocketBase* s : m_sockets) {
        if (s->type() == kSocketUdp || s->type() == kSocketTcp) {
            SARNIC_LOG(5) << "exist socket type:" << static_cast<int>(s->type());
            return true;
        }
    }
    return false;
}

void SelectorEPoll::secondTick() {
    const uint32_t nowS = loopSeconds();
    // A time-out may close and delete sockets, which removes them from the set; walk a copy.
    const std::vector<SocketBase*> sockets(m_sockets.begin(), m_sockets.end());
    for (SocketBase* s : sockets) {
        if (destroyedInLoop(s) || m_sockets.count(s) == 0) continue;
        s->CloseTimeout(nowS, 0);
    }
    m_lastTick = loopMillis();
}

void SelectorEPoll::intervalCheck() {
    const uint64_t nowMs = loopMillis();
    const std::vector<TimerHandler*> handlers(m_timerHandlers.begin(), m_timerHandlers.end());
    for (TimerHandler* h : handlers) {
        if (m_timerHandlers.count(h) == 0) continue;  // removed by an earlier handler
        if (nowMs >= h->dueMs()) {
            h->m_lastFired = nowMs;
            h->onTimer();
        }
    }
    m_lastTimerCheck = nowMs;
}

uint64_t SelectorEPoll::_tickDueMs() const {
    uint64_t due = UINT64_MAX;
    for (const SocketBase* s : m_sockets) due = std::min(due, s->tickDueMs());
    return due == UINT64_MAX ? due : std::max(due, m_lastTick + kTickMs);
}

uint32_t SelectorEPoll::_waitMs() {
    const uint64_t nowMs = loopMillis();
    uint64_t due = _tickDueMs();
    // A handler fires at the first look at least kTimerCheckMs after the last one that finds it
    // due: the loop wakes when the first such look comes.
    for (TimerHandler* h : m_timerHandlers) {
        const uint64_t handlerDue = h->dueMs();
        if (handlerDue != UINT64_MAX) due = std::min(due, std::max(m_lastTimerCheck + kTimerCheckMs, handlerDue));
    }
    uint64_t waitMs = due > nowMs ? due - nowMs : 0;
    if (m_alarm != nullptr) waitMs = std::min<uint64_t>(waitMs, m_alarm->nextTimeout(nowMs));
    // A wait in whole milliseconds fits 32 bits; with nothing due the loop sleeps until woken.
    return static_cast<uint32_t>(std::min<uint64_t>(waitMs, kLongestWaitMs));
}

void SelectorEPoll::_wakeForClock(void* self) {
    if (WindowPipe* pipe = static_cast<SelectorEPoll*>(self)->m_wakePipe.load()) pipe->notify();
}

void SelectorEPoll::run() {
    // A second thread entering a running loop would share its sets.
    NIMBRA_CHECK_OWNER(m_owner);
    m_owner.bindToCurrentThread();
    m_lastTick = 0;
    m_lastTimerCheck = 0;
    // Clear the request before raising the flag: a stop set once running() shows true is kept.
    m_stopRequested.store(false);
    m_running.store(true);
    refreshLoopClock();
    // A test that moves the clock wakes the loop to look at its timers again.
    nimbra::clock::addAdvanceHook(&SelectorEPoll::_wakeForClock, this);
    while (m_running.load()) {
        if (loopMillis() >= _tickDueMs()) secondTick();
        if (loopMillis() - m_lastTimerCheck >= kTimerCheckMs) intervalCheck();
        selectAndHandleFd(_waitMs());
        m_destroyedInLoop.clear();
        if (m_alarm != nullptr) m_alarm->onTimer(loopMillis());
        if (m_stopRequested.load()) {
            secondTick();
            intervalCheck();
            m_destroyedInLoop.clear();
            existUdpOrTcpConnect();
            m_running.store(false);
        }
    }
    nimbra::clock::removeAdvanceHook(&SelectorEPoll::_wakeForClock, this);
    m_owner.release();
}

void SelectorEPoll::deliverClose(SocketBase* socket) {
    if (socket->handler() != nullptr)
        socket->handler()->onClose(socket);
    else
        SARNIC_LOG(3) << "socket m_pHandler is null, sessionId:" << socket->sessionId();
}

size_t SelectorEPoll::buildPass() {
    m_passSockets.clear();
    m_passEntries.clear();
    size_t reads = 0, writes = 0;
    const size_t n = m_sockets.size();
    // The set may have shrunk since the last pass, and advancing an iterator past its end is
    // undefined.
    if (m_rotation >= n) m_rotation = 0;
    bool leftOut = false;
    auto it = m_sockets.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(m_rotation));
    for (size_t i = 0; i < n; ++i, ++it) {
        if (it == m_sockets.end()) it = m_sockets.begin();
        SocketBase* s = *it;
        if (s == nullptr || requestClose(s)) continue;
        if (s->handle() == kInvalidSocket) continue;  // timer objects have no handle to wait on
        const bool r = s->readInterest(), w = s->writeInterest();
        if (!r && !w) continue;
        WaitEntry e;
        e.handle = s->handle();
        if (r) {
            if (reads < kMaxPerSet) {
                e.wantRead = true;
                ++reads;
            } else {
                // Were kMaxPerSet 4 with 6 readers, a pass from position 0 would serve 0 to 3, and
                // the next would start at 4 and serve 4, 5, 0 and 1.
                leftOut = true;
            }
        }
        if (w) {
            if (writes < kMaxPerSet) {
                e.wantWrite = true;
                ++writes;
            } else {
                leftOut = true;
            }
        }
        if (!e.wantRead && !e.wantWrite) continue;
        // Index i stands for the same socket in both vectors; selectAndHandleFd relies on that to
        // match results to sockets.
        m_passEntries.push_back(e);
        m_passSockets.push_back(s);
    }
    // Start the next pass after the ones served first, so the left-out ones come first then.
    if (leftOut) m_rotation = (m_rotation + kMaxPerSet) % n;

    // A close handler may delete sockets; take the set first.
    std::set<SocketBase*> closing;
    closing.swap(m_closeSet);
    for (SocketBase* s : closing) {
        if (destroyedInLoop(s)) continue;
        deliverClose(s);
    }
    return m_passSockets.size();
}

void SelectorEPoll::selectAndHandleFd(uint32_t waitMs) {
    if (buildPass() == 0) {
        // Nothing to wait on: sleep instead of spinning.
        nimbra::platform::sleepMillis(kIdleSleepMs);
        refreshLoopClock();
        return;
    }
    uint64_t waitMicros = static_cast<uint64_t>(waitMs) * 1000u;
    int result = 0;
    bool posted = _postedSinceSeen();
    if (!posted && m_lastPassReady && m_spinAfterReadyMicros != 0 && waitMicros != 0) {
        // Bounded by the wait it replaces: no timer is looked at later for it.
        nimbra::SpinLook look(std::min<uint64_t>(m_spinAfterReadyMicros, waitMicros));
        while ((result = nimbra::platform::waitReady(m_passEntries.data(), m_passEntries.size(), 0)) == 0 &&
               !(posted = _postedSinceSeen()) && look.step()) {
        }
        const uint64_t spent = look.elapsedMicros();
        waitMicros = waitMicros > spent ? waitMicros - spent : 0;
    }
    if (result == 0 && !posted && waitMicros != 0) {
        m_blocked.store(true);
        posted = _postedSinceSeen();
        if (!posted) result = nimbra::platform::waitReady(m_passEntries.data(), m_passEntries.size(), waitMicros);
        m_blocked.store(false);
    }
    // What was posted up to here runs in this pass (the alarm's commands after this wait).
    m_seenPosted = m_posted.load();
    refreshLoopClock();
    m_lastPassReady = result > 0 || posted;
    if (result == 0) return;
    if (result < 0) {
        if (result == nimbra::platform::kWaitBadHandle) {
            for (size_t i = 0; i < m_passSockets.size(); ++i) {
                SocketBase* s = m_passSockets[i];
                if (!m_passEntries[i].invalid || destroyedInLoop(s)) continue;
                deliverClose(s);
            }
        } else {
            SARNIC_LOG(5) << "select fd error:" << nimbra::platform::lastSocketError();
        }
        nimbra::platform::sleepMillis(kErrorSleepMs);
        refreshLoopClock();
        return;
    }
    for (size_t i = 0; i < m_passSockets.size(); ++i) {
        SocketBase* s = m_passSockets[i];
        if (destroyedInLoop(s)) continue;
        if (m_passEntries[i].readable) onReadSocket(s);
        if (destroyedInLoop(s)) continue;
        if (m_passEntries[i].writable) onWriteSocket(s);
    }
}

void SelectorEPoll::onReadSocket(SocketBase* socket) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (destroyedInLoop(socket)) {
        SARNIC_LOG(5) << "DESTROY IN LOOP FOUND, " << static_cast<const void*>(socket);
        return;
    }
    socket->onReadSocket();
}

void SelectorEPoll::onWriteSocket(SocketBase* socket) {
    NIMBRA_CHECK_OWNER(m_owner);
    if (destroyedInLoop(socket)) {
        SARNIC_LOG(5) << "onWriteSocket DESTROY IN LOOP FOUND, " << static_cast<const void*>(socket);
        return;
    }
    socket->onWriteSocket();
}

}  // namespace TransCommonV3
