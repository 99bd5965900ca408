#include "nimbra/internal/core/SessionView.h"

#include <atomic>

#include "nimbra/internal/core/OSAdapter.h"
#include "nimbra/internal/service/RkServiceImpl.h"
#include "nimbra/internal/session/Runtime.h"
#include "nimbra/internal/session/ServiceFacade.h"

namespace nimbra {
namespace svc {
namespace {

// The process's runtime and platform adapter.
class RuntimeSessionView : public SessionView {
public:
    State state() override { return Runtime::instance().state(); }
    uint64_t uid() override { return Runtime::instance().uid(); }
    uint64_t nextRequestId() override { return Runtime::instance().nextRequestId(); }
    TalvoEventProxy* talvoProxy() override { return Runtime::instance().talvoProxy(); }
    std::string appName() override { return Runtime::instance().appName(); }
    std::string version() override { return Runtime::instance().version(); }
    std::string hdid() override {
        OSAdapter* adapter = osAdapter();
        return adapter != nullptr ? adapter->hdid() : std::string();
    }
    std::string osName() override {
        OSAdapter* adapter = osAdapter();
        return adapter != nullptr ? adapter->osName() : std::string();
    }
};

std::atomic<SessionView*> g_installed{nullptr};

SessionView* runtimeView() {
    static RuntimeSessionView view;
    return &view;
}

// The other half of the binding: the facade is published while the library loads, before any
// host call can reach svc::service() or init. It is done here because every build that has the
// AP link links this file (its records read the session through it); in a file of its own, a
// static link of the core would drop it and svc::service() would be null.
const bool g_facadePublished = [] {
    RkServiceImpl& service = RkServiceImpl::instance();
    setServiceFacade(&service, &service);
    return true;
}();

}  // namespace

SessionView* sessionView() {
    SessionView* view = g_installed.load(std::memory_order_acquire);
    return view != nullptr ? view : runtimeView();
}

void setSessionView(SessionView* view) { g_installed.store(view, std::memory_order_release); }

}  // namespace svc
}  // namespace nimbra
