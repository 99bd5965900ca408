#pragma once
// A single-threaded event loop: waits on the sockets registered with it, dispatches their
// readiness, delivers closes to their handlers and drives the per-socket one-second tick, the
// interval TimerHandlers and an optional high-accuracy timer alarm. Each wait lasts until the
// earliest of those is due, or until a socket (its wake-up pipe among them) is ready. The thread inside run() owns
// the loop and every owned operation checks it; while no thread runs the loop (set-up before,
// take-down after) any thread may use it. Other threads reach a running loop through their own
// queues and a WindowPipe notify.
//
// The path of a transport event from a socket to the AP link's ConnectionCallback, which is
// called on the connection service's own thread (never the transport thread):
//  1. Transport thread (TcpTransThread::threadExecute, sarnic/tcpTrans/TcpTransMain.cpp) runs
//     SelectorEPoll::run(); selectAndHandleFd() waits in platform::waitReady and calls
//     onReadSocket/onWriteSocket of each ready socket.
//  2. TcpSocket (common/TcpSocket.cpp): a completed non-blocking connect calls its handler's
//     onConnected; received bytes go to onDataRecv; an end goes to onClose.
//  3. TcpSessionManager (sarnic/tcpTrans/TcpSessionManager.cpp), the handler: onConnected runs
//     TcpSession::markConnected at once, or, for a session opened with waitForKeyExchange, when
//     TcpProtoAdapterImpl::onData meets the key-exchange answer (TcpSession::onKeyExchange).
//     Received packets go to the session's receive queue (TcpMutexTransactionManager), which
//     posts a data-ready event; closes and time-outs post their events from onClose and
//     checkTcpSession.
//  4. TcpTransEventManager::post (sarnic/tcpTrans/TcpTransEventManager.cpp) hands the engine's
//     TransEvent to the listener that SarnicTransManager::init registered: SarnicCallBack, which
//     calls SarnicTransEventManager::notifyEvent (sarnic/SarnicTransEventManager.cpp). That
//     converts it (feeding the connect statistics), finds the interface owning the session in
//     SarnicTransManager's session infos and pushes the record into that interface's
//     SarnicTransWaitEvent queue, waking its waiter. This is where the event leaves the
//     transport thread.
//  5. Connection service thread (ConnectionServiceImpl::_run, nimbra/internal/link/
//     ConnectionServiceImpl.cpp) blocks in SarnicTrans::waitEvent (sarnic/SarnicTrans.cpp) until
//     the event wakes it; waitEvent drops events of sessions already closed, re-checks data-ready
//     events and forgets a session at its terminal event.
//  6. _run logs the event and calls ConnectionCallback::onConnected / onConnectFailed /
//     onDisconnected (with the reason read from the event's close reason and error) / onRecvLoan
//     (nimbra/internal/link/ConnectionService.h) on that same thread; received bytes are lent out of the receive queue,
//     not copied (common/RecvLoan.h), and the receiver posts the work on to the SDK thread itself, giving the loan back
//     once processed.
#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "common/HighAccuTimerAlarm.h"
#include "common/SocketBase.h"
#include "common/SocketHandler.h"
#include "common/ThreadOwner.h"
#include "common/platform/Platform.h"

namespace TransCommonV3 {

class WindowPipe;

class SelectorEPoll {
public:
    static constexpr uint32_t kMaskRead = 0x1;
    static constexpr uint32_t kMaskWrite = 0x4;
    // The most sockets one pass waits on for each kind of readiness.
    static constexpr size_t kMaxPerSet = 64;
    // The closest two per-socket ticks come (each runs only when a socket's time-out can be due),
    // and the closest two looks at the interval timers.
    static constexpr uint32_t kTickMs = 1000;
    static constexpr uint32_t kTimerCheckMs = 500;
    static constexpr uint32_t kIdleSleepMs = 20;
    // The longest single wait with nothing due; a wake-up or a socket ends it sooner.
    static constexpr uint32_t kLongestWaitMs = 3600u * 1000u;
    static constexpr uint32_t kErrorSleepMs = 10;

    SelectorEPoll() = default;
    ~SelectorEPoll() = default;
    SelectorEPoll(const SelectorEPoll&) = delete;
    SelectorEPoll& operator=(const SelectorEPoll&) = delete;

