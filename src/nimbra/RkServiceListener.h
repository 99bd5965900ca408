#pragma once
// The host's receiver of service pushes, called on the SDK thread for every registered listener.
// The Message lives only for the call.
#include <cstdint>

#include "nimbra/Export.h"
#include "nimbra/Message.h"

namespace nimbra {

class NIMBRA_API RkServiceListener {
public:
    RkServiceListener() = default;
    RkServiceListener(const RkServiceListener&) = default;
    RkServiceListener& operator=(const RkServiceListener&) = default;
    virtual ~RkServiceListener();

    // A packet whose uri the library does not know, handed over whole (header included).
    virtual void onRecvRaw(uint32_t uri, const char* packet, uint32_t length) = 0;
    // A push addressed to the user.
    virtual void onUidMessage(uint32_t serviceType, const Message& message) = 0;
    // A push addressed to a session (both ids 0 for a user group).
    virtual void onGroupMessage(uint32_t sessionId, uint32_t userGroupId, uint32_t serviceType,
                                const Message& message) = 0;
    // A push routed as an RPC answer.
    virtual void onRpcMessage(uint32_t serviceType, const Message& message) = 0;
};

}  // namespace nimbra
