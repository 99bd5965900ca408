#pragma once
// The process-wide facade state: starts and stops the engines, keeps which session belongs to
// which interface and each interface's event queue, and is the engine listener's home.
// Safe from any thread. Each map has its own lock (session infos before wait events when both
// are needed).
#include <cstdint>
#include <map>
#include <memory>

#include "common/ISingleton.h"
#include "common/Sync.h"
#include "sarnic/SarnicCallBack.h"
#include "sarnic/SarnicTransEventManager.h"
#include "sarnic/SarnicTransIf.h"

namespace SarnicTrans {

class SarnicTransWaitEvent;

struct SessionInfo {
    uint64_t createdMs = 0;  // steady milliseconds
    SarnicTransIf* iface = nullptr;
    uint16_t mode = 0;
    uint8_t flag = 0;  // waitForKeyExchange
};

class SarnicTransManager : public TransCommonV3::ISingleton<SarnicTransManager> {
public:
    static constexpr uint32_t kUninitWaitMs = 200;

    bool init(const SarnicConfig& config);
    void unInit(uint16_t mode, SarnicTransIf* iface);
    uint16_t runningMode();

    // An interface's life: its queue is created at construction and dropped at destruction,
    // when its sessions are closed.
    std::shared_ptr<SarnicTransWaitEvent> registerInterface(SarnicTransIf* iface);
    void unregisterInterface(SarnicTransIf* iface);

    void insertSessionInfo(uint32_t sessionId, uint16_t mode, SarnicTransIf* iface, uint8_t flag);
    void eraseSessionInfo(uint32_t sessionId, bool isUserClose);
    void delSessionInfo(SarnicTransIf* iface);
    bool sessionInfo(uint32_t sessionId, SessionInfo* out);
    std::shared_ptr<SarnicTransWaitEvent> getSarnicTransWaitEventSp(uint32_t sessionId);

private:
    // Joins the report sender's resolution thread once it has ended (bounded wait).
    void _joinReportResolver();
    friend class TransCommonV3::ISingleton<SarnicTransManager>;
    SarnicTransManager() : m_callback(&m_events) {}

    TransCommonV3::CriticalSection m_initLock;
    uint16_t m_mode = 0;
    bool m_networkStarted = false;
    TransCommonV3::CriticalSection m_sessionLock;
    std::map<uint32_t, SessionInfo> m_sessions;
    TransCommonV3::CriticalSection m_waitLock;
    std::map<SarnicTransIf*, std::shared_ptr<SarnicTransWaitEvent>> m_waitEvents;
    SarnicTransEventManager m_events;
    SarnicCallBack m_callback;
};

}  // namespace SarnicTrans
