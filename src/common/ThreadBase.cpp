/*
 * Runs a derived object's threadExecute() on a platform thread and tracks it with one handle and
 * two flags. start() hands the object to entry(), which runs the body and then clears the running
 * flag. The handle stays set until stop(), so even a thread whose body has returned needs stop()
 * before start() can succeed again.
 */
#include "common/ThreadBase.h"

#include <cstdlib>

#include "common/ISingleton.h"
#include "common/ThreadOwner.h"
#include "common/TransLog.h"

namespace TransCommonV3 {

CriticalSection& singletonLock() {
    static CriticalSection* lock = new CriticalSection();  // never destroyed, like the singletons
    return *lock;
}

ThreadBase::~ThreadBase() {
    // The derived part is gone by now; a thread still running would call a destroyed object.
    if (m_thread == nullptr) return;
    SARNIC_LOG(3) << "ThreadBase destroyed without stop()";
    if (TransCommonV3::wrongThreadAborts()) std::abort();
}

void ThreadBase::entry(void* self) {
    auto* t = static_cast<ThreadBase*>(self);
    t->threadExecute();
    t->m_running.store(0);
}

bool ThreadBase::start() {
    if (m_thread != nullptr) return false;
    // Set before the thread exists: a body that returns at once clears the flag in entry(), and a
    // store made after creation could put it back to 1.
    m_running.store(1);
    m_closed.store(0);
    m_thread = nimbra::platform::startThread(&ThreadBase::entry, this);
    if (m_thread == nullptr) {
        m_running.store(0);
        SARNIC_LOG(3) << "create thread failed";
        return false;
    }
    nimbra::platform::raiseThreadPriority(m_thread);
    return true;
}

void ThreadBase::stop() {
    m_running.store(0);
    m_closed.store(1);
    nimbra::platform::ThreadHandle t = m_thread;
    m_thread = nullptr;
    if (t == nullptr) return;
    // A thread that joined itself would wait forever, so a stop() from the body detaches instead.
    if (nimbra::platform::isCurrentThread(t))
        nimbra::platform::detachThread(t);
    else
        nimbra::platform::joinThread(t);
}

}  // namespace TransCommonV3
