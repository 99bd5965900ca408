#pragma once
// The service facade the library hands out through svc::service(); the host never implements
// or deletes it. Every operation but getApEndPoint waits for the SDK thread, so, as the waiting
// entry functions of Svc.h, it throws NimbraException on that thread and inside a log sink.
#include <cstdint>

#include "nimbra/Export.h"
#include "nimbra/IPEndPoint.h"
#include "nimbra/RkServiceListener.h"
#include "nimbra/ZuPBrocastGroups.h"

namespace nimbra {
namespace svc {

class NIMBRA_API RkService {
public:
    RkService() = default;
    RkService(const RkService&) = default;
    RkService& operator=(const RkService&) = default;

    virtual uint64_t subscribe(const ZuPBrocastGroups& groups) = 0;
    virtual uint64_t unsubscribe(const ZuPBrocastGroups& groups) = 0;
    virtual void addListener(RkServiceListener* listener) = 0;
    virtual void removeListener(RkServiceListener* listener) = 0;
    // Sends a complete packet, header included, exactly as given.
    virtual void sendRawBin(const void* data, uint32_t length, uint32_t uri, const char* callee) = 0;
    // The current access point; empty while none is connected. Never waits.
    virtual IPEndPoint getApEndPoint() = 0;

protected:
    virtual ~RkService();
};

}  // namespace svc
}  // namespace nimbra
