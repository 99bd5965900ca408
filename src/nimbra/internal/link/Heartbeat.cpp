#include "nimbra/internal/link/Heartbeat.h"

#include <algorithm>

#include "common/Clock.h"
#include "common/PackBuffer.h"
#include "common/platform/Platform.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/proto/PCS_APPing.h"

namespace nimbra {
namespace svc {

namespace {
constexpr const char* kTag = "SVC-APLink";
}  // namespace

Heartbeat::Heartbeat(Send send, const std::set<APLinkListener*>& listeners)
    : m_send(std::move(send)), m_listeners(listeners) {}

void Heartbeat::start(const Linkage& active, const std::string& token) {
    log::Record(kTag, "_startHeartBeating").info();
    m_active = active;
    m_act = token;
    m_nextPingDueMs = 0;
    _makeHeartBeat(m_act);
}

void Heartbeat::stop() {
    log::Record(kTag, "_stopHeartBeating").info();
    m_active = Linkage{};
    m_act.clear();
    m_sendTs.clear();
    m_rttWindow.clear();
}

void Heartbeat::scheduleFirstDelayReport(uint64_t connId) {
    const std::string act = m_act;
    Dispatcher::asyncAfter(kFirstDelayReportSeconds, "reportPingDely", [this, connId, act] {
        if (act == m_act) _reportHeartBeatDelay(connId);
    });
}

void Heartbeat::_makeHeartBeat(const std::string& token) {
    log::Record(kTag, "_makeHeartBeat")
        .msg("ip:")
        .msg(m_active.ip)
        .msg(" port:")
        .msg(m_active.port)
        .kv("act", token)
        .info();
    if (token != m_act) {
        log::Record(kTag, "_makeHeartBeat").msg("act do not match").error();
        return;
    }
    // The timed job is due on the wall clock; the ping is due on the steady one. A job that
    // a forward wall-clock step made early waits for the rest.
    const uint64_t nowMs = steadyMillis();
    if (m_nextPingDueMs != 0 && nowMs + 500 < m_nextPingDueMs) {
        const int seconds = static_cast<int>((m_nextPingDueMs - nowMs + 999) / 1000);
        Dispatcher::asyncAfter(seconds, "APLink::_makeHeartBeat", [this, token] { _makeHeartBeat(token); });
        return;
    }
    TransCommonV3::APPingContext context;
    context.sendTs = static_cast<uint32_t>(nimbra::now());
    TransCommonV3::PackBuffer contextBytes;
    contextBytes.marshal(0, context);
    contextBytes.finish();
    TransCommonV3::PCS_APPing ping;
    ping.context.assign(contextBytes.data() + TransCommonV3::PackBuffer::kHeaderSize, contextBytes.bodySize());
    ping.rtt = m_meanRtt;
    ping.sdkVersion = kSdkVersion;
    ping.apIp = platform::ipv4FromText(m_active.ip.c_str());
    m_send(TransCommonV3::PCS_APPing::kUri, ping);
    m_sendTs[ping.context] = nowMs;
    // An AP that never answers must not make the table grow for the life of the connection.
    while (m_sendTs.size() > kMaxPendingPings) {
        auto oldest = std::min_element(m_sendTs.begin(), m_sendTs.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        m_sendTs.erase(oldest);
    }
    m_nextPingDueMs = nowMs + static_cast<uint64_t>(kHeartbeatMs);
    Dispatcher::asyncAfter(kHeartbeatSeconds, "APLink::_makeHeartBeat", [this, token] { _makeHeartBeat(token); });
}

void Heartbeat::onPong(const TransCommonV3::PCS_APPong& pong) {
    if (m_act.empty() || pong.context.empty()) return;
    auto it = m_sendTs.find(pong.context);
    if (it == m_sendTs.end()) return;
    const std::set<APLinkListener*> listeners = m_listeners;
    for (APLinkListener* l : listeners) {
        try {
            l->onSyncServerTimestamp(static_cast<uint64_t>(pong.serverTs));
        } catch (...) {
            log::Record(kTag, "_handleHeartBeatResponse").msg("listener failed").error();
        }
    }
    // Both readings are steady: a step of the wall clock cannot make this negative or huge.
    const int64_t rtt = static_cast<int64_t>(steadyMillis() - it->second);
    if (m_rttWindow.size() >= kRttWindow) m_rttWindow.erase(m_rttWindow.begin());
    m_rttWindow.push_back(rtt);
    int64_t sum = 0;
    for (int64_t sample : m_rttWindow) sum += sample;
    m_meanRtt = static_cast<uint32_t>(sum / static_cast<int64_t>(m_rttWindow.size()));
    log::Record(kTag, "_handleHeartBeatResponse")
        .msg("Receive heartbeat pong package, rtt: ")
        .msg(rtt)
        .msg(", ts: ")
        .msg(pong.serverTs)
        .msg(", heartbeatSendTs.size(): ")
        .msg(m_sendTs.size())
        .info();
    m_sendTs.erase(it);
}

void Heartbeat::_reportHeartBeatDelay(uint64_t connId) {
    // Stopped, or a report of an earlier connection: the chain ends.
    if (m_act.empty() || connId != m_active.connId || m_rttWindow.empty()) return;
    log::Record(kTag, "_reportHeartBeatDelay").info();
    m_rttWindow.clear();
    const std::string act = m_act;
    Dispatcher::asyncAfter(kDelayReportSeconds, "reportPingDely", [this, connId, act] {
        if (act == m_act) _reportHeartBeatDelay(connId);
    });
}

}  // namespace svc
}  // namespace nimbra
