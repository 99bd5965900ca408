#pragma once
// The transport engine's timer alarm: attached to the transport thread's selector it becomes
// that loop's alarm and runs the engine's loop timers on every pass. Loop thread only.
#include "common/HighAccuTimerAlarm.h"
#include "common/ISingleton.h"
#include "common/TimerFd.h"

namespace TcpTransV1 {

class TcpHighAccuTimerManager : public TransCommonV3::HighAccuTimerAlarm,
                                public TransCommonV3::TimerFd,
                                public TransCommonV3::ISingleton<TcpHighAccuTimerManager> {
private:
    friend class TransCommonV3::ISingleton<TcpHighAccuTimerManager>;
    TcpHighAccuTimerManager() = default;
};

}  // namespace TcpTransV1
