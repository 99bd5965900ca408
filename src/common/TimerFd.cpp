#include "common/TimerFd.h"

#include "common/SelectorEPoll.h"

namespace TransCommonV3 {

void TimerFd::attach(SelectorEPoll* selector) {
    m_selector = selector;
    if (selector == nullptr) return;
    selector->addSocket(this, 0, SelectorEPoll::kMaskRead);
    m_alarmPart = dynamic_cast<TimerAlarmCallback*>(this);
    if (m_alarmPart != nullptr) selector->setTimerAlarm(m_alarmPart);
}

TimerFd::~TimerFd() {
    if (m_selector == nullptr) return;
    // The alarm part of a class deriving from both is already destroyed; compare pointers only.
    if (m_alarmPart != nullptr && m_selector->timerAlarm() == m_alarmPart) m_selector->setTimerAlarm(nullptr);
    m_selector->removeSocket(this);
}

}  // namespace TransCommonV3
