#pragma once
// Every call into host code (delegates, completions, the token provider) goes through callHost:
// a host exception is logged at error level and swallowed, so it can never unwind through the
// SDK thread's loop. While such a call runs on the SDK thread, inHostCallback() answers true on
// that thread, which lets the waiting entry functions refuse a re-entrant call before they take
// any lock.
#include <exception>
#include <utility>

namespace nimbra {
namespace svc {

// True on the calling thread while it is inside callHost with `sdkThread` set.
bool inHostCallback();
// Logs "host callback <what> threw: <reason>" at error level under the runtime's tag.
void logHostException(const char* what, const char* reason);

class HostCallScope {
public:
    explicit HostCallScope(bool sdkThread);
    ~HostCallScope();
    HostCallScope(const HostCallScope&) = delete;
    HostCallScope& operator=(const HostCallScope&) = delete;

private:
    bool m_previous;
    bool m_set;
};

// Runs `call` with every exception caught; true when it returned normally.
template <typename F> bool callHost(const char* what, F&& call, bool sdkThread = true) {
    HostCallScope scope(sdkThread);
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
