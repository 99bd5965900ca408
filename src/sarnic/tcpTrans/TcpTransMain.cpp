#include "sarnic/tcpTrans/TcpTransMain.h"

#include "common/TransLog.h"
#include "common/WindowPipe.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "sarnic/talvoTrans/TalvoReportManager.h"
#include "sarnic/tcpTrans/TcpHighAccuTimerManager.h"
#include "sarnic/tcpTrans/TcpInternalEventManager.h"
#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"
#include "sarnic/tcpTrans/TcpSessionManager.h"

namespace TcpTransV1 {

bool TcpTransThread::init() {
    if (m_inited) return true;
    TcpHighAccuTimerManager* alarm = TcpHighAccuTimerManager::getInstance();
    alarm->attach(&m_threadEpoll);
    if (m_threadEpoll.timerAlarm() != alarm) {
        SARNIC_LOG(3) << "TcpHighAccuTimerMannager::getInstance()->Init() error";
        return false;
    }
    TcpSessionManager* sessions = TcpSessionManager::getInstance();
    sessions->setSelector(&m_threadEpoll);
    if (!sessions->init()) {
        SARNIC_LOG(3) << "VroSessionManager::getInstance()->Init() error";
        return false;
    }
    if (!TcpInternalEventManager::getInstance()->init()) {
        SARNIC_LOG(3) << "VroInternalEventManager::getInstance()->Init() error";
        return false;
    }
    if (!TalvoTrans::StatReportManager::getInstance()->init(&m_threadEpoll)) {
        SARNIC_LOG(3) << "StatReportManager::getInstance()->init() error";
        return false;
    }
    // Without the pipe the loop still runs, only waking every few milliseconds.
    if (TransCommonV3::TcpPipe::getInstance()->init(&m_threadEpoll)) alarm->setCoarse(true);
    m_threadEpoll.setSpinAfterReadyMicros(kSpinAfterReadyMicros);
    m_inited = true;
    return true;
}

bool TcpTransThread::start() {
    SARNIC_LOG(5) << "start!";
    // The report sender lives for one run of the loop, so that each start takes the collector
    // setting as it is then; the loop's end uninits it (threadExecute).
    using TalvoTrans::TalvoReportManager;
    if (!TalvoReportManager::getInstance()->init(&m_threadEpoll, TalvoReportManager::collectorHost(),
                                                 TalvoReportManager::collectorPort())) {
        SARNIC_LOG(3) << "TalvoReportManager::getInstance()->Init() error";
        return false;
    }
    if (!TcpSessionManager::getInstance()->start()) {
        SARNIC_LOG(3) << "VroSessionManager::getInstance()->start() error";
        TalvoReportManager::getInstance()->unInit();
        return false;
    }
    if (!ThreadBase::start()) {
        TalvoReportManager::getInstance()->unInit();
        return false;
    }
    return true;
}

void TcpTransThread::stop() {
    SARNIC_LOG(5) << "stop!";
    ThreadBase::stop();
}

void TcpTransThread::threadExecute() {
    m_threadEpoll.run();
    // Sessions do not outlive the thread that serves them: close them without events and drop
    // their queues, so a later start begins clean.
    TcpSessionManager::getInstance()->closeAll();
    TcpMutexTransactionManager::getInstance()->clear();
    // The sender's timer no longer runs: close its connection to the collector here, and let
    // the next start init it afresh.
    TalvoTrans::TalvoReportManager::getInstance()->unInit();
    SARNIC_LOG(5) << "tcp exit main thread";
    SARNIC_LOG(5) << "stop ";
}

bool TcpTransMain::init() {
    if (m_inited) {
        SARNIC_LOG(4) << "init : TcpTransMain already init";
        return true;
    }
    if (!m_thread.init()) {
        SARNIC_LOG(3) << "m_accessTransThread->Init() error";
        return false;
    }
    m_inited = true;
    return true;
}

bool TcpTransMain::start() {
    if (m_started.load()) return true;
    // The last run's thread overran its stop and was left to end by itself: a second loop on
    // the same selector and managers must not run beside it.
    if (m_thread.running()) {
        SARNIC_LOG(3) << "transport thread of the last run still running, start refused";
        return false;
    }
    // A thread that ended since the last stop is joined before the next one starts.
    m_thread.ThreadBase::stop();
    m_started.store(true);
    if (!m_thread.start()) {
        m_started.store(false);
        SARNIC_LOG(3) << "m_accessTransThread->start() error";
        return false;
    }
    // The loop clears a stop request made before it runs; wait until it runs so that an
    // early stop is kept. Bounded: a thread that never gets there is not waited for forever.
    for (int i = 0; i < 5000 && !m_thread.selector().running() && m_thread.running(); ++i)
        nimbra::platform::sleepMillis(1);
    return true;
}

void TcpTransMain::requestStop() {
    TcpSessionManager::getInstance()->stop(true);
    m_started.store(false);
    TransCommonV3::TcpPipe::getInstance()->notify();
}

void TcpTransMain::join() { m_thread.stop(); }

}  // namespace TcpTransV1