    // Registers the socket (read interest always on; write interest follows kMaskWrite).
    void addSocket(SocketBase* socket, uint32_t oldMask, uint32_t newMask);
    // Unregisters the socket; it is not called again in the current pass.
    void removeSocket(SocketBase* socket);
    // For a failed UDP socket: queue its close for the handler. False (nothing done) for any
    // other socket.
    bool requestClose(SocketBase* socket);
    void addTimerHandler(TimerHandler* handler);
    void removeTimerHandler(TimerHandler* handler);
    void setTimerAlarm(TimerAlarmCallback* alarm);
    TimerAlarmCallback* timerAlarm() const;
    // The pipe that wakes this loop (its WindowPipe's init sets it, its release clears it): a
    // test moving the clock wakes the loop through it, so that a wait until the next due time
    // looks again at once. Safe from any thread.
    void setWakePipe(WindowPipe* pipe) { m_wakePipe.store(pipe); }

    // After a pass that found a socket ready, the next wait first looks for readiness without
    // blocking for up to this long (0, the default: never): the answer to what the pass sent, or
    // the next command, usually follows within it and is then served without a wake-up. Set
    // before run().
    void setSpinAfterReadyMicros(uint32_t micros) { m_spinAfterReadyMicros = micros; }

    // Safe from any thread. Marks work posted for the loop's next pass (a command its alarm
    // runs); true when the loop is blocked in its wait, or not running, and so must be woken
    // through its pipe. A loop still awake or looking for readiness finds the mark itself, so
    // the poster spares the wake-up's write and the loop its read.
    bool notePosted() {
        m_posted.fetch_add(1);
        return m_blocked.load() || !m_running.load();
    }

    // The loop; returns after the pass that sees stop-requested.
    void run();
    // Safe from any thread. Follow it with a pipe notify to end a wait early.
    void setStopRequested(bool flag);
    // Safe from any thread.
    bool running() const { return m_running.load(); }
    void UnInit();
    bool existUdpOrTcpConnect();

    void onReadSocket(SocketBase* socket);
    void onWriteSocket(SocketBase* socket);

    // Safe from any thread. True on the thread running the loop, or on any thread while the
    // loop is not running.
    bool isInLoopThread() const { return m_owner.isOwnerThread(); }
    // Safe from any thread. The owner of the loop, for the objects that live on its thread.
    const ThreadOwner& owner() const { return m_owner; }

    bool isRegistered(SocketBase* socket) const;
    size_t socketCount() const;

private:
    void selectAndHandleFd(uint32_t waitMs);
    // How long the next wait may last: until the tick, the next interval timer that can fire or
    // the alarm's next timer, whichever comes first. Nothing else is timed on the loop; other
    // threads wake it through its pipe.
    uint32_t _waitMs();
    static void _wakeForClock(void* self);
    // Returns the number of sockets placed in the pass.
    size_t buildPass();
    void deliverClose(SocketBase* socket);
    void secondTick();
    // When the per-socket tick next has work: the earliest socket's due time, not sooner than
    // kTickMs after the last tick; UINT64_MAX while no socket has a time-out.
    uint64_t _tickDueMs() const;
    void intervalCheck();
    bool destroyedInLoop(SocketBase* socket) const { return m_destroyedInLoop.count(socket) != 0; }

    std::atomic<bool> m_running{false};
    ThreadOwner m_owner;  // the thread inside run(), none outside
    std::atomic<bool> m_stopRequested{false};
    std::set<SocketBase*> m_sockets;
    std::set<TimerHandler*> m_timerHandlers;
    std::set<SocketBase*> m_destroyedInLoop;
    std::set<SocketBase*> m_closeSet;
    std::vector<SocketBase*> m_passSockets;
    std::vector<nimbra::platform::WaitEntry> m_passEntries;
    TimerAlarmCallback* m_alarm = nullptr;
    std::atomic<WindowPipe*> m_wakePipe{nullptr};
    bool _postedSinceSeen() const { return m_posted.load() != m_seenPosted; }

    uint32_t m_spinAfterReadyMicros = 0;
    // notePosted's marks and the loop's side of them: the loop raises m_blocked before its last
    // look at m_posted and blocks only when nothing new is there; a poster adds its mark before
    // it reads m_blocked. One of the two always sees the other.
    std::atomic<uint64_t> m_posted{0};
    std::atomic<bool> m_blocked{false};
    uint64_t m_seenPosted = 0;     // loop thread
    bool m_lastPassReady = false;  // the last wait found a socket ready
    uint64_t m_lastTick = 0;
    uint64_t m_lastTimerCheck = 0;
    // Where the next pass starts filling its sets, so that with more than 64 sockets wanting
    // one kind of readiness every socket gets its turn.
    size_t m_rotation = 0;
};

}  // namespace TransCommonV3
