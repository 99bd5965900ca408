#include "sarnic/talvoTrans/StatReportManager.h"

#include "common/SelectorEPoll.h"

namespace TalvoTrans {

bool StatReportManager::init(TransCommonV3::SelectorEPoll* selector) {
    TransCommonV3::ScopedLock lock(m_initLock);
    if (m_inited) return true;
    m_interval = 1000;
    if (selector != nullptr) selector->addTimerHandler(this);
    m_inited = true;
    return true;
}

int StatReportManager::slotFor(uint16_t transMode, bool keyExchange) {
    if (transMode == 2) return keyExchange ? 0 : 1;
    if (transMode == 1) return keyExchange ? 2 : 3;
    return 4;
}

void StatReportManager::recordConnectResult(uint16_t transMode, bool keyExchange, bool success,
                                            uint64_t durationMs) {
    SarnicConnectEventStatStruct& s = m_slots[slotFor(transMode, keyExchange)];
    if (!success) {
        ++s.connFailCnt;
        return;
    }
    ++s.connSuccCnt;
    if (durationMs < s.minDelay) s.minDelay = durationMs;
    if (durationMs > s.maxDelay) s.maxDelay = durationMs;
    s.totalDelay += durationMs;
}

void StatReportManager::updateRates(uint64_t nowMs) {
    if (m_lastRateMs == 0) {
        m_lastRateMs = nowMs;
        return;
    }
    const uint64_t elapsed = nowMs - m_lastRateMs;
    if (elapsed < 5000) return;
    m_recvPacketRate = static_cast<uint32_t>(m_recvPackets * 1000ull / elapsed);
    m_sendPacketRate = static_cast<uint32_t>(m_sendPackets * 1000ull / elapsed);
    m_sendByteRate = static_cast<uint32_t>(m_sendBytes * 1000ull / elapsed);
    m_recvPackets = m_sendPackets = m_sendBytes = 0;
    m_lastRateMs = nowMs;
}

// The report check and the sending are completed together with TalvoReportManager.
void StatReportManager::onTimer() {}
void StatReportManager::reportConnectEventStat() {}

}  // namespace TalvoTrans
