#pragma once
// The AP link's application heartbeat on its active connection: a ping every heartbeat period,
// each pong matched to its ping for the round-trip window and its mean (which the next ping
// carries), the AP's clock for the listeners, and the delay reports. Owns the table of pings
// not yet answered and the window; not the connection (it sends through the link) nor the
// listeners. SDK thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nimbra/internal/core/Version.h"
#include "nimbra/internal/link/APLinkListener.h"
#include "nimbra/internal/link/Linkage.h"
#include "nimbra/internal/link/Liveness.h"

namespace TransCommonV3 {
class Marshallable;
class PCS_APPong;
}  // namespace TransCommonV3

namespace nimbra {
namespace svc {

class Heartbeat {
public:
    static constexpr int kHeartbeatSeconds = static_cast<int>(kHeartbeatMs / 1000);
    static constexpr int kFirstDelayReportSeconds = 15;
    static constexpr int kDelayReportSeconds = 60;
    static constexpr size_t kRttWindow = 5;
    // Pings never answered are kept only this many (the newest).
    static constexpr size_t kMaxPendingPings = 8;
    static constexpr uint32_t kSdkVersion = version::kBuildNumber;

    // Sends on the active connection.
    using Send = std::function<void(uint32_t uri, const TransCommonV3::Marshallable& message)>;

    // The listeners are the link's; they hear the AP's clock.
    Heartbeat(Send send, const std::set<APLinkListener*>& listeners);
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // The link became CONNECTED on `active`: the first ping goes now, and every timed job of
    // this run carries `token`, which must never come back.
    void start(const Linkage& active, const std::string& token);
    // The link left CONNECTED: every timed job of the run finds its token stale.
    void stop();
    // The first delay report of the connection, kFirstDelayReportSeconds from now; each report
    // that finds samples schedules the next.
    void scheduleFirstDelayReport(uint64_t connId);
    void onPong(const TransCommonV3::PCS_APPong& pong);

    uint32_t meanRtt() const { return m_meanRtt; }
    std::vector<int64_t> rttWindow() const { return m_rttWindow; }
    size_t pendingPings() const { return m_sendTs.size(); }

private:
    void _makeHeartBeat(const std::string& token);
    void _reportHeartBeatDelay(uint64_t connId);

    const Send m_send;
    const std::set<APLinkListener*>& m_listeners;
    Linkage m_active;   // while running
    std::string m_act;  // the run's token; empty while stopped
    uint32_t m_meanRtt = 0;
    std::map<std::string, uint64_t> m_sendTs;  // ping context -> steady ms
    std::vector<int64_t> m_rttWindow;
    uint64_t m_nextPingDueMs = 0;  // steady ms
};

}  // namespace svc
}  // namespace nimbra
