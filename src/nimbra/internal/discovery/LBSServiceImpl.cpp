#include "nimbra/internal/discovery/LBSServiceImpl.h"

#include <algorithm>
#include <cstdlib>

#include "common/Clock.h"
#include "common/SocketAddress.h"
#include "common/platform/Platform.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/discovery/APInfoService.h"
#include "nimbra/internal/discovery/DNSThread.h"
#include "nimbra/internal/discovery/EpollThread.h"
#include "nimbra/internal/discovery/GSLBProxy.h"
#include "nimbra/internal/discovery/LBSAdapter.h"

namespace nimbra {

namespace {
constexpr const char* kTag = "SVC-LBS";

// Steady time, so a change of the wall clock neither expires nor prolongs the server list; 1999 ms
// gives 1.
uint64_t nowSeconds() { return steadyMillis() / 1000; }

std::string listText(const std::vector<std::string>& list) {
    std::string text = "[";
    for (const std::string& s : list) text += s + " ";
    return text + "]";
}

bool isV4Text(const std::string& ip) {
    uint8_t b[4];
    return TransCommonV3::SocketAddress::parseV4(ip, b);
}
}  // namespace

LBSServiceImpl::LBSServiceImpl() : m_life(std::make_shared<int>(0)) {}

LBSServiceImpl::~LBSServiceImpl() {
    if (m_selector != nullptr || m_loopStarted) stop();
    if (m_dnsThread) m_dnsThread->stop();
}

// stop leaves m_adapter in place, so from the first start on the adapter decides which thread is
// right; the SDK check serves calls before that.
void LBSServiceImpl::_checkThread() {
    if (m_adapter)
        m_adapter->checkWorkingThread();
    else
        NIMBRA_CHECK_SDK_THREAD();
}

void LBSServiceImpl::wake() {
    // Only while a loop exists; the pipe itself is safe from any thread.
    if (m_epollThread) m_epollThread->wake();
}

void LBSServiceImpl::start(std::shared_ptr<LBSAdapter> adapter, LBSServiceCallback* callback) {
    if (!adapter) {
        NIMBRA_CHECK_SDK_THREAD();
        log::Record(kTag, "start").msg("no adapter").error();
        return;
    }
    adapter->checkWorkingThread();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_adapter = adapter;
        m_v4Ports = adapter->v4Ports();
        m_v6Ports = adapter->v6Ports();
        m_rounds = 0;
        m_callback = callback;
        m_queryNeeded.store(1);
        m_reportPending = 1;
    }
    // Wanted from here on, even when the loop cannot start now: reload and the paced retry
    // start it later, and stop ends it.
    m_started.store(1);
    if (!m_epollThread) m_epollThread.reset(new EpollThreadImpl(adapter->logTag(), adapter));
    if (!m_dnsThread) m_dnsThread.reset(new DNSThread(std::string(adapter->logTag()) + "-DNS"));
    log::Record(kTag, "start").msg("start").info();
    ++m_retryGeneration;
    m_retryDelaySeconds = 0;
    if (!_startLoop(adapter)) _retryLater();
    // A loop already running sleeps until its next due time: the new round is due now.
    wake();
}

bool LBSServiceImpl::_startLoop(const std::shared_ptr<LBSAdapter>& adapter) {
    if (!m_epollThread->init()) {
        log::Record(kTag, "start").msg("init ap thread failed").error();
        return false;
    }
    if (m_selector == nullptr) {
        // No loop runs now: the channels and the timer can be set up from here.
        m_epollThread->setAdapter(adapter);
        TransCommonV3::SelectorEPoll* selector = &m_epollThread->selector();
        for (uint32_t i = 0; i < adapter->tcpChannelCount(); ++i)
            m_tcpChannels.push_back(new APInfoTCPService(selector));
        for (uint32_t i = 0; i < adapter->udpChannelCount(); ++i)
            m_udpChannels.push_back(new APInfoUDPService(selector));
        m_interval = kTickMs;
        m_lastFired = 0;
        selector->addTimerHandler(this);
        m_selector = selector;
    }
    // A second start while running only renews the round: one thread serves the loop.
    if (m_loopStarted && m_epollThread->running()) return true;
    if (!m_epollThread->start()) {
        log::Record(kTag, "start").msg("start ap thread failed").error();
        return false;
    }
    m_loopStarted = true;
    m_retryDelaySeconds = 0;
    return true;
}

