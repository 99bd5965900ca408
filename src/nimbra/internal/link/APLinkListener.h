#pragma once
// What the AP link tells the session layer and the service facade: its state changes, the AP's
// clock, and every packet it receives. Called on the SDK thread; every call has an empty
// default, so a listener overrides only what it uses.
#include <cstdint>

#include "nimbra/internal/link/LinkState.h"

namespace TransCommonV3 {
class Marshallable;
}

namespace nimbra {

class APLinkListener {
public:
    virtual ~APLinkListener() = default;
    virtual void onSyncServerTimestamp(uint64_t serverTimestamp) { (void)serverTimestamp; }
    virtual void onAPLinkStateChanged(LinkState oldState, LinkState newState) {
        (void)oldState;
        (void)newState;
    }
    // A packet of a uri the link does not know, whole (header included). For the inner
    // payload of an envelope these are still the outer packet's uri, bytes and length.
    virtual void onRecvRaw(uint32_t uri, const char* packet, uint32_t length) {
        (void)uri;
        (void)packet;
        (void)length;
    }
    // A decoded message; it lives only during the call. Must not add or remove listeners.
    virtual void onRecv(uint32_t uri, TransCommonV3::Marshallable* message) {
        (void)uri;
        (void)message;
    }
};

}  // namespace nimbra
