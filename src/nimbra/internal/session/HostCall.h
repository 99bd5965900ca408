#pragma once
// Every call into host code of the session (delegates, completions, the token provider) goes
// through callHost: a host exception is logged at error level and swallowed, so it can never
// unwind through the SDK thread's loop. A waiting entry function that such a callback calls is
// refused by the SDK thread's own check (core/WaitingCall.h), as from every other callback.
#include <exception>
#include <utility>

namespace nimbra {
namespace svc {

// Logs "host callback <what> threw: <reason>" at error level under the runtime's tag.
void logHostException(const char* what, const char* reason);

// Runs `call` with every exception caught; true when it returned normally.
template <typename F> bool callHost(const char* what, F&& call) {
    try {
        std::forward<F>(call)();
        return true;
    } catch (const std::exception& e) {
        logHostException(what, e.what());
    } catch (...) {
        logHostException(what, "unknown exception");
    }
    return false;
}

}  // namespace svc
}  // namespace nimbra
