#include "fleet/PushBuilder.h"

#include <libdeflate.h>
#include <lz4.h>

#include <cstring>
#include <vector>

#include "common/PackBuffer.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"

namespace nimbra {
namespace fleet {

namespace svc = nimbra::protocol::service;

uint32_t crc32Of(const std::string& bytes) {
    return static_cast<uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
}

// Steps 7 letters at a time, and as 7 and 26 share no factor, 26 bytes in a row cover the
// alphabet. The i / 26 term shifts the next run by one: bytes 0 to 3 are a, h, o, v and byte 26 is
// b.
std::string patternBody(uint32_t size) {
    std::string s(size, '\0');
    for (uint32_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

std::string packetOf(uint32_t uri, const TransCommonV3::Marshallable& message, uint16_t resCode) {
    TransCommonV3::PackBuffer pb;
    pb.reset();
    pb.resCode = resCode;
    pb.marshal(uri, message);
    if (!pb.finish()) return std::string();
    return std::string(pb.data(), pb.packetSize());
}

// The length counts the header too, and the shifts put the low byte first on any host: a 16-byte
// body gives 26, sent as 1A 00 00 00.
std::string frameOf(uint32_t uri, const std::string& body, uint16_t resCode) {
    std::string out(10, '\0');
    const uint32_t length = static_cast<uint32_t>(10 + body.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(uri >> (8 * i));
    out[8] = static_cast<char>(resCode & 0xFF);
    out[9] = static_cast<char>(resCode >> 8);
    out += body;
    return out;
}

uint32_t uriOf(PushKind kind, const Push& push) {
    switch (kind) {
        case PushKind::ByUid: return svc::PDLServiceMsgByUid2::kUri;
        case PushKind::ByUidTL: return svc::PDLServiceMsgByUidTL::kUri;
        case PushKind::ByRpc: return svc::PDLServiceMsgByRpc::kUri;
        case PushKind::BySid: return svc::PDLServiceMsgBySid::kUri;
        case PushKind::UserGroup: return svc::PDlUserGroupMsg::kUri;
        case PushKind::Router:
        case PushKind::RouterAck: return svc::PAPRouter::kUri;
        case PushKind::RouterRsp: return svc::PAPRouterRsp::kUri;
        case PushKind::Lz4: return svc::PBroLz4Msg::kUri;
        case PushKind::Unknown: return push.unknownUri;
    }
    return 0;
}

// The compressing side of the client's ring-buffer decoder: the same ring size, the same wrap
// point and the same rule for advancing, so that every block's back-references land on bytes
// the decoder still holds at the same distance.
class PushBuilder::Lz4Stream {
public:
    static constexpr size_t kRingSize = 0x50000;
    static constexpr size_t kWrapAt = 0x40000;
    // A block starts below kWrapAt, so the largest one still ends before 0x40000 + 0x10000 =
    // 0x50000, the ring's size. Raising this or kWrapAt alone would let memcpy run past the ring.
    static constexpr size_t kMaxBlock = 65536;

    Lz4Stream() : m_ring(kRingSize), m_stream(LZ4_createStream()) {}
    ~Lz4Stream() { LZ4_freeStream(m_stream); }
    Lz4Stream(const Lz4Stream&) = delete;
    Lz4Stream& operator=(const Lz4Stream&) = delete;

    // One block of the stream; empty when the input is empty or above 64 KiB.
    std::string compress(const std::string& input) {
        if (!m_stream || input.empty() || input.size() > kMaxBlock) return std::string();
        char* at = m_ring.data() + m_pos;
        std::memcpy(at, input.data(), input.size());
        std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(input.size()))), '\0');
        const int n = LZ4_compress_fast_continue(m_stream, at, &out[0], static_cast<int>(input.size()),
                                                 static_cast<int>(out.size()), 1);
        if (n <= 0) return std::string();
        out.resize(static_cast<size_t>(n));
        m_pos += input.size();
        // Four 64 KiB blocks bring m_pos to 0x40000, and the fifth starts at 0. The last 64 KiB,
        // as far back as LZ4 can refer, stay intact at the far end.
        if (m_pos >= kWrapAt) m_pos = 0;
        return out;
    }

private:
    std::vector<char> m_ring;
    LZ4_stream_t* m_stream;
    size_t m_pos = 0;
};

PushBuilder::PushBuilder() : m_lz4(new Lz4Stream()) {}
PushBuilder::~PushBuilder() = default;

// The sequence counter is left alone, so a second login on the same connection carries on with the
// numbers.
void PushBuilder::startSession(uint64_t uid) {
    m_uid = uid;
    m_lz4.reset(new Lz4Stream());
}

// An explicit seq does not move the counter: with m_nextSeq at 5, pushes with seq 0, 90 and 0 get
// 5, 90 and 6.
uint64_t PushBuilder::takeSeq(const Push& push) { return push.seq != 0 ? push.seq : m_nextSeq++; }

uint32_t PushBuilder::innerBody(PushKind kind, const Push& push, const std::string& body, uint64_t seq,
                                const std::string& crcText, std::string* out) const {
    const uint64_t uid = push.uid != 0 ? push.uid : m_uid;
    std::map<uint32_t, std::string> groupProps;
    groupProps[svc::PDLServiceMsgBySid::kPropSeqId] = std::to_string(seq);
    groupProps[svc::PDLServiceMsgBySid::kPropServiceId] = std::to_string(push.svcType);
    groupProps[svc::PDLServiceMsgBySid::kPropUserGroupType] = std::to_string(push.groupType);
    groupProps[svc::PDLServiceMsgBySid::kPropUserGroupId] = std::to_string(push.groupId);
    if (!push.noCrc) groupProps[svc::PDLServiceMsgBySid::kPropCrc] = crcText;
    TransCommonV3::PackBuffer pb;
    pb.reset();
    uint32_t uri = uriOf(kind, push);
    switch (kind) {
        case PushKind::BySid: {
            svc::PDLServiceMsgBySid m;
            m.serviceType = push.svcType;
            m.sid = push.sid;
            m.msg = body;
            m.props = groupProps;
            pb.marshal(uri, m);
            break;
        }
        case PushKind::UserGroup: {
            svc::PDlUserGroupMsg m;
            m.group = svc::UserGroupIdType(push.groupType, push.groupId);
            m.serviceType = push.svcType;
            m.msg = body;
            m.props = groupProps;
            pb.marshal(uri, m);
            break;
        }
        case PushKind::ByUidTL:
        case PushKind::ByRpc:
        case PushKind::ByUid: {
            svc::PDLServiceMsgByUid2 m;
            m.svcType = push.svcType;
            m.uid = static_cast<uint32_t>(uid);
            m.msg = body;
            m.suid = uid;
            m.seq = seq;
            if (!push.noCrc) m.props[svc::PDLServiceMsgByUid2::kPropCrc] = crcText;
            m.props[svc::PDLServiceMsgByUid2::kPropTraceId] = push.traceId;
            m.uid64 = uid;
            m.suid_new = uid;
            pb.marshal(uri, m);
            break;
        }
        default:
            // Envelopes carry the message kinds only; anything else travels as it is.
            *out = body;
            return push.unknownUri;
    }
    if (!pb.finish()) return 0;
    out->assign(pb.data() + 10, pb.bodySize());
    return uri;
}

std::string PushBuilder::build(const Push& push, uint32_t* crc) {
    std::string bodyStore;
    const std::string* body = &push.body;
    if (push.body.empty()) {
        if (m_patternSize != push.size || m_pattern.size() != push.size) {
            m_pattern = patternBody(push.size);
            m_patternSize = push.size;
            m_patternCrc = crc32Of(m_pattern);
        }
        body = &m_pattern;
        *crc = m_patternCrc;
    } else {
        *crc = crc32Of(push.body);
    }
    const uint32_t sent = push.wrongCrc ? (*crc ^ 0x5A5A5A5Au) : *crc;
    const std::string crcText = std::to_string(sent);
    const uint64_t seq = takeSeq(push);

    switch (push.kind) {
        case PushKind::ByUid:
        case PushKind::ByUidTL:
        case PushKind::ByRpc:
        case PushKind::BySid:
        case PushKind::UserGroup: {
            std::string b;
            const uint32_t uri = innerBody(push.kind, push, *body, seq, crcText, &b);
            return uri == 0 ? std::string() : frameOf(uri, b);
        }
        case PushKind::Unknown: return frameOf(push.unknownUri, *body);
        case PushKind::Router:
        case PushKind::RouterAck:
        case PushKind::RouterRsp: {
            svc::PAPRouter r;
            const PushKind inner = push.inner == PushKind::Router || push.inner == PushKind::RouterAck ||
                                           push.inner == PushKind::RouterRsp || push.inner == PushKind::Lz4
                                       ? PushKind::ByUid
                                       : push.inner;
            r.routeName = "fleet";
            r.uri = innerBody(inner, push, *body, seq, crcText, &r.payload);
            r.headers.extentProp.reset(new svc::CExtentProp());
            r.headers.extentProp->props[svc::CExtentProp::kTraceId] = push.traceId;
            if (push.kind == PushKind::RouterAck) {
                r.headers.extentProp->props[svc::CExtentProp::kAckRequested] = "1";
                r.headers.extentProp->props[svc::CExtentProp::kAckContext] = push.ackContext;
            }
            return packetOf(push.kind == PushKind::RouterRsp ? svc::PAPRouterRsp::kUri : svc::PAPRouter::kUri, r);
        }
        case PushKind::Lz4: {
            Push inner = push;
            // Lz4 inside Lz4: the inner packet is a block of the same stream, compressed first, as
            // an AP that compresses twice would send it.
            inner.kind = push.inner;
            inner.inner = PushKind::ByUid;
            inner.body = *body;
            inner.seq = seq;
            uint32_t ignored = 0;
            const std::string plain = build(inner, &ignored);
            const std::string block = m_lz4->compress(plain);
            if (block.empty()) return std::string();
            svc::PBroLz4Msg m;
            m.data.data = block.data();
            m.data.size = block.size();
            return packetOf(svc::PBroLz4Msg::kUri, m);
        }
    }
    return std::string();
}

void PushBuilder::appendMany(const Push& push, uint32_t count, std::string* out, uint32_t* crc, uint64_t* packetBytes) {
    *packetBytes = 0;
    if (count == 0) return;
    const bool byUid = push.kind == PushKind::ByUid || push.kind == PushKind::ByUidTL || push.kind == PushKind::ByRpc;
    if (!byUid || count == 1) {
        for (uint32_t i = 0; i < count; ++i) {
            const std::string p = build(push, crc);
            *out += p;
            *packetBytes += p.size();
        }
        return;
    }
    const uint64_t first = push.seq != 0 ? push.seq : m_nextSeq;
    Push one = push;
    one.seq = first;
    const std::string tpl = build(one, crc);
    if (tpl.empty()) return;
    if (push.seq == 0) m_nextSeq = first + count;
    // svcType u16, uid u32, msg varstr32, suid u64: then the u64 seq.
    const size_t bodyLength = push.body.empty() ? push.size : push.body.size();
    const size_t seqAt = 10 + 2 + 4 + 4 + bodyLength + 8;
    out->reserve(out->size() + tpl.size() * count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = out->size();
        out->append(tpl);
        const uint64_t seq = push.seq != 0 ? push.seq : first + i;
        char* p = &(*out)[at + seqAt];
        for (int b = 0; b < 8; ++b) p[b] = static_cast<char>(seq >> (8 * b));
    }
    *packetBytes = tpl.size() * count;
}

}  // namespace fleet
}  // namespace nimbra