void LBSServiceImpl::_retryStart(const char* why) {
    std::shared_ptr<LBSAdapter> adapter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        adapter = m_adapter;
    }
    if (!running() || m_loopStarted || !adapter || !m_epollThread) return;
    // One chain of paced retries at a time: a reload's retry replaces the pending one.
    ++m_retryGeneration;
    log::Record(kTag, "start").msg("retry start after a failed one, on ").msg(why).info();
    if (!_startLoop(adapter)) _retryLater();
}

void LBSServiceImpl::_retryLater() {
    // Paced, doubling up to a cap: what made the start fail (descriptors, threads) may last.
    m_retryDelaySeconds = m_retryDelaySeconds == 0 ? 1 : std::min(m_retryDelaySeconds * 2, kMaxRetrySeconds);
    const uint64_t generation = m_retryGeneration;
    std::weak_ptr<int> life = m_life;
    Dispatcher::asyncAfter(m_retryDelaySeconds, "LBSService::retryStart", [this, life, generation] {
        if (!life.lock() || generation != m_retryGeneration) return;
        _retryStart("timer");
    });
}

void LBSServiceImpl::reload(bool reset) {
    _checkThread();
    bool retry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!running() || m_callback == nullptr) {
            log::Record(kTag, "reload").msg("reload while stopped").warning();
            return;
        }
        if (reset) {
            // The tick owns the server list; it drops it at its next run.
            m_resetServers = true;
            m_endpoints.clear();
        }
        if (!m_endpoints.empty()) m_callback->onUpdateEndPoints(m_endpoints, m_syncApInfo, m_localIpV6);
        m_queryNeeded.store(1);
        retry = !m_loopStarted;
    }
    if (retry)
        _retryStart("reload");
    else
        wake();  // the loop may sleep until its next due time
}

void LBSServiceImpl::stop() {
    _checkThread();
    log::Record(kTag, "stop").msg("stop lbs").info();
    const uint64_t begin = steadyMillis();
    ++m_retryGeneration;
    m_retryDelaySeconds = 0;
    if (m_epollThread) {
        m_epollThread->stop();
        m_epollThread->wake();
        // Only a thread that was started can end: after a failed start there is nothing to
        // wait for.
        uint32_t sleeps = 0;
        uint32_t delay = 2;
        while (m_loopStarted && !m_epollThread->isFinished()) {
            platform::sleepMillis(delay);
            delay = delay >= 32 ? 50 : delay * 2;
            if (++sleeps % 20 == 0)
                log::Record(kTag, "stop").msg("getEpollThread stop timeout cnt: ").msg(sleeps).warning();
        }
        m_epollThread->join();
    }
    m_loopStarted = false;
    // Only once no tick can run: a tick that found the DNS thread stopped would start it again.
    if (m_dnsThread) m_dnsThread->stop();
    log::Record(kTag, "stop").msg("getEpollThread stop timing(ms): ").msg(steadyMillis() - begin).info();
    for (APInfoUDPService* c : m_udpChannels) {
        c->stop();
        delete c;
    }
    for (APInfoTCPService* c : m_tcpChannels) {
        c->stop();
        delete c;
    }
    m_udpChannels.clear();
    m_tcpChannels.clear();
    if (m_selector != nullptr) m_selector->removeTimerHandler(this);
    m_selector = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = nullptr;
        m_resetServers = false;
    }
    m_started.store(0);
    m_lastFetch = 0;
    m_servers.clear();
    m_dnsPending = false;
    if (m_dnsThread) m_dnsThread->clearAction();
    if (m_epollThread) m_epollThread->uninit();
    m_tcpCursor = 0;
    log::Record(kTag, "stop").msg("stop").info();
}

uint64_t LBSServiceImpl::loopPasses() const { return m_epollThread ? m_epollThread->passes() : 0; }

