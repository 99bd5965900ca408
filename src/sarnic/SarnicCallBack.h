#pragma once
// The TCP engine's listener: hands events to the facade's router and gives out the process's
// session ids (1, 2, 3, ...). onEvent runs on the transport thread (data events also on the
// reading thread); the others on the connecting thread.
#include <cstdint>

#include "common/Sync.h"
#include "sarnic/tcpTrans/TcpTransDefs.h"

namespace SarnicTrans {

class SarnicTransEventManager;

class SarnicCallBack : public TransCommonV3::CallBackBase {
public:
    explicit SarnicCallBack(SarnicTransEventManager* events) : m_events(events) {}
    void onEvent(const TcpTransV1::TransEvent& event, int mode) override;
    uint32_t nextSessionId() override;
    // `extra` is the interface object that connects.
    void registerSession(uint32_t sessionId, uint16_t mode, uint8_t flag, void* extra) override;

private:
    TransCommonV3::CriticalSection m_lock;
    uint32_t m_counter = 0;
    SarnicTransEventManager* m_events;
};

}  // namespace SarnicTrans
