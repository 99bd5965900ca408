#pragma once
// Access-point discovery: resolves the LBS host name (on the DNS thread), asks several LBS
// servers at once over UDP and TCP for the AP list, hands the first usable answer of a round to
// its callback and keeps the server list for an hour and the last answer for reload. start,
// reload and stop run on the SDK thread; the tick, the channels and the result callbacks on the
// discovery thread; the name resolution on the DNS thread. Owns its threads and channels.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/SocketHandler.h"
#include "nimbra/internal/discovery/LBSService.h"

namespace TransCommonV3 {
class SelectorEPoll;
}

namespace nimbra {

class APInfoTCPService;
class APInfoUDPService;
class DNSThread;
class EpollThreadImpl;

class LBSServiceImpl : public LBSService, public TransCommonV3::TimerHandler {
public:
    static constexpr uint32_t kTickMs = 1000;
    // After this many ticks that started channels without an answer the server list is rebuilt.
    static constexpr uint16_t kMaxFruitlessRounds = 5;
    static constexpr uint64_t kServerListReuseSeconds = 3600;
    static constexpr size_t kMaxResolvedAddresses = 10;
    // A tick waits this long for the DNS thread; later ticks look again, so a hanging resolver
    // never holds the loop longer than this.
    static constexpr uint32_t kDnsWaitMs = 100;
    // A start that failed half-way is tried again after 1 s, doubling up to this.
    static constexpr int kMaxRetrySeconds = 30;

    LBSServiceImpl();
    // Stops a running discovery first. Not called for the process-wide service.
    ~LBSServiceImpl() override;

    // A start whose loop cannot be made ready or whose thread cannot be created logs an error and
    // is tried again by the next reload and by a paced retry on the SDK thread, until stop.
    void start(std::shared_ptr<LBSAdapter> adapter, LBSServiceCallback* callback) override;
    void reload(bool reset) override;
    // Waits for the discovery thread, when one was started; returns at once otherwise.
    void stop() override;

    // The discovery tick.
    void onTimer() override;
    // Each second while a query, a resolution or a reset is under way (or the last query's
    // channels are still open); once quiet, not before the server list must be fetched again:
    // start and reload wake the loop for what they ask.
    uint64_t dueMs() override;
    virtual void _queryLBSServerIPIfNeeded();
    virtual void _queryAPInfoIfNeeded();

    // Wakes the discovery loop (after a test moved the clock). Safe from any thread.
    void wake();
    // True when the loop last worked out its wait with nothing to do before the server list
    // expires (it then runs no tick each second). Safe from any thread.
    bool sleepsUntilDue() const { return m_sleeping.load(); }
    // The discovery loop's passes so far (0 without a loop). On the SDK thread.
    uint64_t loopPasses() const;
    // Ticks that have ended so far. Safe from any thread.
    uint64_t ticks() const { return m_ticks.load(); }
    // The steady milliseconds at which the last tick began (0 before the first). Safe from any
    // thread; tests step the clock from it so that every tick sees one second more.
    uint64_t lastTickMillis() const { return m_lastTickMs.load(); }

protected:
    struct Server {
        std::string ip;
        bool isV4;
    };

    // Readies the loop, its channels and timer, and starts the thread; false (logged) on failure.
    bool _startLoop(const std::shared_ptr<LBSAdapter>& adapter);
    void _retryStart(const char* why);
    void _retryLater();
    void _stopWhenDone();
    void _onResult(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>& syncApInfo,
                   const std::string& localIpV6, const std::string& lbsIp, bool udp);
    // Takes the resolution under way, or starts one; false while none has finished.
    bool _resolve(LBSAdapter& adapter, std::vector<std::string>* v4, std::vector<std::string>* v6);
    void _checkThread();
    bool running() const { return m_started.load() != 0; }

    std::unique_ptr<EpollThreadImpl> m_epollThread;
    TransCommonV3::SelectorEPoll* m_selector = nullptr;  // SDK thread; null when stopped
    std::unique_ptr<DNSThread> m_dnsThread;
    // SDK thread: the discovery thread was started and not yet stopped.
    bool m_loopStarted = false;
    // SDK thread: the paced retry of a failed start; a start or stop makes a pending one stale.
    uint64_t m_retryGeneration = 0;
    int m_retryDelaySeconds = 0;
    // Retry tasks hold it weakly, so that one outliving the service does nothing.
    std::shared_ptr<int> m_life;

    // Guards everything down to m_callback against the discovery thread.
    std::mutex m_mutex;
    std::shared_ptr<LBSAdapter> m_adapter;
    std::vector<uint16_t> m_v4Ports{80};
    std::vector<uint16_t> m_v6Ports{31080};
    uint16_t m_rounds = 0;
    uint8_t m_reportPending = 0;
    bool m_resetServers = false;  // reload(true) asks the tick to drop its server list
    std::vector<EndPoint> m_endpoints;
    std::vector<EndPoint> m_syncApInfo;
    std::string m_localIpV6;
    LBSServiceCallback* m_callback = nullptr;

    std::atomic<uint8_t> m_started{0};
    std::atomic<uint8_t> m_queryNeeded{0};
    std::atomic<uint64_t> m_ticks{0};
    std::atomic<uint64_t> m_lastTickMs{0};
    std::atomic<bool> m_sleeping{false};

    // The discovery thread's own (the SDK thread touches them only while no loop runs).
    std::vector<Server> m_servers;
    uint64_t m_lastFetch = 0;  // steady seconds
    uint32_t m_tcpCursor = 0;
    bool m_dnsPending = false;
    uint64_t m_fetchStartUs = 0;
    std::vector<APInfoTCPService*> m_tcpChannels;
    std::vector<APInfoUDPService*> m_udpChannels;
    bool m_channelsStopped = false;  // the tick has stopped the channels since the last query began

protected:
    // Loop millisecond at which the server list must be fetched again.
    virtual uint64_t _serverListDueMs() const { return (m_lastFetch + kServerListReuseSeconds) * 1000u; }
};

// Discovery with test endpoints: with a test AP it answers itself and sends nothing; otherwise
// it asks the one test LBS server over the wire.
class LBSServiceImpl_Dbg : public LBSServiceImpl {
public:
    LBSServiceImpl_Dbg(const std::string& lbsIp, uint16_t lbsPort, const std::string& apIp, uint16_t apPort,
                       uint32_t apType, const std::string& syncIp, uint16_t syncPort, uint32_t syncType);

    void _queryLBSServerIPIfNeeded() override;
    void _queryAPInfoIfNeeded() override;

protected:
    // The test server list never expires.
    uint64_t _serverListDueMs() const override { return UINT64_MAX; }

private:
    std::string m_lbsIp;
    uint16_t m_lbsPort;
    EndPoint m_testAp;
    EndPoint m_testSync;
};

}  // namespace nimbra
