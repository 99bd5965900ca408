#include "nimbra/internal/discovery/LBSAdapter.h"

#include <algorithm>
#include <atomic>

#include "common/Clock.h"
#include "common/PackBuffer.h"
#include "common/Request.h"
#include "common/SocketBase.h"
#include "common/UdpSocket.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/discovery/GSLBProxy.h"
#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"

#ifndef NIMBRA_DEFAULT_LBS_HOST
#error "NIMBRA_DEFAULT_LBS_HOST is a build setting"
#endif
#ifndef NIMBRA_DEFAULT_TEST_LBS_HOST
#error "NIMBRA_DEFAULT_TEST_LBS_HOST is a build setting"
#endif

namespace nimbra {
namespace svc {

namespace {

constexpr const char* kTag = "SVC-LBS";
const uint16_t kPorts[] = {23, 1001, 2001, 5002, 80, 3001, 4002, 6002, 53, 443, 8080, 23030};

// Shared by every adapter; seeded once with the time in seconds.
std::atomic<uint64_t> g_lbsRequestCounter{0};

// Texts from the wire are logged shortened: an answer may carry strings of any size.
std::string shortText(const std::string& s) {
    // A text of exactly kMaxLoggedText bytes stays whole; a longer one is cut there and gains
    // three dots.
    if (s.size() <= LBSAdapterImpl::kMaxLoggedText) return s;
    return s.substr(0, LBSAdapterImpl::kMaxLoggedText) + "...";
}

std::string peerText(TransCommonV3::SocketBase* socket) {
    if (socket == nullptr) return std::string();
    // A UDP channel is not tied to one remote end, so the sender is taken from peer() instead of
    // the socket's address().
    if (socket->type() == TransCommonV3::kSocketUdp)
        return static_cast<TransCommonV3::UdpSocket*>(socket)->peer().addressPortText();
    return socket->address().addressPortText();
}

std::string portsText(const std::vector<uint16_t>& ports) {
    std::string text = "[";
    size_t shown = 0;
    for (uint16_t p : ports) {
        // The count is compared before it is raised, so exactly kMaxLoggedPairs ports are printed
        // ahead of the dots.
        if (shown++ == LBSAdapterImpl::kMaxLoggedPairs) {
            text += "...";
            break;
        }
        text += std::to_string(p) + " ";
    }
    return text + "]";
}

// True only for a literal IPv4 or IPv6 address; a host name fails. The parsed bytes are thrown
// away, and 16 are enough for either family.
bool numericAddress(const std::string& ip) {
    uint8_t bytes[16];
    return TransCommonV3::SocketAddress::parseV4(ip, bytes) || TransCommonV3::SocketAddress::parseV6(ip, bytes);
}

// "This network" (0/8), multicast (224/4) and the limited broadcast: never the address of one
// server that a connect could reach.
bool unicastV4(const uint8_t* b) {
    if (b[0] == 0) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;
    return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
}

// A numeric address that names one host: not unspecified, multicast or broadcast, in either
// family (an IPv4-mapped IPv6 address is judged as the IPv4 address it carries).
bool unicastAddress(const std::string& ip) {
    uint8_t b[16];
    if (TransCommonV3::SocketAddress::parseV4(ip, b)) return unicastV4(b);
    if (!TransCommonV3::SocketAddress::parseV6(ip, b)) return false;
    if (b[0] == 0xff) return false;
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 12, kMappedPrefix)) return unicastV4(b + 12);
    return std::any_of(b, b + 16, [](uint8_t x) { return x != 0; });
}

// The session's trace-id form: prefix, "_o" platform, "_c" application id, "_i" instance, "_u"
// user id, "_r" request id. Discovery runs before any login instance exists: instance 0.
std::string traceId(uint64_t uid, uint64_t requestId) {
    // For user 7 and request 42 the text ends in "_i0_u7_r42".
    return "svc_getApInfo_owin_c" + std::to_string(LBSAdapterImpl::kAppId) + "_i0_u" + std::to_string(uid) + "_r" +
           std::to_string(requestId);
}

}  // namespace

const char* LBSAdapterImpl::defaultLbsHost() { return NIMBRA_DEFAULT_LBS_HOST; }
const char* LBSAdapterImpl::defaultTestLbsHost() { return NIMBRA_DEFAULT_TEST_LBS_HOST; }

