/*
 * Keeps one process-wide collector host and port behind a lock and forwards init unchanged to
 * SimpleHttpReportData. setCollector touches only this stored setting; the sender learns of it
 * when start-up reads the getters and calls init again.
 */
#include "sarnic/talvoTrans/TalvoReportManager.h"

#include "common/Sync.h"
#include "common/TransLog.h"

namespace TalvoTrans {

namespace {
struct CollectorSetting {
    TransCommonV3::CriticalSection lock;
    std::string host = TalvoReportManager::kDefaultCollectorHost;
    uint16_t port = TalvoReportManager::kDefaultCollectorPort;
};
// Never destroyed: the transport thread may read it during process exit.
CollectorSetting& setting() {
    static CollectorSetting* s = new CollectorSetting();
    return *s;
}
}  // namespace

bool TalvoReportManager::init(TransCommonV3::SelectorEPoll* selector, const std::string& host, uint16_t port) {
    return SimpleHttpReportData::init(selector, host, port);
}

bool TalvoReportManager::setCollector(const std::string& host, uint16_t port) {
    // Both values are checked before either is stored, so a refused pair leaves the old setting
    // whole.
    if (port == 0 || !validHost(host)) {
        SARNIC_LOG(3) << "collector setting refused, host length:" << host.size() << " port:" << port;
        return false;
    }
    CollectorSetting& s = setting();
    TransCommonV3::ScopedLock lock(s.lock);
    s.host = host;
    s.port = port;
    return true;
}

std::string TalvoReportManager::collectorHost() {
    CollectorSetting& s = setting();
    TransCommonV3::ScopedLock lock(s.lock);
    // The returned string is constructed while the lock is still held, so the caller keeps no
    // reference into the shared setting.
    return s.host;
}

uint16_t TalvoReportManager::collectorPort() {
    CollectorSetting& s = setting();
    TransCommonV3::ScopedLock lock(s.lock);
    return s.port;
}

}  // namespace TalvoTrans
