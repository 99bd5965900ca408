/*
 * Passes engine callbacks on to the event router and the manager's session table.
 */
#include "sarnic/SarnicCallBack.h"

#include "sarnic/SarnicTransEventManager.h"
#include "sarnic/SarnicTransManager.h"

namespace SarnicTrans {

void SarnicCallBack::onEvent(const TcpTransV1::TransEvent& event, int mode) { m_events->notifyEvent(&event, mode); }

uint32_t SarnicCallBack::nextSessionId() {
    TransCommonV3::ScopedLock lock(m_lock);
    // Incremented before it is returned, so the first id is 1; 0 means a refused connect.
    return ++m_counter;
}

void SarnicCallBack::registerSession(uint32_t sessionId, uint16_t mode, uint8_t flag, void* extra) {
    SarnicTransManager::getInstance()->insertSessionInfo(sessionId, mode, static_cast<SarnicTransIf*>(extra), flag);
}

}  // namespace SarnicTrans
