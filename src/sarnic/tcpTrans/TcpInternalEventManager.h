#pragma once
// The command queue into the transport thread: other threads post (each posting operation
// says where it is safe), the loop timer registered at init runs every queued command on the
// transport thread on each pass. Posting wakes the loop through the engine's pipe.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ISingleton.h"
#include "common/Sync.h"
#include "sarnic/tcpTrans/TcpTransDefs.h"

namespace TcpTransV1 {

class TcpInternalEventManager : public TransCommonV3::ISingleton<TcpInternalEventManager> {
public:
    // Registers the loop timer with the engine's alarm, once. Transport thread (or before it runs).
    bool init();
    // Safe from any thread.
    bool post(const InternalEvent& event);
    // Safe from any thread.
    bool postConnect(uint32_t sessionId, const char* address, uint16_t port, bool ipv4, uint16_t prototype,
                     uint8_t waitForKeyExchange);
    // Safe from any thread.
    bool postSend(uint32_t sessionId);
    // Safe from any thread.
    bool postClose(uint32_t sessionId);
    // Safe from any thread.
    bool postConfig(uint32_t sessionId, ConfigKey key, uint32_t value);
    // Safe from any thread.
    bool postResumeRecv(uint32_t sessionId);
    // Safe from any thread.
    void clear();
    // The loop timer: runs what is queued, in order.
    void process();

private:
    friend class TransCommonV3::ISingleton<TcpInternalEventManager>;
    TcpInternalEventManager() = default;
    void _handle(const InternalEvent& event);

    TransCommonV3::CriticalSection m_lock;
    std::vector<InternalEvent> m_queue;
    std::vector<InternalEvent> m_batch;  // transport thread only
    size_t m_maxCount = 0;               // 0 = unlimited
    bool m_inited = false;
};

}  // namespace TcpTransV1
