#pragma once
// The transport facade as its users see it: an interface object that connects, sends,
// receives, closes and waits for its sessions' events, and the global start and stop of the
// engines. Interface operations: Safe from any thread. waitEvent blocks the caller.
#include <cstdint>
#include <string>
#include <vector>

#include "sarnic/SarnicTransDefs.h"
#include "sarnic/tcpTrans/TcpTransIf.h"

namespace SarnicTrans {

class SarnicTransIf {
public:
    // Closes every session of this interface and forgets them.
    virtual ~SarnicTransIf() = default;
    virtual std::vector<ListenResult> listen(const std::string& host, uint16_t port, uint16_t protocol,
                                             uint32_t addressChoice, uint16_t prototype) = 0;
    virtual std::vector<ListenResult> listen(uint32_t ipv4, uint16_t port, uint16_t protocol, uint16_t prototype) = 0;
    // The session id, 0 on refusal; the outcome arrives as event 1 or 2.
    virtual uint32_t connect(const char* ip, uint16_t port, uint16_t protocol, uint16_t transMode, uint8_t flag) = 0;
    // False for no running session; the setting applies on the transport thread.
    virtual bool setConfig(uint32_t sessionId, ConfigKey key, uint32_t value) = 0;
    // Bytes queued; 0 when the send queue is full; -1 for no running session.
    virtual int32_t send(uint32_t sessionId, const char* data, uint32_t length) = 0;
    virtual int32_t recv(uint32_t sessionId, char* buffer, uint32_t size) = 0;
    // The received bytes lent instead of copied (up to `size`, whole packets where they lie in
    // one piece); their room in the receive queue stays taken until the loan is given back. An
    // empty loan when there is nothing, or no running session. recv is refused while loans are out.
    virtual TransCommonV3::RecvLoan lend(uint32_t sessionId, uint32_t size) = 0;
    // No event follows for a session closed here.
    virtual void close(uint32_t sessionId) = 0;
    // The next event within timeoutMs (kWaitForever: no time-out); false on time-out or wake.
    virtual bool waitEvent(SarnicEvent* event, uint32_t timeoutMs) = 0;
    // Makes the waitEvent blocked now, or else the next one, return (false) at once.
    virtual void wakeWaiter() = 0;

    static constexpr uint32_t kWaitForever = UINT32_MAX;
};

using SarnicConfig = TcpTransV1::TransConfig;

// Starts the engines of config.transMode once; false when none of them runs.
bool globalInit(const SarnicConfig& config);
// A new interface object, owned by the caller.
SarnicTransIf* createSarnicTrans();
// Stops the engines of `mode`, forgets the interface's sessions and wakes every waitEvent.
void globalUnInit(uint16_t mode, SarnicTransIf* iface);

}  // namespace SarnicTrans
