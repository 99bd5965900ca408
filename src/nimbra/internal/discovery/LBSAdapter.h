#pragma once
// What discovery needs from the session: the LBS request, the port lists, the LBS host name, the
// log tag and the record builder's marks. It sends the request on a channel's socket and turns
// answers into endpoints. Built on the SDK thread (by makeLBSAdapter, which the load step hands
// the AP link, each time the link starts) and then used by the discovery thread; the channels call sendAPReqeust and
// handleAPResponse there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/SocketAddress.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/SessionSettings.h"
#include "nimbra/internal/core/EndPoint.h"
#include "nimbra/internal/core/Version.h"
#include "nimbra/internal/proto/PCS_GetAPInfo.h"

namespace TransCommonV3 {
class SocketBase;
}

namespace nimbra {

class GSLBProxy;
namespace svc {
class ZuEstablishmentRecordBuilder;
}

// One discovery result: (endpoints, syncApInfo, localIpV6).
using APInfoResultFn =
    std::function<void(const std::vector<EndPoint>&, const std::vector<EndPoint>&, const std::string&)>;

class LBSAdapter : public ThreadChecker {
public:
    virtual uint32_t tcpChannelCount() = 0;
    virtual uint32_t udpChannelCount() = 0;
    virtual std::vector<uint16_t> v4Ports() = 0;
    virtual std::vector<uint16_t> v6Ports() = 0;
    virtual const char* lbsHost() = 0;
    virtual void onServerListResolved() = 0;
    // Safe from any thread.
    virtual void beginQueryingEndpoints() = 0;
    // Safe from any thread.
    virtual void endQueryingEndpoints(const std::string& lbsIp, const std::string& localIp) = 0;
    // Sends the request to `address` on `socket` with a fresh trace id; the send result, -1
    // without a socket.
    virtual int32_t sendAPReqeust(const TransCommonV3::SocketAddress& address, TransCommonV3::SocketBase* socket) = 0;
    // One whole packet; a usable answer reaches `callback` (with empty endpoints when it names
    // none). Always 1: a bad packet is dropped with a log line.
    virtual int32_t handleAPResponse(const char* data, uint32_t length, TransCommonV3::SocketBase* socket,
                                     const APInfoResultFn& callback) = 0;
    virtual GSLBProxy* gslbProxy() = 0;
    virtual const char* logTag() = 0;
};

namespace svc {

class LBSAdapterImpl : public LBSAdapter {
public:
    static constexpr uint32_t kAppId = 259;
    static constexpr uint32_t kSdkVersion = version::kBuildNumber;
    static constexpr uint32_t kTcpChannels = 3;
    static constexpr uint32_t kUdpChannels = 6;
    // An answer may announce any number of endpoints; more than this are not kept.
    static constexpr size_t kMaxEndpoints = 1024;
    // Log lines show at most this many extent pairs and characters of one value.
    static constexpr size_t kMaxLoggedPairs = 16;
    static constexpr size_t kMaxLoggedText = 64;
    // At most this many unusable records are logged one by one per answer.
    static constexpr size_t kMaxLoggedUnusable = 8;

    // The builder is not owned and may be null; the settings are copied.
    LBSAdapterImpl(ZuEstablishmentRecordBuilder* builder, const SessionSettings& settings);

    void checkWorkingThread() override;
    uint32_t tcpChannelCount() override { return kTcpChannels; }
    uint32_t udpChannelCount() override { return kUdpChannels; }
    std::vector<uint16_t> v4Ports() override { return m_v4Ports; }
    std::vector<uint16_t> v6Ports() override { return m_v6Ports; }
    const char* lbsHost() override { return m_lbsHost.c_str(); }
    void onServerListResolved() override {}
    void beginQueryingEndpoints() override;
    void endQueryingEndpoints(const std::string& lbsIp, const std::string& localIp) override;
    int32_t sendAPReqeust(const TransCommonV3::SocketAddress& address, TransCommonV3::SocketBase* socket) override;
    int32_t handleAPResponse(const char* data, uint32_t length, TransCommonV3::SocketBase* socket,
                             const APInfoResultFn& callback) override;
    GSLBProxy* gslbProxy() override;
    const char* logTag() override { return "SVC-LBS"; }

    // Set-up before the adapter is handed to discovery (test set-ups and tests give loopback
    // servers this way); not to be called once discovery runs.
    void setLbsHost(const std::string& host) { m_lbsHost = host; }
    void setPorts(const std::vector<uint16_t>& v4, const std::vector<uint16_t>& v6) {
        m_v4Ports = v4;
        m_v6Ports = v6;
    }
    // Replaces the process-wide proxy for this adapter; null asks the DNS fallback only.
    void setGslbProxy(GSLBProxy* proxy) {
        m_proxy = proxy;
        m_proxySet = true;
    }

    const PCS_GetAPInfo& request() const { return m_request; }

    // The endpoints of the CAPInfo list, one per port, skipping (with a log line) records with no
    // port or an empty or non-numeric address, records whose address names no single host
    // (unspecified, multicast, broadcast) and ports 0; `limit` 0 = the list's length. Never more
    // than kMaxEndpoints endpoints end up in `out`.
    static void _extractApInfos(const std::vector<CAPInfo>& list, std::vector<EndPoint>& out, uint32_t fetchType,
                                size_t limit);
    // The default host names, build settings.
    static const char* defaultLbsHost();
    static const char* defaultTestLbsHost();

private:
    void _handleAPInfoRes(const PCS_GetAPInfoRes& res, const APInfoResultFn& callback);

    PCS_GetAPInfo m_request;
    ZuEstablishmentRecordBuilder* m_builder;
    std::vector<uint16_t> m_v4Ports;
    std::vector<uint16_t> m_v6Ports;
    std::string m_lbsHost;
    GSLBProxy* m_proxy = nullptr;
    bool m_proxySet = false;
};

// The adapter the library starts discovery with: an LBSAdapterImpl on the builder (not owned,
// may be null) and a copy of the settings. SDK thread.
std::shared_ptr<LBSAdapter> makeLBSAdapter(ZuEstablishmentRecordBuilder* builder, const SessionSettings& settings);

}  // namespace svc
}  // namespace nimbra
