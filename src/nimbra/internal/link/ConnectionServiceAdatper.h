#pragma once
// The connection service's policy: the thread it checks, how endpoints map to transport
// protocol and mode, and the tag of its log lines.
#include <cstdint>

#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/EndPoint.h"

namespace nimbra {

class ConnectionServiceAdatper : public ThreadChecker {
public:
    virtual uint16_t transMode() = 0;
    // 0 is refused by connect.
    virtual uint32_t protocolFor(const EndPoint& endpoint) = 0;
    virtual const char* name() = 0;
    virtual uint32_t transferModeFor(const EndPoint& endpoint) = 0;
};

namespace svc {

class ConnectionServiceImplAdatper : public ConnectionServiceAdatper {
public:
    // Throws NimbraException off the SDK thread.
    void checkWorkingThread() override;
    uint16_t transMode() override { return 2; }
    uint32_t protocolFor(const EndPoint& endpoint) override { return endpoint.type == EndPoint::kTypeTcp ? 2 : 0; }
    const char* name() override { return "SVC-ConnectionService"; }
    uint32_t transferModeFor(const EndPoint&) override { return 1; }
};

}  // namespace svc
}  // namespace nimbra