uint64_t LBSServiceImpl::dueMs() {
    const uint64_t tick = TimerHandler::dueMs();
    bool busy = m_queryNeeded.load() != 0 || m_dnsPending || !m_channelsStopped || m_servers.empty();
    if (!busy) {
        std::lock_guard<std::mutex> lock(m_mutex);
        busy = m_resetServers || m_rounds >= kMaxFruitlessRounds;
    }
    m_sleeping.store(!busy);
    return busy ? tick : std::max(tick, _serverListDueMs());
}

// The order lets a list resolved in this tick be queried in the same tick. The count goes up last,
// so a changed ticks() means the whole tick is over.
void LBSServiceImpl::onTimer() {
    m_lastTickMs.store(steadyMillis());
    _queryLBSServerIPIfNeeded();
    _queryAPInfoIfNeeded();
    _stopWhenDone();
    m_ticks.fetch_add(1);
}

// Works across ticks: the first call hands the lookup to the DNS thread and raises m_dnsPending.
// If the wait runs out, the flag stays up and a later call waits for the same lookup instead of
// starting another. On true both lists are replaced, and both may be empty.
bool LBSServiceImpl::_resolve(LBSAdapter& adapter, std::vector<std::string>* v4, std::vector<std::string>* v6) {
    if (!m_dnsPending) {
        log::Record(kTag, "getLbsServerIpByDNS").msg("begin").info();
        if (!m_dnsThread->running() && !m_dnsThread->start()) return false;  // the next tick tries again
        GSLBProxy* proxy = adapter.gslbProxy();
        // The action may run on after this tick, so it carries its own copy of the name and does
        // not touch the adapter.
        const std::string host = adapter.lbsHost();
        // The proxy first, then the dual-stack probe, both on the DNS thread: either may block
        // for the system resolver's whole time-out.
        m_dnsThread->setAction([proxy, host]() {
            DNSThread::Result r;
            if (proxy != nullptr) {
                r.v4 = proxy->resolve(host);
                if (r.v4.size() > kMaxResolvedAddresses) r.v4.resize(kMaxResolvedAddresses);
                log::Record(kTag, "getLbsServerIpByGSLB")
                    .msg("host: ")
                    .msg(host)
                    .msg(", ips v4: ")
                    .msg(listText(r.v4))
                    .info();
            }
            // One v4 address from the proxy is enough to skip the probe; the v6 list then stays
            // empty.
            if (r.v4.empty()) {
                TransCommonV3::detectIpStack(host, r.v4, r.v6, kMaxResolvedAddresses);
                log::Record(kTag, "getLbsServerIpByDNS")
                    .msg("host: ")
                    .msg(host)
                    .msg(", ips v4: ")
                    .msg(listText(r.v4))
                    .msg(", tmp:")
                    .msg(listText(r.v6))
                    .info();
            }
            return r;
        });
        m_dnsPending = true;
    }
    for (uint32_t waited = 0; !m_dnsThread->isDone() && waited < kDnsWaitMs; waited += 2) platform::sleepMillis(2);
    if (!m_dnsThread->isDone()) return false;
    DNSThread::Result result;
    m_dnsThread->takeResult(&result);
    m_dnsThread->clearAction();
    m_dnsPending = false;
    log::Record(kTag, "getLbsServerIpByDNS").msg("done").info();
    *v4 = std::move(result.v4);
    *v6 = std::move(result.v6);
    return true;
}

