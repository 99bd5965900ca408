#pragma once
// What the runtime needs of the AP link, and nothing more: its settings, start and stop, a
// reconnect, sending a session message and preparing the push decoder. The load step binds it
// to the process's AP link; unit tests bind it to a fake. Every call is made on the SDK thread.
#include <cstdint>

#include "nimbra/internal/core/SessionSettings.h"

namespace TransCommonV3 {
class Marshallable;
}

namespace nimbra {
namespace svc {

class Runtime;

class SessionLink {
public:
    virtual ~SessionLink() = default;
    // The link reads them when it starts.
    virtual void setSessionSettings(const SessionSettings& settings) = 0;
    // From now on the link reports its state changes and messages to `runtime`.
    virtual void addListener(Runtime* runtime) = 0;
    virtual void removeListener(Runtime* runtime) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Drops the active connection and races a new one.
    virtual void reconnect() = 0;
    virtual void send(uint32_t uri, const TransCommonV3::Marshallable& message) = 0;
    // Prepares the decoder of compressed pushes once; later calls do nothing.
    virtual void prepareLz4Decoder() = 0;
};

}  // namespace svc
}  // namespace nimbra
