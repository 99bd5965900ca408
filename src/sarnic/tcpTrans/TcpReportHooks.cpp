#include "sarnic/tcpTrans/TcpReportHooks.h"

namespace TcpTransV1 {

// Until the collector sender joins the build these do nothing: no report leaves the machine.
// They become TalvoReportManager::getInstance()->init(selector, host, port) and ->setPaused(paused).
bool initTalvoReport(TransCommonV3::SelectorEPoll* selector) {
    (void)selector;
    return true;
}

void setTalvoReportPaused(bool paused) { (void)paused; }

}  // namespace TcpTransV1
