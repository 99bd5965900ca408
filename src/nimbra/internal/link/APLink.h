#pragma once
// The library's one logical link to an access point, as the session layer and the service
// facade use it. Every operation runs on the SDK thread.
#include <cstdint>

#include "nimbra/Delegate.h"
#include "nimbra/internal/link/APLinkListener.h"
#include "nimbra/internal/link/LinkState.h"
#include "nimbra/internal/link/Linkage.h"

namespace TransCommonV3 {
class Marshallable;
}

namespace nimbra {

class APLink : public Delegate {
public:
    virtual LinkState state() = 0;
    virtual Linkage activeLinkage() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void addListener(APLinkListener* listener) = 0;
    virtual void removeListener(APLinkListener* listener) = 0;
    // Posts the reconnect; safe from any thread.
    virtual void reconnect() = 0;
    virtual void notifyNetworkStateChanged(int oldStatus, int newStatus) = 0;
    // uri and callee are for the caller's benefit only. False when the bytes were not queued on
    // the active connection (the link is not CONNECTED, or the connection refused them); the
    // caller, who knows who sent them, logs that.
    virtual bool sendRaw(const char* data, uint32_t length, uint32_t uri, const char* callee) = 0;
    virtual void send(uint32_t uri, const TransCommonV3::Marshallable& message) = 0;
};

// The process-wide link, set by the load step. Safe from any thread.
APLink* apLink();
void setAPLink(APLink* link);

}  // namespace nimbra
