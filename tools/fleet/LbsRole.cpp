/*
 * Answers clients' requests for AP addresses over UDP and TCP, with replies that the configuration
 * can delay, repeat, withhold or damage. The engine calls bind() once per server while starting,
 * then hands every datagram and every TCP packet to onRequest() on the fleet thread. That records
 * the request, has answer() build the packets, and sends them at once or through the engine's
 * delayed jobs.
 */
#include "fleet/LbsRole.h"

#include <algorithm>

#include "common/Clock.h"
#include "common/Pack.h"
#include "common/Unpack.h"
#include "fleet/FleetEngine.h"
#include "fleet/PushBuilder.h"
#include "fleet/RawFrames.h"
#include "nimbra/internal/proto/PCS_GetAPInfo.h"

namespace nimbra {
namespace fleet {

using platform::kInvalidSocket;
using platform::SocketHandle;

LbsRole::LbsRole(Fleet::Engine& engine, std::vector<LbsConfig> configs)
    : m_engine(engine), m_configs(std::move(configs)) {}

// Gives one server the same port number on UDP and TCP. UDP goes first, and with port 0 the system
// picks its number, which TCP then asks for. With neither protocol enabled it succeeds and leaves
// both handles invalid.
bool LbsRole::bind(size_t server, const platform::SockAddr& base, SocketHandle* udpOut, SocketHandle* tcpOut,
                   uint16_t* portOut) {
    const LbsConfig& cfg = m_configs[server];
    // A number UDP picked that TCP cannot have is tried again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        platform::SockAddr a = base;
        a.port = cfg.port;
        SocketHandle udp = kInvalidSocket;
        uint16_t port = cfg.port;
        if (cfg.udp) {
            udp = platform::openDatagram(a.family);
            platform::SockAddr bound;
            if (udp == kInvalidSocket || !platform::bindTo(udp, a) || !platform::setNonBlocking(udp, true) ||
                !platform::localAddress(udp, &bound)) {
                if (udp != kInvalidSocket) platform::closeSocket(udp);
                return false;
            }
            port = bound.port;
        }
        SocketHandle tcp = kInvalidSocket;
        if (cfg.tcp) {
            // UDP's number if there is one; otherwise the configured port, where 0 lets the system
            // pick.
            a.port = port;
            uint16_t tcpPort = 0;
            if (!Fleet::Engine::listenTcp(a, &tcp, &tcpPort)) {
                if (udp != kInvalidSocket) platform::closeSocket(udp);
                // Another attempt helps only if UDP can draw a new number. A fixed port, or TCP
                // alone, would fail the same way again. The UDP socket is closed first so that the
                // next attempt binds a fresh one.
                if (cfg.port != 0 || !cfg.udp) return false;
                continue;
            }
            port = tcpPort;
        }
        *udpOut = udp;
        *tcpOut = tcp;
        *portOut = port;
        return true;
    }
    return false;
}

std::vector<std::string> LbsRole::answer(const LbsConfig& cfg, const std::string& traceId) const {
    PCS_GetAPInfoRes res;
    res.ispType = cfg.ispType;
    // Without a configured list the server announces the fleet's own APs on the ports they really
    // got, and announces none if the fleet has no AP. The address goes out without the brackets
    // that the host text may carry.
    if (cfg.apInfos.empty()) {
        CAPInfo own;
        own.ip = m_engine.host() == "[::1]" ? "::1" : m_engine.host();
        own.ports = m_engine.apPorts();
        if (!own.ports.empty()) res.apInfos.push_back(own);
    } else {
        for (const ApHost& h : cfg.apInfos) {
            CAPInfo i;
            i.ip = h.ip;
            i.reserved = h.reserved;
            i.ports = h.ports;
            res.apInfos.push_back(i);
        }
    }
    for (const auto& g : cfg.groupedApInfos) {
        std::vector<CAPInfo>& list = res.groupedApInfos[g.first];
        for (const ApHost& h : g.second) {
            CAPInfo i;
            i.ip = h.ip;
            i.reserved = h.reserved;
            i.ports = h.ports;
            list.push_back(i);
        }
    }
    res.resCode = cfg.resCode;
    res.traceId = traceId;
    res.serverExtent["server"] = "fleet";
    res.localIpV6 = cfg.localIpV6;
    std::string bytes = packetOf(PCS_GetAPInfoRes::kUri, res, cfg.frameResCode);
    switch (cfg.malformed) {
        case LbsMalformed::None: break;
        case LbsMalformed::ShortBody: {
            // End right after resCode: the varstr that must follow it has no count.
            TransCommonV3::PackBlockBuffer buf;
            TransCommonV3::Pack list(buf);
            list.push_container(res.apInfos);
            const size_t body = 4 + 4 + 2 + list.size() + 4 + 4;
            // The header gets the shortened length, so the frame itself is whole and only parsing
            // the body fails. If the list packs to 30 bytes, the body is 48 and the frame says 58.
            bytes = header(static_cast<uint32_t>(10 + body), PCS_GetAPInfoRes::kUri, cfg.frameResCode) +
                    bytes.substr(10, body);
            break;
        }
        case LbsMalformed::RandomBytes: {
            const std::string body = noise(48, static_cast<uint32_t>(traceId.size() + 7));
            bytes = header(static_cast<uint32_t>(10 + body.size()), PCS_GetAPInfoRes::kUri, cfg.frameResCode) + body;
            break;
        }
        // Just a header whose length, 6, is less than the 10 bytes of the header itself.
        case LbsMalformed::ShortFrame: bytes = header(6, PCS_GetAPInfoRes::kUri, cfg.frameResCode); break;
        case LbsMalformed::ZeroFrame: bytes = header(0, PCS_GetAPInfoRes::kUri, cfg.frameResCode); break;
        case LbsMalformed::HugeFrame:
            // Announces almost 2 GiB and sends 32 bytes of body, so a reader that goes by the
            // length keeps waiting for the rest.
            bytes = header(0x7FFFFFF0u, PCS_GetAPInfoRes::kUri, cfg.frameResCode) + noise(32, 5);
            break;
    }
    // A count of 0 still gives one answer. Each copy is a string of its own, so over UDP each is a
    // separate datagram.
    return std::vector<std::string>(std::max<uint32_t>(cfg.copies, 1), bytes);
}

void LbsRole::onRequest(size_t server, const char* transport, const std::string& packet, Conn* c,
                        const platform::SockAddr* from) {
    const LbsConfig& cfg = m_configs[server];
    FleetEvent e;
    e.event = "request";
    e.role = "lbs";
    e.server = static_cast<int>(server);
    e.conn = c ? c->id : 0;
    e.transport = transport;
    e.length = packet.size();
    // TCP packets were already cut to their length by the engine, so it is datagrams that can fail
    // here, when truncated, padded or too short for a header.
    if (packet.size() < 10 || readU32(packet.data()) != packet.size()) {
        e.event = "malformed";
        e.text = "not one whole packet";
        m_engine.emit(std::move(e));
        return;
    }
    e.uri = readU32(packet.data() + 4);
    if (e.uri != PCS_GetAPInfo::kUri) {
        e.event = "unknown";
        m_engine.emit(std::move(e));
        return;
    }
    PCS_GetAPInfo req;
    TransCommonV3::Unpack up(packet.data() + 10, packet.size() - 10);
    req.unmarshal(up);
    e.code = up.error();
    e.uid = req.uid;
    e.text = req.traceId;
    // Emitted before the checks below, so requests that fail to parse or that a silent server
    // ignores are still recorded, with the parser's error as the code.
    m_engine.emit(std::move(e));
    if (up.error() != 0) return;
    const bool udp = c == nullptr;
    if (cfg.silent || (udp ? !cfg.answerUdp : !cfg.answerTcp)) return;

    const std::vector<std::string> packets = answer(cfg, req.traceId);
    const uint64_t connId = c ? c->id : 0;
    const platform::SockAddr to = from ? *from : platform::SockAddr();
    const std::string trace = req.traceId;
    Fleet::Engine& engine = m_engine;
    // May run long after this call, so it holds copies and the connection's id, not its pointer:
    // the connection can be closed and destroyed meanwhile. The packets are already built, so a
    // later configuration change does not alter them.
    auto send = [&engine, server, connId, to, packets, trace, udp] {
        SocketHandle udpHandle = kInvalidSocket;
        Conn* target = nullptr;
        if (udp) {
            udpHandle = engine.listenerHandle(Kind::LbsUdp, server);
            if (udpHandle == kInvalidSocket) return;
        } else {
            target = engine.openConn(connId);
            if (!target) return;
        }
        uint64_t total = 0;
        for (const std::string& a : packets) {
            total += a.size();
            if (udp)
                platform::sendDatagram(udpHandle, a.data(), a.size(), to);
            else
                engine.queue(*target, a);
        }
        // Flushed once after all copies are queued. This can close the connection, so the event
        // below uses connId and not target.
        if (target) engine.flush(*target);
        FleetEvent ev;
        ev.event = "answer";
        ev.role = "lbs";
        ev.server = static_cast<int>(server);
        ev.conn = connId;
        ev.transport = udp ? "udp" : "tcp";
        ev.uri = PCS_GetAPInfoRes::kUri;
        ev.length = total;
        // The number of copies, while length is their total: three copies of 120 bytes give code 3
        // and length 360.
        ev.code = static_cast<int64_t>(packets.size());
        ev.text = trace;
        engine.emit(std::move(ev));
    };
    if (cfg.delayMs == 0)
        send();
    else
        m_engine.after(steadyMicros() + uint64_t(cfg.delayMs) * 1000, send);
}

}  // namespace fleet
}  // namespace nimbra
