#include "sarnic/SarnicTransEventManager.h"

#include <cstring>

#include "common/Clock.h"
#include "common/TransLog.h"
#include "sarnic/SarnicTransManager.h"
#include "sarnic/SarnicTransWaitEvent.h"
#include "sarnic/talvoTrans/StatReportManager.h"

namespace SarnicTrans {

void SarnicTransEventManager::notifyEvent(const TcpTransV1::TransEvent* event, int mode) {
    if (event == nullptr || mode != 1) {
        SARNIC_LOG(5) << "sessionId is 0";
        return;
    }
    SarnicEvent record;
    if (!TcpTransEventToSarnicEvent(*event, &record)) return;
    if (record.sessionId == 0) {
        SARNIC_LOG(5) << "sessionId is 0";
        return;
    }
    std::shared_ptr<SarnicTransWaitEvent> wait =
        SarnicTransManager::getInstance()->getSarnicTransWaitEventSp(record.sessionId);
    if (wait == nullptr) {
        SARNIC_LOG(5) << "pSarnicTransWaitEvent is null, sessionId:" << record.sessionId
                      << " eventCode:" << record.code;
        return;
    }
    wait->push(record);
}

bool SarnicTransEventManager::TcpTransEventToSarnicEvent(const TcpTransV1::TransEvent& in, SarnicEvent* out) {
    SarnicTransManager* manager = SarnicTransManager::getInstance();
    TalvoTrans::StatReportManager* stats = TalvoTrans::StatReportManager::getInstance();
    out->code = in.code;
    out->sessionId = in.sessionId;
    SessionInfo info;
    const bool known = manager->sessionInfo(in.sessionId, &info);
    switch (in.code) {
        case kEventConnected:
            out->peerIp = in.peerIp;
            out->peerPort = in.peerPort;
            out->listenIp = in.listenIp;
            out->listenPort = in.listenPort;
            TcpTransV1::copyAddressText(out->address, in.address);
            out->mode = kModeTcp;
            if (known && in.listenPort == 0)
                stats->recordConnectResult(kModeTcp, info.flag != 0, true, nimbra::steadyMillis() - info.createdMs);
            return true;
        case kEventConnectFailed:
        case kEventTransTimeout:
        case kEventClosed:
            out->closeReason = in.closeReason;
            out->error = in.error;
            if (in.code == kEventConnectFailed && known) stats->recordConnectResult(kModeTcp, info.flag != 0, false, 0);
            if (in.code == kEventTransTimeout) stats->incTcpTransTimeout();
            return true;
        case kEventDataReady: return true;
        default: SARNIC_LOG(5) << "unknow code:" << in.code; return false;
    }
}

}  // namespace SarnicTrans
