#pragma once
// Access-point discovery as the AP link sees it: start it with an adapter and a callback, ask it
// to reload, stop it. The service runs its own network thread; start, reload and stop are called
// on the SDK thread, and the callback is called on the discovery thread (from reload: on the SDK
// thread).
#include <memory>
#include <string>
#include <vector>

#include "nimbra/internal/core/EndPoint.h"

namespace nimbra {

class LBSAdapter;

class LBSServiceCallback {
public:
    virtual ~LBSServiceCallback() = default;
    virtual void onUpdateEndPoints(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>& syncApInfo,
                                   const std::string& localIpV6) = 0;
};

class LBSService {
public:
    virtual ~LBSService() = default;
    virtual void start(std::shared_ptr<LBSAdapter> adapter, LBSServiceCallback* callback) = 0;
    virtual void reload(bool reset) = 0;
    // Blocks until the discovery thread has ended.
    virtual void stop() = 0;

    // The process-wide service in use: set by the load step, replaced for test endpoints.
    // Safe from any thread.
    static LBSService* instance();
    // Safe from any thread.
    static void setInstance(LBSService* service);
};

}  // namespace nimbra
