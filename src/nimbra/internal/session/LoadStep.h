#pragma once
// The process-wide objects behind the entry functions, created once on first use and never
// destroyed: the AP link (bound to the runtime), the SDK dispatcher "SVC", the LBS service, the
// connection service, the platform adapter and the name resolver. Also the one lifecycle lock
// that init, deinit and the calls that may run before init hold for their whole course, so that
// the SDK thread's start, the jobs and its stop never interleave.
#include <mutex>

namespace nimbra {
class PortableDispatcher;
class LBSService;
namespace svc {
class APLinkImpl;

struct ProcessObjects {
    APLinkImpl* link;
    PortableDispatcher* dispatcher;
    LBSService* defaultLbs;
};

// Creates everything on the first call and publishes each object through its accessor.
// Safe from any thread.
ProcessObjects& loadProcessObjects();
std::mutex& lifecycleLock();

}  // namespace svc
}  // namespace nimbra
