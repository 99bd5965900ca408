#include "nimbra/internal/discovery/EpollThread.h"

#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/discovery/LBSAdapter.h"

namespace nimbra {

namespace {
constexpr const char* kTag = "SVC-LBS";
}

EpollThreadImpl::EpollThreadImpl(const std::string& name, std::shared_ptr<LBSAdapter> adapter)
    : m_name(name.empty() ? std::string("EpollThread") : "EpollThread-" + name), m_adapter(std::move(adapter)) {}

// Repeats the steps of stop() without its thread check, then joins, so the loop has ended before
// the pipe and selector are destroyed.
EpollThreadImpl::~EpollThreadImpl() {
    m_stopWanted.store(1);
    m_selector.setStopRequested(true);
    m_pipe.notify();
    ThreadBase::stop();
}

void EpollThreadImpl::checkThread() {
    if (m_adapter) m_adapter->checkWorkingThread();
}

bool EpollThreadImpl::init() {
    checkThread();
    if (m_inited) return true;
    log::Record(kTag, "init").msg("epoll thread init: ").msg(m_name).info();
    if (!m_pipe.valid() && !m_pipe.init(&m_selector)) {
        log::Record(kTag, "init").msg("epoll init error: ").msg(m_name).error();
        return false;
    }
    m_selector.setTimerAlarm(this);
    m_inited = 1;
    return true;
}

void EpollThreadImpl::uninit() {
    checkThread();
    m_selector.UnInit();
    m_inited = 0;
}

bool EpollThreadImpl::start() {
    checkThread();
    // Both flags are cleared before the thread exists; clearing them later could erase a finish it
    // had already reported.
    m_finished.store(0);
    m_stopWanted.store(0);
    if (ThreadBase::start()) return true;
    // Nothing runs that could ever set it: a stop must not wait for it.
    if (!running()) m_finished.store(1);
    return false;
}

void EpollThreadImpl::stop() {
    checkThread();
    m_stopWanted.store(1);
    m_selector.setStopRequested(true);
    m_pipe.notify();
}

void EpollThreadImpl::join() { ThreadBase::stop(); }

// No timer of its own: a stop comes with a pipe notify, which ends the wait.
uint32_t EpollThreadImpl::nextTimeout(uint64_t) { return UINT32_MAX; }

void EpollThreadImpl::onTimer(uint64_t) {
    m_passes.fetch_add(1);
    if (m_stopWanted.load() != 0) m_selector.setStopRequested(true);
}

void EpollThreadImpl::threadExecute() {
    log::Record(kTag, "threadExecute").msg("epoll run: ").msg(m_name).info();
    m_selector.run();
    m_finished.store(1);
    log::Record(kTag, "threadExecute").msg("epoll run finished: ").msg(m_name).info();
}

}  // namespace nimbra
