/*
 * Keeps a per-thread flag marking time spent in host code, which a scope object sets and restores.
 */
#include "nimbra/internal/session/HostCall.h"

#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {
namespace svc {
namespace {
thread_local bool t_inHostCallback = false;
}  // namespace

bool inHostCallback() { return t_inHostCallback; }

void logHostException(const char* what, const char* reason) {
    log::Record("SVC-Runtime", "callHost").msg("host callback ").msg(what).msg(" threw: ").msg(reason).error();
}

HostCallScope::HostCallScope(bool sdkThread) : m_previous(t_inHostCallback), m_set(sdkThread) {
    if (m_set) t_inHostCallback = true;
}

// Restores the earlier value rather than false, so ending a nested scope leaves the outer one
// marked.
HostCallScope::~HostCallScope() {
    if (m_set) t_inHostCallback = m_previous;
}

}  // namespace svc
}  // namespace nimbra
