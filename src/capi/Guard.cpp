#include "capi/Guard.h"

#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {
namespace capi {
namespace {
// Depth of host callbacks on this thread (a callback may log, and so call a sink inside itself).
thread_local int t_callbackDepth = 0;
thread_local int t_logSinkDepth = 0;
const char* const kTag = "SVC-C";
}  // namespace

bool inCallback() { return t_callbackDepth > 0; }
bool inLogCallback() { return t_logSinkDepth > 0; }

CallbackScope::CallbackScope(bool logSink) : m_logSink(logSink) {
    ++t_callbackDepth;
    if (m_logSink) ++t_logSinkDepth;
}

CallbackScope::~CallbackScope() {
    --t_callbackDepth;
    if (m_logSink) --t_logSinkDepth;
}

void logInternalError(const char* function, const char* what) noexcept {
    try {
        log::Record(kTag, function).msg("internal error: ").msg(what).error();
    } catch (...) {
        // Out of memory while logging: the status still tells the host.
    }
}

void logHostException(const char* what, const char* reason) noexcept {
    try {
        log::Record(kTag, "callHost").msg("host callback ").msg(what).msg(" threw: ").msg(reason).error();
    } catch (...) {
    }
}

}  // namespace capi
}  // namespace nimbra