void LBSServiceImpl::_queryLBSServerIPIfNeeded() {
    std::shared_ptr<LBSAdapter> adapter;
    bool reportPending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        adapter = m_adapter;
        reportPending = m_reportPending != 0;
        if (m_resetServers) {
            m_servers.clear();
            m_resetServers = false;
        }
        if (m_rounds >= kMaxFruitlessRounds) {
            log::Record(kTag, "_queryLBSServerIPIfNeeded")
                .msg("retry count too many, retry get lbs server ips")
                .warning();
            for (APInfoTCPService* c : m_tcpChannels) c->resetBackoff();
            for (APInfoUDPService* c : m_udpChannels) c->resetBackoff();
            m_rounds = 0;
            m_servers.clear();
        }
    }
    if (!adapter) return;
    if (!m_servers.empty() && nowSeconds() < m_lastFetch + kServerListReuseSeconds) return;
    if (!m_dnsPending) {
        log::Record(kTag, "_queryLBSServerIPIfNeeded").msg("Fetch LBS server IP").info();
        if (reportPending) adapter->beginQueryingEndpoints();
        m_fetchStartUs = steadyMicros();
    }
    std::vector<std::string> v4, v6;
    if (!_resolve(*adapter, &v4, &v6)) return;
    if (v4.empty() && v6.empty()) return;  // the next tick resolves again
    log::Record(kTag, "getLbsServerIpByDNS thread").msg("stop").info();
    if (reportPending) adapter->onServerListResolved();
    m_servers.clear();
    for (const std::string& ip : v4) m_servers.push_back(Server{ip, true});
    for (const std::string& ip : v6) m_servers.push_back(Server{ip, false});
    m_lastFetch = nowSeconds();
    std::string ips;
    for (const Server& s : m_servers) ips += s.ip + " ";
    log::Record(kTag, "LBSService::getLbsServerIp")
        .msg("time cost us: ")
        .msg(steadyMicros() - m_fetchStartUs)
        .msg(",localStack:")
        .msg(1)
        .msg(", ip set: [")
        .msg(ips)
        .msg("]")
        .info();
}

void LBSServiceImpl::_queryAPInfoIfNeeded() {
    if (m_servers.empty() || m_queryNeeded.load() == 0) return;
    std::shared_ptr<LBSAdapter> adapter;
    std::vector<uint16_t> v4Ports, v6Ports;
    bool reportPending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        adapter = m_adapter;
        v4Ports = m_v4Ports;
        v6Ports = m_v6Ports;
        reportPending = m_reportPending != 0;
    }
    if (!adapter) return;
    log::Record(kTag, "_queryAPInfoIfNeeded").msg("_queryAPInfoIfNeeded").info();
    if (reportPending) adapter->beginQueryingEndpoints();
    const size_t n = m_servers.size();
    const size_t tcpN = std::min(n, m_tcpChannels.size());
    const size_t udpN = std::min(n, m_udpChannels.size());
    const uint16_t p4 = v4Ports.empty() ? 0 : v4Ports[static_cast<size_t>(std::rand()) % v4Ports.size()];
    const uint16_t p6 = v6Ports.empty() ? 0 : v6Ports[static_cast<size_t>(std::rand()) % v6Ports.size()];
    bool startedOne = false;
    auto bind = [this](const std::string& lbsIp, bool udp) {
        return [this, lbsIp, udp](const std::vector<EndPoint>& e, const std::vector<EndPoint>& s,
                                  const std::string& v6) { _onResult(e, s, v6, lbsIp, udp); };
    };
    for (size_t i = 0; i < udpN; ++i) {
        if (!m_udpChannels[i]->canStart()) continue;
        const Server& server = m_servers[i % n];
        const uint16_t port = server.isV4 ? p4 : p6;
        if (server.ip.empty() || port == 0) continue;
        m_udpChannels[i]->start(TransCommonV3::SocketAddress(server.ip, port), adapter, bind(server.ip, true));
        startedOne = true;
    }
    for (size_t i = 0; i < tcpN; ++i) {
        if (!m_tcpChannels[i]->canStart()) continue;
        m_tcpCursor = static_cast<uint32_t>((m_tcpCursor + 1) % n);
        const Server& server = m_servers[m_tcpCursor];
        const uint16_t port = server.isV4 ? p4 : p6;
        if (server.ip.empty() || port == 0) continue;
        m_tcpChannels[i]->start(TransCommonV3::SocketAddress(server.ip, port), adapter, bind(server.ip, false));
        startedOne = true;
    }
    if (startedOne) {
        m_channelsStopped = false;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_rounds;
    }
}

