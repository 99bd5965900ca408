#pragma once
// A socket object without an operating-system socket: it rides the loop's one-second tick and,
// when the derived class is also a TimerAlarmCallback, becomes the loop's timer alarm once
// attached. Destroying it detaches it. Loop thread only.
#include "common/HighAccuTimerAlarm.h"
#include "common/SocketBase.h"

namespace TransCommonV3 {

class SelectorEPoll;

class TimerFd : public SocketBase {
public:
    TimerFd() : SocketBase(kSocketTimer, nullptr) {}
    ~TimerFd() override;

    int onReadSocket() override { return 0; }
    int onWriteSocket() override { return -1; }
    int SendBin(const SocketAddress&, const char*, uint32_t) override { return 0; }
    int SendBin(uint32_t, uint16_t, const char*, uint32_t) override { return 0; }
    virtual void attach(SelectorEPoll* selector);

private:
    SelectorEPoll* m_selector = nullptr;
    TimerAlarmCallback* m_alarmPart = nullptr;  // this object as the loop's alarm, if it is one
};

}  // namespace TransCommonV3
