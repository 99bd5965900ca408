#include "nimbra/internal/session/LoadStep.h"

#include "nimbra/internal/core/OSAdapter.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "nimbra/internal/discovery/GSLBProxy.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "nimbra/internal/discovery/LBSServiceImpl.h"
#include "nimbra/internal/link/APLinkImpl.h"
#include "nimbra/internal/link/ConnectionServiceImpl.h"
#include "nimbra/internal/session/APLinkSession.h"
#include "nimbra/internal/session/Runtime.h"

namespace nimbra {
namespace svc {

// A function-local static exists by the time it is first locked, even if that happens during
// another static's initialisation.
std::mutex& lifecycleLock() {
    static std::mutex lock;
    return lock;
}

ProcessObjects& loadProcessObjects() {
    // A function-local static: created once, under the language's own once-guard, in the order
    // the other objects expect to find them published.
    static ProcessObjects objects = [] {
        ProcessObjects o{};
        o.link = new APLinkImpl();
        // Discovery's adapter is made here, where the start-up order is known, not in the link.
        o.link->setLBSAdapterFactory(&makeLBSAdapter);
        setAPLink(o.link);
        o.dispatcher = new PortableDispatcher("SVC");
        Dispatcher::setCurrent(o.dispatcher);
        o.defaultLbs = new LBSServiceImpl();
        LBSService::setInstance(o.defaultLbs);
        setConnectionService(new ConnectionServiceImpl(1));
        OSAdapter* adapter = new OSAdapterImpl();
        setOSAdapter(adapter);
        GSLBProxy::setGlobal(Dns::instance());
        Runtime& runtime = Runtime::instance();
        runtime.setLink(new APLinkSession(o.link));
        runtime.setOSAdapter(adapter);
        return o;
    }();
    return objects;
}

}  // namespace svc
}  // namespace nimbra
