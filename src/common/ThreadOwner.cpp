/*
 * Keeps the owner as one atomic thread id, where 0 means no owner, and a process-wide flag that
 * decides whether a stray call aborts after it has been logged.
 */
#include "common/ThreadOwner.h"

#include <cstdlib>

#include "common/TransLog.h"
#include "common/platform/Platform.h"

namespace TransCommonV3 {
namespace {

#if defined(NIMBRA_ABORT_ON_WRONG_THREAD)
std::atomic<bool> g_aborts{true};
#else
std::atomic<bool> g_aborts{false};
#endif

}  // namespace

bool wrongThreadAborts() { return g_aborts.load(std::memory_order_relaxed); }
void setWrongThreadAborts(bool on) { g_aborts.store(on, std::memory_order_relaxed); }

void ThreadOwner::bindToCurrentThread() {
    m_owner.store(nimbra::platform::currentThreadId(), std::memory_order_release);
}

void ThreadOwner::release() { m_owner.store(0, std::memory_order_release); }

// The owner is loaded once, so both comparisons judge the same value even if another thread binds
// or releases in between.
bool ThreadOwner::isOwnerThread() const {
    const uint64_t owner = ownerId();
    return owner == 0 || owner == nimbra::platform::currentThreadId();
}

void ThreadOwner::_wrongThread(const char* operation) const {
    SARNIC_LOG(3) << "wrong thread: " << operation << " owner thread:" << ownerId()
                  << " calling thread:" << nimbra::platform::currentThreadId();
    if (wrongThreadAborts()) std::abort();
}

}  // namespace TransCommonV3
