#pragma once
// The one guard of every export of the flat C interface, and the one way it calls host code.
// guarded() runs an export's body and turns every exception into a status, so none crosses the C
// boundary; callHost() runs a host function inside a catch-all with this thread marked as inside
// a library callback, which lets every waiting export refuse a re-entrant call before it takes
// any lock. Both hold no state but the calling thread's callback depth, and work on any thread.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "nimbra/NimbraException.h"
#include "nimbra/nimbra_c.h"

namespace nimbra {
namespace capi {

// Thrown by an export's body to return a status of its own choosing.
struct Refusal {
    nimbra_status status;
};

inline void require(bool ok, nimbra_status status = NIMBRA_E_INVALID_ARG) {
    if (!ok) throw Refusal{status};
}

// True on this thread while a host callback called through callHost runs (any kind, or a log
// sink only).
bool inCallback();
bool inLogCallback();
// Refuses a waiting function (or a destroy) from inside a callback.
inline void refuseInCallback() { require(!inCallback(), NIMBRA_E_REENTRANT); }

// Marks this thread as inside a host callback for its lifetime; nests.
class CallbackScope {
public:
    explicit CallbackScope(bool logSink);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    bool m_logSink;
};

// Error lines of the C layer ("[SVC-C] <function> | ..."). Never throw.
void logInternalError(const char* function, const char* what) noexcept;
void logHostException(const char* what, const char* reason) noexcept;

// Runs a host function. A C function cannot throw, but a C++ host may pass one that does: the
// exception is logged (except from a log sink, whose log line would reach the same sink again)
// and swallowed. True when the call returned normally.
template <typename F> bool callHost(const char* what, F&& call, bool logSink = false) noexcept {
    CallbackScope scope(logSink);
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        if (!logSink) logHostException(what, e.what());
    } catch (...) {
        if (!logSink) logHostException(what, "unknown exception");
    }
    return false;
}

template <typename F> nimbra_status guarded(const char* function, F&& body) noexcept {
    try {
        return body();
    } catch (const Refusal& r) {
        return r.status;
    } catch (const NimbraException&) {
        // A wrong-thread or re-entrant call that the library itself caught.
        return NIMBRA_E_REENTRANT;
    } catch (const std::out_of_range&) {
        return NIMBRA_E_INVALID_ARG;
    } catch (const std::invalid_argument&) {
        return NIMBRA_E_INVALID_ARG;
    } catch (const std::bad_alloc&) {
        return NIMBRA_E_NO_MEMORY;
    } catch (const std::exception& e) {
        logInternalError(function, e.what());
    } catch (...) {
        logInternalError(function, "unknown exception");
    }
    return NIMBRA_E_INTERNAL;
}

// For the exports that return a value rather than a status: `fallback` on any exception.
template <typename T, typename F> T guardedValue(const char* function, T fallback, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        logInternalError(function, e.what());
    } catch (...) {
        logInternalError(function, "unknown exception");
    }
    return fallback;
}

// Reads a host struct that begins with struct_size: refused (false) when it is null or smaller
// than `firstVersionSize`; otherwise min(struct_size, sizeof(T)) bytes are copied into `out` and
// the rest of `out` keeps its defaults, so an older host gets defaults for newer fields and a
// newer host's extra fields are ignored.
template <typename T> bool readSized(const T* in, std::size_t firstVersionSize, T* out) {
    if (in == nullptr) return false;
    uint32_t size = 0;
    std::memcpy(&size, in, sizeof size);
    if (size < firstVersionSize) return false;
    std::memcpy(static_cast<void*>(out), in, size < sizeof(T) ? size : sizeof(T));
    return true;
}

// The size of a struct's first version: up to the end of its last field of that version.
#define NIMBRA_C_FIRST_VERSION_SIZE(type, lastField) (offsetof(type, lastField) + sizeof(((type*)nullptr)->lastField))

}  // namespace capi
}  // namespace nimbra