LBSAdapterImpl::LBSAdapterImpl(ZuEstablishmentRecordBuilder* builder, const SessionSettings& settings)
    : m_builder(builder),
      m_v4Ports(std::begin(kPorts), std::end(kPorts)),
      m_v6Ports(std::begin(kPorts), std::end(kPorts)),
      m_lbsHost(settings.testMode ? defaultTestLbsHost() : defaultLbsHost()) {
    uint64_t expected = 0;
    // The exchange succeeds only while the counter is 0, so the first adapter seeds it and later
    // ones go on counting instead of repeating ids.
    g_lbsRequestCounter.compare_exchange_strong(expected, now() / 1000);
    m_request.uid = settings.uid;
    m_request.appId = kAppId;
    m_request.reserved1 = 0;
    m_request.sdkVersion = kSdkVersion;
    m_request.version = settings.version;
    m_request.appName = settings.appName;
    m_request.reserved6 = 0xFFFFFFFFu;
    m_request.reserved7 = 0;
    m_request.reserved8 = 0;
}

void LBSAdapterImpl::checkWorkingThread() { NIMBRA_CHECK_SDK_THREAD(); }

void LBSAdapterImpl::beginQueryingEndpoints() {
    if (m_builder != nullptr) m_builder->beginQueryingEndpoints();
}

void LBSAdapterImpl::endQueryingEndpoints(const std::string&, const std::string&) {
    if (m_builder != nullptr) m_builder->endQueryingEndpoints();
}

// The flag decides, not the pointer: a proxy explicitly set to null stays null instead of falling
// back to the global one.
GSLBProxy* LBSAdapterImpl::gslbProxy() { return m_proxySet ? m_proxy : GSLBProxy::global(); }

int32_t LBSAdapterImpl::sendAPReqeust(const TransCommonV3::SocketAddress& address, TransCommonV3::SocketBase* socket) {
    m_request.traceId = traceId(m_request.uid, g_lbsRequestCounter.fetch_add(1));
    if (socket == nullptr) {
        log::Record(kTag, "sendAPReqeust").msg("send fail ... socket is null").error();
        return -1;
    }
    TransCommonV3::PackBuffer packet;
    packet.marshal(PCS_GetAPInfo::kUri, m_request);
    if (!packet.finish()) {
        log::Record(kTag, "sendAPReqeust")
            .msg("marshall is fail,uri:")
            .msg(PCS_GetAPInfo::kUri)
            .msg(" errCode:")
            .msg(static_cast<int>(packet.bodyPack().error()))
            .error();
        return -1;
    }
    const int ret = socket->SendBin(address, packet.data(), static_cast<uint32_t>(packet.packetSize()));
    log::Record(kTag, "sendAPReqeust")
        .msg("GetApInfo | ret:")
        .msg(ret)
        .msg(" ip:port:")
        .msg(address.addressPortText())
        .msg(", traceId: ")
        .msg(m_request.traceId)
        .info();
    return ret;
}

// Returns 1 on every path, so the caller learns of a decoded reply only through the callback.
int32_t LBSAdapterImpl::handleAPResponse(const char* data, uint32_t length, TransCommonV3::SocketBase* socket,
                                         const APInfoResultFn& callback) {
    TransCommonV3::Request request(data, length);
    if (request.readHead() != TransCommonV3::Request::kComplete) {
        log::Record(kTag, "handleAPResponse").msg("incomplete packet, length:").msg(length).warning();
        return 1;
    }
    // This is the code in the packet head, apart from the resCode in the body that is logged
    // below. A value other than 200 drops the packet without a log line or a callback.
    if (request.resCode != 200) return 1;
    if (request.uri != PCS_GetAPInfoRes::kUri) {
        log::Record(kTag, "onDataRecv").msg("unknow request uri ").msg(request.uri).warning();
        return 1;
    }
    PCS_GetAPInfoRes res;
    res.unmarshal(request.up);
    // Checked once after the whole body is read; until then res may be only partly filled and must
    // not be used.
    if (request.up.error() != 0) {
        log::Record(kTag, "handleAPResponse")
            .msg("unpack request fail,errCode:")
            .msg(static_cast<int>(request.up.error()))
            .warning();
        return 1;
    }
    std::string extent = "{";
    size_t shown = 0;
    for (const auto& kv : res.serverExtent) {
        if (shown++ == kMaxLoggedPairs) {
            extent += "...";
            break;
        }
        extent += shortText(kv.first) + ":" + shortText(kv.second) + ", ";
    }
    extent += "}";
    log::Record(kTag, "handleAPResponse")
        .msg("GetApInfo | traceId: ")
        .msg(shortText(res.traceId))
        .msg(", ip:port: ")
        .msg(peerText(socket))
        .msg(", resCode: ")
        .msg(res.resCode)
        .msg(", ispType: ")
        .msg(res.ispType)
        .msg(", serverExtent: ")
        .msg(extent)
        .info();
    _handleAPInfoRes(res, callback);
    return 1;
}

