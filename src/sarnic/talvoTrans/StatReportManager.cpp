/*
 * Adds up connect outcomes in one slot per connection kind and turns the filled slots into HTTP
 * requests for the report sender. recordConnectResult feeds the slots; onTimer decides when a
 * report is due and reportConnectEventStat builds it, hands it over and starts the slots again
 * from zero. dueMs mirrors onTimer's condition, so the two must change together. The packet and
 * byte rates are a separate calculation that does not enter the report.
 */
#include "sarnic/talvoTrans/StatReportManager.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "common/Clock.h"
#include "common/LoopClock.h"
#include "common/SelectorEPoll.h"
#include "common/TransLog.h"
#include "sarnic/talvoTrans/TalvoReportManager.h"

namespace TalvoTrans {

bool StatReportManager::init(TransCommonV3::SelectorEPoll* selector) {
    TransCommonV3::ScopedLock lock(m_initLock);
    if (m_inited) return true;
    m_interval = kTimerIntervalMs;
    m_lastFired = 0;
    m_selector = selector;
    if (selector != nullptr) selector->addTimerHandler(this);
    m_inited = true;
    return true;
}

void StatReportManager::unInit() {
    TransCommonV3::ScopedLock lock(m_initLock);
    if (!m_inited) return;
    if (m_selector != nullptr) m_selector->removeTimerHandler(this);
    m_selector = nullptr;
    // The next onTimer then only notes the time, so a full interval passes before a report.
    m_firstCheckDone = false;
    m_inited = false;
}

int StatReportManager::slotFor(uint16_t transMode, bool keyExchange) {
    if (transMode == 2) return keyExchange ? 0 : 1;
    if (transMode == 1) return keyExchange ? 2 : 3;
    return 4;
}

void StatReportManager::recordConnectResult(uint16_t transMode, bool keyExchange, bool success, uint64_t durationMs) {
    SarnicConnectEventStatStruct& s = m_slots[slotFor(transMode, keyExchange)];
    if (!success) {
        ++s.connFailCnt;
        return;
    }
    // Only the sum is kept here; the average is worked out at report time. Successes of 30 and 50
    // ms give minDelay 30, maxDelay 50 and totalDelay 80, hence avgDelay 40.
    ++s.connSuccCnt;
    if (durationMs < s.minDelay) s.minDelay = durationMs;
    if (durationMs > s.maxDelay) s.maxDelay = durationMs;
    s.totalDelay += durationMs;
}

void StatReportManager::updateRates(uint64_t nowMs) {
    // Zero means no span has begun: the first call only marks its start.
    if (m_lastRateMs == 0) {
        m_lastRateMs = nowMs;
        return;
    }
    const uint64_t elapsed = nowMs - m_lastRateMs;
    if (elapsed < kRateIntervalMs) return;
    // Multiplying before dividing keeps the fraction: 300 packets in 6000 ms give 50 per second,
    // where 300 / 6000 would be 0. The early return above also rules out a zero divisor.
    m_recvPacketRate = static_cast<uint32_t>(m_recvPackets * 1000ull / elapsed);
    m_sendPacketRate = static_cast<uint32_t>(m_sendPackets * 1000ull / elapsed);
    m_sendByteRate = static_cast<uint32_t>(m_sendBytes * 1000ull / elapsed);
    m_recvPackets = m_sendPackets = m_sendBytes = 0;
    m_lastRateMs = nowMs;
}

// With the last report at second 100 the result is at least 160000 ms, so the loop need not wake
// each second in between.
uint64_t StatReportManager::dueMs() {
    const uint64_t interval = TimerHandler::dueMs();
    if (!m_firstCheckDone.load()) return interval;
    // onTimer reports once the loop's seconds reach the last report's plus the interval.
    return std::max(interval, (static_cast<uint64_t>(m_lastReportSec.load()) + kReportIntervalSec) * 1000u);
}

void StatReportManager::onTimer() {
    // While the sender is not inited the report clock does not start either.
    if (!TalvoReportManager::getInstance()->inited()) return;
    const uint32_t now = TransCommonV3::loopSeconds();
    if (!m_firstCheckDone) {
        m_firstCheckDone = true;
        m_lastReportSec = now;
        return;
    }
    // Unsigned subtraction gives the right span even when the seconds counter has wrapped.
    if (now - m_lastReportSec < kReportIntervalSec) return;
    m_lastReportSec = now;
    reportConnectEventStat();
}

void StatReportManager::reportConnectEventStat() {
    TalvoReportManager* sender = TalvoReportManager::getInstance();
    const std::string host = sender->host();
    const uint32_t nowSec = static_cast<uint32_t>(nimbra::now() / 1000u);
    std::string text;
    for (int i = 0; i < kSlots; ++i) {
        SarnicConnectEventStatStruct& s = m_slots[i];
        if (s.empty()) continue;
        s.userId = m_userId;
        s.appid = m_appid;
        s.time = nowSec;
        // Slots count from 0, connection types from 1: slot 0 is sent as 1, slot 4 as 5.
        s.connType = static_cast<uint16_t>(i + 1);
        s.terminal = kTerminal;
        s.version = kVersion;
        // A slot with failures only would divide by zero; its avgDelay stays 0 from the last
        // reset.
        if (s.connSuccCnt > 0) s.avgDelay = s.totalDelay / s.connSuccCnt;
        s.connApiFailCnt = i < 2 ? m_tcpConnectApiFailCnt : m_otherConnectApiFailCnt;
        std::ostringstream query;
        s.writeQuery(query);
        text += buildReportRequest(query.str(), host);
        s.reset();
    }
    m_tcpConnectApiFailCnt = 0;
    m_otherConnectApiFailCnt = 0;
    if (text.empty()) return;
    const int ret = sender->sendData(text);
    SARNIC_LOG(5) << "Report data, ret=" << ret;
}

}  // namespace TalvoTrans
