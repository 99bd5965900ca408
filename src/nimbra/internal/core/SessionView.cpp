#include "nimbra/internal/core/SessionView.h"

#include <atomic>

#include "common/Clock.h"
#include "common/NeverDestroyed.h"
#include "nimbra/internal/core/Dummies.h"
#include "nimbra/internal/core/OSAdapter.h"

namespace nimbra {
namespace svc {
namespace {

// What a process without a runtime reads: the facts of a runtime never initialised. Only a
// program that links the service facade or the records without the session layer meets it;
// every program that has the runtime installs the runtime's view before main.
class NoSessionView : public SessionView {
public:
    State state() override { return NIMBRA_UNAVAILABLE; }
    uint64_t uid() override { return 0; }
    uint64_t nextRequestId() override { return m_nextId.fetch_add(1); }
    TalvoEventProxy* talvoProxy() override { return sharedDummyTalvoEventProxy(); }
    std::string appName() override { return std::string(); }
    std::string version() override { return std::string(); }
    std::string hdid() override {
        OSAdapter* adapter = osAdapter();
        return adapter != nullptr ? adapter->hdid() : std::string();
    }
    std::string osName() override {
        OSAdapter* adapter = osAdapter();
        return adapter != nullptr ? adapter->osName() : std::string();
    }

private:
    std::atomic<uint64_t> m_nextId{now() / 1000};
};

std::atomic<SessionView*> g_installed{nullptr};
std::atomic<SessionView*> g_default{nullptr};

SessionView* noSessionView() {
    static TransCommonV3::NeverDestroyed<NoSessionView> view;
    return &view.get();
}

}  // namespace

SessionView* sessionView() {
    if (SessionView* view = g_installed.load(std::memory_order_acquire)) return view;
    if (SessionView* view = g_default.load(std::memory_order_acquire)) return view;
    return noSessionView();
}

void setSessionView(SessionView* view) { g_installed.store(view, std::memory_order_release); }

void setDefaultSessionView(SessionView* view) { g_default.store(view, std::memory_order_release); }

}  // namespace svc
}  // namespace nimbra
