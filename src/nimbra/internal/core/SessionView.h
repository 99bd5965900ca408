#pragma once
// What the service facade and the record builders read of the session: its state and user, the
// process-wide request counter, the host's analytics proxy and the facts the records carry. The
// session layer installs the runtime's view while the library loads; a test installs its own
// over it. Core holds only the two pointers and, for a program without a runtime, a view of no
// session. It holds no state of the session.
#include <cstdint>
#include <string>

#include "nimbra/State.h"
#include "nimbra/TalvoEventProxy.h"

namespace nimbra {
namespace svc {

class SessionView {
public:
    virtual ~SessionView() = default;
    // Safe from any thread.
    virtual State state() = 0;
    // 0 while nobody is logged in. Safe from any thread.
    virtual uint64_t uid() = 0;
    // The request id shared by login, logout and the service facade. SDK thread.
    virtual uint64_t nextRequestId() = 0;
    // The host's proxy, or the shared do-nothing one; never null.
    virtual TalvoEventProxy* talvoProxy() = 0;
    virtual std::string appName() = 0;
    virtual std::string version() = 0;
    // The platform adapter's device id and OS name.
    virtual std::string hdid() = 0;
    virtual std::string osName() = 0;
};

// The installed view, else the default one, else the view of no session; never null. Safe from
// any thread.
SessionView* sessionView();
// A test's view over the default one; null takes it away again. Safe from any thread.
void setSessionView(SessionView* view);
// The session layer's own view (the runtime's), installed while the library loads. Safe from
// any thread.
void setDefaultSessionView(SessionView* view);

}  // namespace svc
}  // namespace nimbra
