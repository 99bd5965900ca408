#include "fleet/ApRole.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/Clock.h"
#include "common/MarshalError.h"
#include "common/Unpack.h"
#include "fleet/FleetEngine.h"
#include "fleet/PushBuilder.h"
#include "fleet/RawFrames.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"
#include "sarnic/tcpTrans/TcpTransMessages.h"

namespace nimbra {
namespace fleet {

namespace svc = nimbra::protocol::service;

namespace {

constexpr uint32_t kAppId = 259;
// Output a connection may hold before rate pushes wait for the client to read.
constexpr size_t kRateBacklog = 4 * 1024 * 1024;
// Output topped up from a running burst before each write.
constexpr size_t kBurstBatch = 1024 * 1024;
constexpr uint32_t kHugeLength = 0x7FFFFFF0u;

const char* kindName(PushKind k) {
    switch (k) {
        case PushKind::ByUid: return "uid";
        case PushKind::ByUidTL: return "uid-tl";
        case PushKind::ByRpc: return "rpc";
        case PushKind::BySid: return "sid";
        case PushKind::UserGroup: return "user-group";
        case PushKind::Router: return "router";
        case PushKind::RouterAck: return "router-ack";
        case PushKind::RouterRsp: return "router-rsp";
        case PushKind::Lz4: return "lz4";
        case PushKind::Unknown: return "unknown";
    }
    return "?";
}

const char* misbehaviourName(Misbehaviour m) {
    switch (m) {
        case Misbehaviour::Length0: return "length0";
        case Misbehaviour::Length5: return "length5";
        case Misbehaviour::Length9: return "length9";
        case Misbehaviour::HugeLength: return "huge-length";
        case Misbehaviour::Garbage: return "garbage";
        case Misbehaviour::OneByteWrites: return "one-byte-writes";
        case Misbehaviour::Reset: return "reset";
        case Misbehaviour::Close: return "fin";
        case Misbehaviour::Silence: return "silence";
        case Misbehaviour::StopPings: return "stop-pings";
    }
    return "?";
}

std::string groupText(const std::set<svc::UserGroupIdType>& groups) {
    std::string s;
    for (const auto& g : groups)
        s += (s.empty() ? "" : ",") + std::to_string(g.userGroupType) + ":" + std::to_string(g.userGroupId);
    return s;
}

}  // namespace

ApRole::ApRole(Fleet::Engine& engine, std::vector<ApConfig> configs)
    : m_engine(engine), m_configs(std::move(configs)) {}

template <typename F> void ApRole::forAp(size_t ap, uint64_t conn, bool needKey, F&& f) {
    for (auto& c : m_engine.conns()) {
        if (c->closed || c->kind != Kind::Ap || c->server != ap) continue;
        if (conn != 0 ? c->id != conn : (needKey && !c->keySent)) continue;
        f(*c);
    }
}

void ApRole::push(size_t ap, uint64_t conn, const Push& p, uint32_t count) {
    forAp(ap, conn, true, [&](Conn& c) { startPushes(c, p, count); });
}

void ApRole::forceOut(size_t ap, uint64_t conn, uint32_t code, const std::string& desc) {
    forAp(ap, conn, true, [&](Conn& c) {
        TransCommonV3::PCS_APForceOut m;
        m.appId = kAppId;
        m.desc = desc;
        m.code = code;
        m_engine.queue(c, packetOf(TransCommonV3::PCS_APForceOut::kUri, m));
        FleetEvent e = m_engine.connEvent("forceout", c);
        e.code = code;
        e.text = desc;
        m_engine.emit(std::move(e));
    });
}

void ApRole::misbehave(size_t ap, uint64_t conn, Misbehaviour what, const Push& p) {
    forAp(ap, conn, false, [&](Conn& c) { doMisbehave(c, what, p); });
}

void ApRole::sendKeyExchange(size_t ap, uint64_t conn) {
    forAp(ap, conn, false, [&](Conn& c) { keyExchange(c); });
}

void ApRole::sendRaw(size_t ap, uint64_t conn, const std::string& bytes) {
    forAp(ap, conn, false, [&](Conn& c) { m_engine.queue(c, bytes); });
}

void ApRole::onAccept(Conn& c) {
    const ApConfig& cfg = m_configs[c.server];
    if (cfg.keyExchange == KeyExchange::OnAccept)
        keyExchange(c);
    else if (cfg.keyExchange == KeyExchange::Late)
        c.keyDue = steadyMicros() + uint64_t(cfg.keyExchangeDelayMs) * 1000 + 1;
}

void ApRole::tick(Conn& c, uint64_t now, uint64_t* wait) {
    if (c.keyDue != 0) {
        if (c.keyDue <= now) {
            c.keyDue = 0;
            if (!c.keySent) keyExchange(c);
        } else {
            *wait = std::min(*wait, c.keyDue - now);
        }
    }
    ratePushes(c, now);
    // Wake often enough for the rate to flow evenly rather than in bursts.
    const uint32_t rate = m_configs[c.server].pushRate;
    if (c.loggedIn && rate != 0) *wait = std::min<uint64_t>(*wait, std::max<uint64_t>(1000, 1000000 / rate));
}

void ApRole::keyExchange(Conn& c) {
    TcpTransV1::ZuPExchangeKeyExtRes m;
    m.key = "fleet-key";
    m.keyExt = "fleet-key-ext";
    m_engine.queue(c, packetOf(TcpTransV1::ZuPExchangeKeyExtRes::kUri, m));
    c.keySent = true;
    m_engine.emit(m_engine.connEvent("keyexchange", c));
    m_engine.flush(c);
}

void ApRole::onPacket(Conn& c, const std::string& packet) {
    const ApConfig& cfg = m_configs[c.server];
    const uint32_t uri = readU32(packet.data() + 4);
    if (cfg.packetEvents) {
        FleetEvent e = m_engine.connEvent("packet", c);
        e.uri = uri;
        e.length = packet.size();
        e.bytes = packet;
        m_engine.emit(std::move(e));
    }
    const TransCommonV3::Unpack up(packet.data() + 10, packet.size() - 10);
    auto malformed = [&](const std::string& why) {
        FleetEvent e = m_engine.connEvent("malformed", c);
        e.uri = uri;
        e.length = packet.size();
        e.text = why;
        m_engine.emit(std::move(e));
    };
    try {
        switch (uri) {
            case TransCommonV3::PCS_APLogin::kUri: {
                TransCommonV3::PCS_APLogin m;
                m.unmarshal(up);
                if (up.error()) return malformed("login");
                const std::vector<uint32_t>& script = cfg.loginScript;
                const uint32_t rescode = script.empty() ? 200 : script[std::min<size_t>(c.logins, script.size() - 1)];
                ++c.logins;
                TransCommonV3::PCS_APLoginRes r;
                r.rescode = rescode;
                r.traceId = m.traceId;
                if (c.peer.family == platform::Family::V4) std::memcpy(&r.m_uClientIp, c.peer.addr, 4);
                r.m_uClientPort = c.peer.port;
                r.m_compressMode = cfg.compressMode;
                if (!cfg.fernoId.empty()) r.extProps["KEY_FN_UID"] = cfg.fernoId;
                m_engine.queue(c, packetOf(TransCommonV3::PCS_APLoginRes::kUri, r));
                if (rescode == 200) {
                    c.loggedIn = true;
                    c.pushes.startSession(m.uid);
                    c.rateLast = steadyMicros();
                    c.rateCredit = 0;
                    // Shuts the sending side once the answer is out.
                    if (cfg.closeAfterLogin) c.finPending = true;
                }
                FleetEvent e = m_engine.connEvent("login", c);
                e.uri = uri;
                e.code = rescode;
                e.uid = m.uid;
                e.text = m.traceId;
                m_engine.emit(std::move(e));
                break;
            }
            case TransCommonV3::PCS_APPing::kUri: {
                TransCommonV3::PCS_APPing m;
                m.unmarshal(up);
                if (up.error()) return malformed("ping");
                FleetEvent e = m_engine.connEvent("ping", c);
                e.uri = uri;
                if (cfg.answerPings) {
                    TransCommonV3::PCS_APPong p;
                    p.serverTs = cfg.serverTs ? cfg.serverTs : static_cast<uint32_t>(nimbra::now() / 1000);
                    p.context = m.context;
                    m_engine.queue(c, packetOf(TransCommonV3::PCS_APPong::kUri, p));
                    e.code = 1;
                }
                e.text = "rtt " + std::to_string(m.rtt);
                m_engine.emit(std::move(e));
                break;
            }
            case TransCommonV3::PCS_APLogout::kUri: {
                TransCommonV3::PCS_APLogout m;
                m.unmarshal(up);
                if (up.error()) return malformed("logout");
                c.loggedIn = false;
                if (cfg.answerLogouts) {
                    TransCommonV3::PCS_APLogoutRes r;
                    r.m_uAppID = m.appId;
                    m_engine.queue(c, packetOf(TransCommonV3::PCS_APLogoutRes::kUri, r));
                }
                FleetEvent e = m_engine.connEvent("logout", c);
                e.uri = uri;
                e.code = m.appId;
                m_engine.emit(std::move(e));
                break;
            }
            case svc::PAPRouterAck::kUri: {
                svc::PAPRouterAck m;
                m.unmarshal(up);
                if (up.error()) return malformed("ack");
                FleetEvent e = m_engine.connEvent("ack", c);
                e.uri = uri;
                e.text = m.context;
                m_engine.emit(std::move(e));
                break;
            }
            case svc::PSubServiceTypes::kUri:
            case svc::PUnsubServiceTypes::kUri: {
                svc::PSubServiceTypes m;
                m.unmarshal(up);
                if (up.error()) return malformed("subscription");
                FleetEvent e = m_engine.connEvent(uri == svc::PSubServiceTypes::kUri ? "subscribe" : "unsubscribe", c);
                e.uri = uri;
                e.uid = m.uid;
                for (uint32_t a : m.appIds) e.text += (e.text.empty() ? "" : ",") + std::to_string(a);
                m_engine.emit(std::move(e));
                break;
            }
            case svc::PJoinUserGroup::kUri:
            case svc::PLeaveUserGroup::kUri: {
                svc::PJoinUserGroup m;
                m.unmarshal(up);
                if (up.error()) return malformed("user group");
                FleetEvent e = m_engine.connEvent(uri == svc::PJoinUserGroup::kUri ? "join" : "leave", c);
                e.uri = uri;
                e.uid = m.uid;
                e.text = groupText(m.groups);
                m_engine.emit(std::move(e));
                break;
            }
            case svc::PSubServiceTypesV1::kUri:
            case svc::PUnsubServiceTypesV1::kUri: {
                svc::PSubServiceTypesV1 m;
                m.unmarshal(up);
                if (up.error()) return malformed("group subscription");
                FleetEvent e =
                    m_engine.connEvent(uri == svc::PSubServiceTypesV1::kUri ? "subscribev1" : "unsubscribev1", c);
                e.uri = uri;
                e.uid = m.uid;
                for (const auto& g : m.groupApps) {
                    if (!e.text.empty()) e.text += ";";
                    e.text += std::to_string(g.first.userGroupType) + ":" + std::to_string(g.first.userGroupId) + "=";
                    std::string apps;
                    for (uint32_t a : g.second) apps += (apps.empty() ? "" : "|") + std::to_string(a);
                    e.text += apps;
                }
                m_engine.emit(std::move(e));
                break;
            }
            default: {
                FleetEvent e = m_engine.connEvent("unknown", c);
                e.uri = uri;
                e.length = packet.size();
                m_engine.emit(std::move(e));
                if (cfg.echoUnknown) m_engine.queue(c, packet);
                break;
            }
        }
    } catch (const TransCommonV3::MarshalError& e) {
        malformed(e.what());
    } catch (...) {
        malformed("unreadable");
    }
    m_engine.flush(c);
}

void ApRole::startPushes(Conn& c, const Push& p, uint32_t count) {
    if (count == 0) return;
    Burst b;
    b.push = p;
    b.left = count;
    b.total = count;
    if (count == 1) {
        uint32_t crc = 0;
        const uint64_t seq = p.seq ? p.seq : c.pushes.nextSeq();
        const std::string packet = c.pushes.build(p, &crc);
        m_engine.queue(c, packet);
        if (m_configs[c.server].pushEvents) {
            FleetEvent e = m_engine.connEvent("push", c);
            e.uri = uriOf(p.kind, p);
            e.length = packet.size();
            e.hash = crc;
            e.seq = seq;
            e.uid = p.uid ? p.uid : c.pushes.uid();
            e.text = kindName(p.kind);
            m_engine.emit(std::move(e));
        }
    } else {
        c.bursts.push_back(b);
    }
    m_engine.flush(c);
}

void ApRole::ratePushes(Conn& c, uint64_t now) {
    const ApConfig& cfg = m_configs[c.server];
    if (!c.loggedIn || cfg.pushRate == 0) return;
    if (c.rateLast == 0 || now < c.rateLast) c.rateLast = now;
    c.rateCredit += double(cfg.pushRate) * double(now - c.rateLast) / 1e6;
    c.rateLast = now;
    // A stalled loop or a moved test clock catches up by at most a tenth of a second.
    c.rateCredit = std::min(c.rateCredit, double(cfg.pushRate) / 10 + 1);
    if (c.rateCredit < 1 || c.out.size() - c.outAt > kRateBacklog) return;
    const uint32_t n = static_cast<uint32_t>(c.rateCredit);
    c.rateCredit -= n;
    uint32_t crc = 0;
    uint64_t bytes = 0;
    const uint64_t firstSeq = cfg.ratePush.seq ? cfg.ratePush.seq : c.pushes.nextSeq();
    c.pushes.appendMany(cfg.ratePush, n, &c.out, &crc, &bytes);
    if (cfg.pushEvents) {
        for (uint32_t i = 0; i < n; ++i) {
            FleetEvent e = m_engine.connEvent("push", c);
            e.uri = uriOf(cfg.ratePush.kind, cfg.ratePush);
            e.length = bytes / n;
            e.hash = crc;
            e.seq = cfg.ratePush.seq ? firstSeq : firstSeq + i;
            e.uid = cfg.ratePush.uid ? cfg.ratePush.uid : c.pushes.uid();
            e.text = kindName(cfg.ratePush.kind);
            m_engine.emit(std::move(e));
        }
    }
}

void ApRole::doMisbehave(Conn& c, Misbehaviour what, const Push& p) {
    FleetEvent e = m_engine.connEvent("misbehave", c);
    e.text = misbehaviourName(what);
    m_engine.emit(std::move(e));
    const uint32_t byUid = svc::PDLServiceMsgByUid2::kUri;
    switch (what) {
        case Misbehaviour::Length0: m_engine.queue(c, header(0, byUid)); break;
        case Misbehaviour::Length5: m_engine.queue(c, header(5, byUid)); break;
        case Misbehaviour::Length9: m_engine.queue(c, header(9, byUid)); break;
        case Misbehaviour::HugeLength: m_engine.queue(c, header(kHugeLength, byUid) + patternBody(100)); break;
        case Misbehaviour::Garbage: m_engine.queue(c, noise(64, static_cast<uint32_t>(c.id))); break;
        case Misbehaviour::OneByteWrites: {
            uint32_t crc = 0;
            const uint64_t seq = p.seq ? p.seq : c.pushes.nextSeq();
            std::string packet = c.pushes.build(p, &crc);
            if (!c.trickle.empty()) {
                // One trickle at a time: a second one follows the first whole.
                m_engine.queue(c, packet);
                break;
            }
            c.trickle = std::move(packet);
            c.trickleAt = 0;
            c.trickleAfter = c.out.size();
            c.trickleDue = 0;
            FleetEvent pe = m_engine.connEvent("push", c);
            pe.uri = uriOf(p.kind, p);
            pe.length = c.trickle.size();
            pe.hash = crc;
            pe.seq = seq;
            pe.text = kindName(p.kind);
            m_engine.emit(std::move(pe));
            break;
        }
        case Misbehaviour::Reset: m_engine.closeConn(c, "reset", true); return;
        case Misbehaviour::Close: c.finPending = true; break;
        case Misbehaviour::Silence: c.silent = true; return;
        case Misbehaviour::StopPings: return;
    }
    m_engine.flush(c);
}

void ApRole::refill(Conn& c) {
    while (!c.bursts.empty() && c.out.size() - c.outAt < kBurstBatch) {
        Burst& b = c.bursts.front();
        const ApConfig& cfg = m_configs[c.server];
        const uint32_t n = std::min<uint32_t>(b.left, cfg.pushEvents ? 64 : 1024);
        uint64_t bytes = 0;
        uint32_t crc = 0;
        const uint64_t firstSeq = b.push.seq ? b.push.seq : c.pushes.nextSeq();
        c.pushes.appendMany(b.push, n, &c.out, &crc, &bytes);
        b.left -= n;
        b.bytes += bytes;
        b.crc = crc;
        if (cfg.pushEvents) {
            for (uint32_t i = 0; i < n; ++i) {
                FleetEvent e = m_engine.connEvent("push", c);
                e.uri = uriOf(b.push.kind, b.push);
                e.length = bytes / n;
                e.hash = crc;
                e.seq = b.push.seq ? firstSeq : firstSeq + i;
                e.uid = b.push.uid ? b.push.uid : c.pushes.uid();
                e.text = kindName(b.push.kind);
                m_engine.emit(std::move(e));
            }
        }
        if (b.left == 0 || bytes == 0) {
            FleetEvent e = m_engine.connEvent("burst", c);
            e.uri = uriOf(b.push.kind, b.push);
            e.code = b.total - b.left;
            e.length = b.bytes;
            e.hash = b.crc;
            e.text = kindName(b.push.kind);
            m_engine.emit(std::move(e));
            c.bursts.pop_front();
        }
    }
}

}  // namespace fleet
}  // namespace nimbra
