#pragma once
// Counts how the transport's outgoing TCP connections fare, per connection kind, and every 60 s
// (on a 1000 ms timer of the transport thread's selector) sends the figures to the collector
// through TalvoReportManager. Every operation runs on the transport thread, except init, which
// may come from the thread that starts the transport and is guarded by its own lock.
#include <atomic>
#include <cstdint>

#include "common/ISingleton.h"
#include "common/SocketHandler.h"
#include "common/Sync.h"
#include "sarnic/talvoTrans/SarnicStatStructs.h"

namespace TransCommonV3 {
class SelectorEPoll;
}

namespace TalvoTrans {

class StatReportManager : public TransCommonV3::TimerHandler, public TransCommonV3::ISingleton<StatReportManager> {
public:
    static constexpr int kSlots = 5;

    static constexpr uint32_t kTimerIntervalMs = 1000;
    static constexpr uint32_t kReportIntervalSec = 60;
    // The shortest span the rates are taken over.
    static constexpr uint64_t kRateIntervalMs = 5000;
    static constexpr uint32_t kVersion = 4001;
    static constexpr uint32_t kTerminal = 3;

    // Once: a 1000 ms interval timer on `selector`. Always true.
    bool init(TransCommonV3::SelectorEPoll* selector);
    // Removes the timer from the selector, for a loop that is going away; the counters are
    // kept and a later init starts the report clock anew. On the loop's thread, or while the
    // loop does not run.
    void unInit();

    // One outgoing TCP session's outcome. transMode 2 = TCP; keyExchange is the flag the session
    // was opened with; durationMs is counted only on success.
    void recordConnectResult(uint16_t transMode, bool keyExchange, bool success, uint64_t durationMs);
    // A TCP connect that failed at once, before any attempt was under way.
    void incTcpConnectApiFail() { ++m_tcpConnectApiFailCnt; }
    // A transfer time-out.
    void incTcpTransTimeout() { ++m_abnormal.tcpTransTimeoutCnt; }
    // Transfer counters the engine feeds; no report carries them.
    void addRecvPackets(uint32_t n = 1) { m_recvPackets += n; }
    void addSendPackets(uint32_t n = 1) { m_sendPackets += n; }
    void addSendBytes(uint32_t n) { m_sendBytes += n; }
    void setTcpSessionCount(uint32_t n) { m_tcpSessionCount = n; }
    // Recomputes the per-second rates once at least 5 s have passed, then restarts the counters.
    void updateRates(uint64_t nowMs);
    // The loop millisecond from which updateRates recomputes (0 before its first call).
    uint64_t ratesDueMs() const { return m_lastRateMs == 0 ? 0 : m_lastRateMs + kRateIntervalMs; }

    // Runs the report check while TalvoReportManager is inited.
    void onTimer() override;
    // After the first check, due only when the next report is.
    uint64_t dueMs() override;
    // Builds the request text of every slot with something to tell, resets those slots and both
    // connect-call failure counters, and hands the text to TalvoReportManager.
    void reportConnectEventStat();

    // Slot for a connection kind: 0/1 TCP with/without key exchange, 2/3 mode 1, 4 any other.
    static int slotFor(uint16_t transMode, bool keyExchange);
    const SarnicConnectEventStatStruct& slot(int i) const { return m_slots[i]; }
    const SarnicAbnormalStatStruct& abnormal() const { return m_abnormal; }
    uint32_t tcpConnectApiFailCnt() const { return m_tcpConnectApiFailCnt; }
    uint32_t tcpSessionCount() const { return m_tcpSessionCount; }
    // Loop seconds of the last report (or of the first check); 0 before the first check.
    uint32_t lastReportSec() const { return m_firstCheckDone.load() ? m_lastReportSec.load() : 0u; }

private:
    friend class TransCommonV3::ISingleton<StatReportManager>;
    StatReportManager() = default;

    TransCommonV3::CriticalSection m_initLock;
    bool m_inited = false;
    TransCommonV3::SelectorEPoll* m_selector = nullptr;
    SarnicConnectEventStatStruct m_slots[kSlots];
    SarnicAbnormalStatStruct m_abnormal;
    uint32_t m_tcpConnectApiFailCnt = 0;
    uint32_t m_otherConnectApiFailCnt = 0;  // no component increments it
    uint64_t m_userId = 0;
    uint32_t m_appid = 0;
    // Written on the transport thread; atomic so that lastReportSec() may be read elsewhere.
    std::atomic<uint32_t> m_lastReportSec{0};
    std::atomic<bool> m_firstCheckDone{false};

    uint32_t m_recvPackets = 0;
    uint32_t m_sendPackets = 0;
    uint32_t m_sendBytes = 0;
    uint32_t m_recvPacketRate = 0;
    uint32_t m_sendPacketRate = 0;
    uint32_t m_sendByteRate = 0;
    uint64_t m_lastRateMs = 0;
    uint32_t m_tcpSessionCount = 0;
};

}  // namespace TalvoTrans
