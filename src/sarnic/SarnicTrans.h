#pragma once
// The facade's one interface implementation: every operation forwards to the manager and the
// TCP engine. Owned by its creator; deleting it closes its sessions.
#include <memory>

#include "sarnic/SarnicTransIf.h"

namespace SarnicTrans {

class SarnicTransWaitEvent;

class SarnicTrans : public SarnicTransIf {
public:
    SarnicTrans();
    ~SarnicTrans() override;
    SarnicTrans(const SarnicTrans&) = delete;
    SarnicTrans& operator=(const SarnicTrans&) = delete;

    // Nothing in the library listens; both return no result.
    std::vector<ListenResult> listen(const std::string& host, uint16_t port, uint16_t protocol, uint32_t addressChoice,
                                     uint16_t prototype) override;
    std::vector<ListenResult> listen(uint32_t ipv4, uint16_t port, uint16_t protocol, uint16_t prototype) override;
    uint32_t connect(const char* ip, uint16_t port, uint16_t protocol, uint16_t transMode, uint8_t flag) override;
    bool setConfig(uint32_t sessionId, ConfigKey key, uint32_t value) override;
    int32_t send(uint32_t sessionId, const char* data, uint32_t length) override;
    int32_t recv(uint32_t sessionId, char* buffer, uint32_t size) override;
    TransCommonV3::RecvLoan lend(uint32_t sessionId, uint32_t size) override;
    void close(uint32_t sessionId) override;
    bool waitEvent(SarnicEvent* event, uint32_t timeoutMs) override;
    void wakeWaiter() override;
    // Safe from any thread. The waitEvent calls blocked on this interface's queue now; for tests.
    int blockedWaiters() const;

private:
    bool _runningTcpSession(uint32_t sessionId);

    std::shared_ptr<SarnicTransWaitEvent> m_wait;
};

}  // namespace SarnicTrans