void LBSServiceImpl::_onResult(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>& syncApInfo,
                               const std::string& localIpV6, const std::string& lbsIp, bool udp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queryNeeded.load() == 0 || endpoints.empty()) return;
    log::Record(kTag, "operator ()")
        .msg(udp ? "query APInfo from udp success, endpoints.size: "
                 : "query APInfo from tcp success, endpoints.size: ")
        .msg(endpoints.size())
        .msg(", syncApInfo.size: ")
        .msg(syncApInfo.size())
        .info();
    if (m_reportPending) {
        m_reportPending = 0;
        if (m_adapter) m_adapter->endQueryingEndpoints(lbsIp, localIpV6);
    }
    m_endpoints = endpoints;
    m_syncApInfo = syncApInfo;
    m_localIpV6 = localIpV6;
    m_queryNeeded.store(0);
    m_rounds = 0;
    if (m_callback != nullptr) m_callback->onUpdateEndPoints(m_endpoints, m_syncApInfo, m_localIpV6);
}

void LBSServiceImpl::_stopWhenDone() {
    const bool loopRunning = m_epollThread && m_epollThread->running();
    if (!(running() || loopRunning)) return;
    if (running() && m_queryNeeded.load() != 0) return;
    for (APInfoUDPService* c : m_udpChannels) c->stop();
    for (APInfoTCPService* c : m_tcpChannels) c->stop();
    m_channelsStopped = true;
}

// ---- LBSServiceImpl_Dbg -------------------------------------------------------------------

LBSServiceImpl_Dbg::LBSServiceImpl_Dbg(const std::string& lbsIp, uint16_t lbsPort, const std::string& apIp,
                                       uint16_t apPort, uint32_t apType, const std::string& syncIp, uint16_t syncPort,
                                       uint32_t syncType)
    : m_lbsIp(lbsIp), m_lbsPort(lbsPort) {
    m_testAp.type = apType;
    m_testAp.ip = apIp;
    m_testAp.port = apPort;
    m_testSync.type = syncType;
    m_testSync.ip = syncIp;
    m_testSync.port = syncPort;
    log::Record("LBSServiceImpl_Dbg", "LBSServiceImpl_Dbg")
        .kv("lbsIp", lbsIp)
        .kv("lbsPort", lbsPort)
        .kv("apIp", apIp)
        .kv("apPort", apPort)
        .kv("apType", apType)
        .kv("syncIp", syncIp)
        .kv("syncPort", syncPort)
        .kv("syncType", syncType)
        .info();
}

// Puts the one test server in the list without a name lookup. The list then stands until stop
// empties it: neither its age nor the round count is looked at here.
void LBSServiceImpl_Dbg::_queryLBSServerIPIfNeeded() {
    if (!running() || !m_servers.empty()) return;
    log::Record("LBSServiceImpl_Dbg", "_queryLBSServerIPIfNeeded").msg("_queryLBSServerIPIfNeeded").info();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resetServers = false;
    m_servers.assign(1, Server{m_lbsIp, isV4Text(m_lbsIp)});
    m_v4Ports.assign(1, m_lbsPort);
    m_v6Ports.assign(1, m_lbsPort);
}

// With a test AP the answer is given within the tick, through the same stored fields and callback
// as a real one, so reload can repeat it. The adapter's begin and end marks are not called on this
// path.
void LBSServiceImpl_Dbg::_queryAPInfoIfNeeded() {
    if (!running()) return;
    if (m_testAp.ip.empty() || m_testAp.port == 0) {
        LBSServiceImpl::_queryAPInfoIfNeeded();
        return;
    }
    bool havePorts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        havePorts = !m_v4Ports.empty() || !m_v6Ports.empty();
    }
    if (m_servers.empty() || !havePorts || m_queryNeeded.load() == 0) return;
    log::Record("LBSServiceImpl_Dbg", "_queryAPInfoIfNeeded").msg("_queryAPInfoIfNeeded").info();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_endpoints.assign(1, m_testAp);
    m_syncApInfo.assign(1, m_testSync);
    m_localIpV6.clear();
    m_queryNeeded.store(0);
    if (m_callback != nullptr) m_callback->onUpdateEndPoints(m_endpoints, m_syncApInfo, m_localIpV6);
}

}  // namespace nimbra
