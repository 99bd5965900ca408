#include "nimbra/internal/core/SessionView.h"

#include <atomic>

#include "nimbra/internal/core/Dummies.h"

namespace nimbra {
namespace svc {
namespace {

// Stands in until the runtime is bound: no session, the do-nothing proxy.
class UnboundSessionView : public SessionView {
public:
    State state() override { return NIMBRA_UNAVAILABLE; }
    uint64_t uid() override { return 0; }
    uint64_t nextRequestId() override { return 0; }
    TalvoEventProxy* talvoProxy() override { return sharedDummyTalvoEventProxy(); }
    std::string appName() override { return std::string(); }
    std::string version() override { return std::string(); }
    std::string hdid() override { return std::string(); }
    std::string osName() override { return std::string(); }
};

std::atomic<SessionView*> g_installed{nullptr};

SessionView* runtimeView() {
    static UnboundSessionView view;
    return &view;
}

}  // namespace

SessionView* sessionView() {
    SessionView* view = g_installed.load(std::memory_order_acquire);
    return view != nullptr ? view : runtimeView();
}

void setSessionView(SessionView* view) { g_installed.store(view, std::memory_order_release); }

}  // namespace svc
}  // namespace nimbra
