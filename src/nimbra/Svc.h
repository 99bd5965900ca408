#pragma once
// The SDK's entry functions. Each may be called from any host thread; all but state(), userId(),
// fernoId() and service() wait until the SDK thread has run their work, so none of those may be
// called from inside a library callback: on the SDK thread, where every callback but a log sink
// runs, and inside a log sink on any thread, they throw NimbraException before they do anything.
#include <cstdint>

#include "nimbra/APLoginTokenProvider.h"
#include "nimbra/Completion.h"
#include "nimbra/Delegate.h"
#include "nimbra/Export.h"
#include "nimbra/RkService.h"
#include "nimbra/SDKInitExParam.h"
#include "nimbra/State.h"
#include "nimbra/TalvoEventProxy.h"

namespace nimbra {
namespace svc {

// Counted: returns the number of inits not yet matched by deinit, or -1 (the SDK thread did not
// start, or the library is initialised under another application name). A null appName or
// version is taken as "".
NIMBRA_API int init(const char* appName, const char* version, const SDKInitExParam& param);
// As init, but asks the test LBS server and/or connects the test AP given in param. While the
// library is initialised it changes nothing but the count.
NIMBRA_API int initWithTest(const char* appName, const char* version, const SDKInitExParam& param);
// Returns the count left, or -1 when not initialised. The deinit that brings the count to 0
// ends the session and joins every thread of the SDK before it returns, except a thread held past
// its stop's bound by a call that does not return: a name resolution inside the system resolver
// (the discovery's DNS thread, the statistics reporter's resolver), a host log sink (the
// transport thread) or a job of its own (the solo thread). Such a thread is left to end by
// itself when that call returns, and the library then stays loaded for the rest of the process,
// whatever the host unloads, so that the thread's code is still there when it runs on.
NIMBRA_API int deinit();

// The request id that completion->onComplete will carry, or 0 when not initialised (then
// onComplete(0, 400 "SDK not init") has already run on this thread). The provider and the
// completion must stay valid until onComplete has run and the login has ended.
NIMBRA_API uint64_t login(uint64_t uid, APLoginTokenProvider* provider, Completion* completion);
// A fresh request id, or 0 when not initialised.
NIMBRA_API uint64_t logout();

// Delegates may be added and removed at any time, also before init; deinit removes all.
NIMBRA_API void addDelegate(Delegate* delegate);
NIMBRA_API void removeDelegate(Delegate* delegate);
// Null goes back to the library's do-nothing proxy; deinit forgets the proxy.
NIMBRA_API void setTalvoEventProxy(TalvoEventProxy* proxy);
NIMBRA_API void changeNetworkState(NetworkStatus from, NetworkStatus to);

// Never wait: the values last stored by the SDK thread.
NIMBRA_API State state();
NIMBRA_API uint64_t userId();
NIMBRA_API uint64_t fernoId();
NIMBRA_API RkService* service();

}  // namespace svc
}  // namespace nimbra