void LBSAdapterImpl::_handleAPInfoRes(const PCS_GetAPInfoRes& res, const APInfoResultFn& callback) {
    std::vector<EndPoint> endpoints;
    // Groups take precedence: as soon as there is one, the flat apInfos list is ignored, even if
    // the groups hold nothing usable.
    if (res.groupedApInfos.empty()) {
        _extractApInfos(res.apInfos, endpoints, EndPoint::kTypeTcp, 0);
    } else {
        // The groups append to the same vector, so the kMaxEndpoints cap holds for all of them
        // together.
        for (const auto& group : res.groupedApInfos) _extractApInfos(group.second, endpoints, EndPoint::kTypeTcp, 0);
    }
    const std::vector<EndPoint> syncApInfo;
    const std::string localIp = shortText(res.localIpV6);
    log::Record record(kTag, "_handleAPInfoRes");
    record.msg("GetApInfo | ");
    if (!endpoints.empty())
        record.msg("success, size: ").msg(endpoints.size());
    else
        record.msg("empty");
    record.msg(", syncApInfo size: ")
        .msg(0)
        .msg(", localStack: ")
        .msg(1)
        .msg(", localIp: ")
        .msg(localIp)
        .msg(", localIpV6: ")
        .msg(localIp)
        .msg(", traceId: ")
        .msg(shortText(res.traceId));
    if (!endpoints.empty())
        record.info();
    else
        record.warning();
    // Receives the full localIpV6, not the copy shortened for the log. An empty list is passed on
    // too; APInfoService::_onResult is where it is turned away.
    if (callback) callback(endpoints, syncApInfo, res.localIpV6);
}

void LBSAdapterImpl::_extractApInfos(const std::vector<CAPInfo>& list, std::vector<EndPoint>& out, uint32_t fetchType,
                                     size_t limit) {
    if (limit == 0) limit = list.size();
    size_t count = 0;
    size_t unusable = 0;
    bool capped = false;
    for (const CAPInfo& info : list) {
        if (count >= limit) break;
        if (info.ports.empty() || info.ip.empty() || !numericAddress(info.ip)) {
            if (unusable++ < kMaxLoggedUnusable)
                log::Record(kTag, "_extractApInfos")
                    .msg("unavailable ap info, ip: ")
                    .msg(shortText(info.ip))
                    .msg(", ports: ")
                    .msg(portsText(info.ports))
                    .msg(", type: ")
                    .msg(fetchType)
                    .warning();
            continue;
        }
        // An answer naming no host to connect to (a hostile or broken LBS) must not win the
        // round and have the link race it.
        const bool hostAddress = unicastAddress(info.ip);
        const bool anyPort = std::any_of(info.ports.begin(), info.ports.end(), [](uint16_t p) { return p != 0; });
        const bool zeroPort = std::any_of(info.ports.begin(), info.ports.end(), [](uint16_t p) { return p == 0; });
        if (!hostAddress || zeroPort) {
            if (unusable++ < kMaxLoggedUnusable)
                log::Record(kTag, "_extractApInfos")
                    .msg("unreachable ap info, ip: ")
                    .msg(shortText(info.ip))
                    .msg(", ports: ")
                    .msg(portsText(info.ports))
                    .msg(", type: ")
                    .msg(fetchType)
                    .warning();
            if (!hostAddress || !anyPort) continue;
        }
        for (uint16_t port : info.ports) {
            if (port == 0) continue;
            if (out.size() >= kMaxEndpoints) {
                capped = true;
                break;
            }
            EndPoint e;
            e.type = fetchType;
            e.ip = info.ip;
            e.port = port;
            out.push_back(std::move(e));
        }
        ++count;
        if (capped) break;
    }
    if (unusable > kMaxLoggedUnusable)
        log::Record(kTag, "_extractApInfos")
            .msg("unavailable ap info, more: ")
            .msg(unusable - kMaxLoggedUnusable)
            .warning();
    if (capped) log::Record(kTag, "_extractApInfos").msg("too many endpoints, kept: ").msg(kMaxEndpoints).warning();
    log::Record(kTag, "_extractApInfos").msg("fetch type: ").msg(fetchType).msg(", apInfo count: ").msg(count).info();
}

std::shared_ptr<LBSAdapter> makeLBSAdapter(ZuEstablishmentRecordBuilder* builder, const SessionSettings& settings) {
    return std::make_shared<LBSAdapterImpl>(builder, settings);
}

}  // namespace svc
}  // namespace nimbra
