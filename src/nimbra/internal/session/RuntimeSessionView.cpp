#include "nimbra/internal/session/RuntimeSessionView.h"

#include "common/NeverDestroyed.h"
#include "nimbra/internal/core/OSAdapter.h"
#include "nimbra/internal/session/Runtime.h"

namespace nimbra {
namespace svc {
namespace {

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

}  // namespace

SessionView* runtimeSessionView() {
    // Never destroyed, like the runtime it reads.
    static TransCommonV3::NeverDestroyed<RuntimeSessionView> view;
    return &view.get();
}

}  // namespace svc
}  // namespace nimbra
