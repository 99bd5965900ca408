// The fleet's pushes of every kind, its LZ4 stream, bursts and rates, what it records from the
// client, and the misbehaviours that only show in the bytes on the wire.
#include <gtest/gtest.h>

#include <lz4.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FleetApFixture.h"
#include "common/Unpack.h"
#include "fleet/PushBuilder.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
using nimbra::fleet::ApConfig;
using nimbra::fleet::FleetEvent;
using nimbra::fleet::Misbehaviour;
using nimbra::fleet::Push;
using nimbra::fleet::PushKind;
using nimbra::test::Packet;
using nimbra::test::waitUntil;
namespace platform = nimbra::platform;
namespace svc = nimbra::protocol::service;

namespace {

template <typename M> M decodeBody(const char* data, size_t size) {
    M m;
    TransCommonV3::Unpack up(data, size);
    m.unmarshal(up);
    EXPECT_EQ(up.error(), 0);
    return m;
}

// What a push carries: its body and the CRC text of its props.
struct Carried {
    std::string msg;
    std::string crc;
};

// Reads the three by-uid kinds, a router's payload and the by-uid blocks inside the LZ4 stream,
// since they share the PDLServiceMsgByUid2 layout. A missing CRC prop comes back as empty text,
// which never equals a decimal CRC, so the caller's comparison fails instead of a lookup throwing.
Carried byUid(const char* data, size_t size) {
    const auto m = decodeBody<svc::PDLServiceMsgByUid2>(data, size);
    auto it = m.props.find(svc::PDLServiceMsgByUid2::kPropCrc);
    return {m.msg, it == m.props.end() ? "" : it->second};
}

// Unwraps a router packet and hands its payload to byUid. The wrapped uri must be the by-uid one
// for RouterRsp as well, which is decoded here with the same PAPRouter type although its outer uri
// differs.
Carried viaRouter(const Packet& p, bool ackWanted) {
    svc::PAPRouter r;
    TransCommonV3::Unpack up(p.body.data(), p.body.size());
    r.unmarshal(up);
    EXPECT_EQ(r.uri, svc::PDLServiceMsgByUid2::kUri);
    EXPECT_TRUE(r.headers.extentProp);
    // ASSERT cannot be used in a function that returns a value, so the check above does not stop
    // the code; without this return the next line would dereference an empty extentProp. The empty
    // result then fails the body comparison in the test.
    if (!r.headers.extentProp) return {};
    auto& props = r.headers.extentProp->props;
    EXPECT_EQ(props[svc::CExtentProp::kTraceId], "fleet-push");
    // Comparing the test's outcome with ackWanted checks both directions: with ackWanted false, a
    // flag of "1" is a failure rather than being ignored.
    EXPECT_EQ(props[svc::CExtentProp::kAckRequested] == "1", ackWanted);
    if (ackWanted) {
        EXPECT_EQ(props[svc::CExtentProp::kAckContext], "fleet-ack");
    }
    return byUid(r.payloadView.data, r.payloadView.size);
}

// One row of the kinds test. The uri is that of the outermost packet, and read removes whatever
// wrapping the kind adds, so that the test body can treat the kinds alike.
struct KindCase {
    const char* name;
    PushKind kind;
    uint32_t uri;
    std::function<Carried(const Packet&)> read;
};
// gtest finds this overload by argument-dependent lookup and prints the name; otherwise a failing
// case would be shown as a dump of the struct's bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

const std::vector<KindCase>& kindCases() {
    static const std::vector<KindCase> cases = {
        {"ByUid", PushKind::ByUid, svc::PDLServiceMsgByUid2::kUri,
         [](const Packet& p) { return byUid(p.body.data(), p.body.size()); }},
        {"ByUidTL", PushKind::ByUidTL, svc::PDLServiceMsgByUidTL::kUri,
         [](const Packet& p) { return byUid(p.body.data(), p.body.size()); }},
        {"ByRpc", PushKind::ByRpc, svc::PDLServiceMsgByRpc::kUri,
         [](const Packet& p) { return byUid(p.body.data(), p.body.size()); }},
        {"BySid", PushKind::BySid, svc::PDLServiceMsgBySid::kUri,
         [](const Packet& p) {
             auto m = decodeBody<svc::PDLServiceMsgBySid>(p.body.data(), p.body.size());
             EXPECT_EQ(m.sid, 7u);
             EXPECT_EQ(m.props[svc::PDLServiceMsgBySid::kPropSeqId], "1");
             return Carried{m.msg, m.props[svc::PDLServiceMsgBySid::kPropCrc]};
         }},
        {"UserGroup", PushKind::UserGroup, svc::PDlUserGroupMsg::kUri,
         [](const Packet& p) {
             auto m = decodeBody<svc::PDlUserGroupMsg>(p.body.data(), p.body.size());
             EXPECT_EQ(m.group, svc::UserGroupIdType(1, 1));
             EXPECT_EQ(m.props[svc::PDLServiceMsgBySid::kPropUserGroupId], "1");
             return Carried{m.msg, m.props[svc::PDLServiceMsgBySid::kPropCrc]};
         }},
        {"Router", PushKind::Router, svc::PAPRouter::kUri, [](const Packet& p) { return viaRouter(p, false); }},
        {"RouterAck", PushKind::RouterAck, svc::PAPRouter::kUri, [](const Packet& p) { return viaRouter(p, true); }},
        {"RouterRsp", PushKind::RouterRsp, svc::PAPRouterRsp::kUri,
         [](const Packet& p) { return viaRouter(p, false); }},
        {"Unknown", PushKind::Unknown, 0x00ABCD58,
         [](const Packet& p) {
             return Carried{p.body, ""};
         }},
    };
    return cases;
}

class FleetApPushKinds : public nimbra::test::FleetApFixture, public ::testing::WithParamInterface<KindCase> {};

// Logs in, pushes one body of the given kind and follows it to both ends: the packet picked by uri
// is unwrapped by the case's reader, then the fleet's own "push" event is compared with that same
// packet. The body contains the kind's name, so a packet from another case could not pass for it.
TEST_P(FleetApPushKinds, EachKindCarriesItsBodyAndTheBodysCrc) {
    startFleet();
    connect();
    ASSERT_EQ(login(99, "l"), 200u);
    Push push;
    push.kind = GetParam().kind;
    push.body = "body of " + std::string(GetParam().name);
    fleet->push(0, push);
    auto p = next(GetParam().uri);
    ASSERT_TRUE(p) << "no packet of uri " << GetParam().uri;
    const Carried c = GetParam().read(*p);
    EXPECT_EQ(c.msg, push.body);
    // An Unknown push is the bare body with no props around it, so there is no place for a CRC and
    // its reader returns empty text.
    if (GetParam().kind != PushKind::Unknown) {
        EXPECT_EQ(c.crc, std::to_string(nimbra::fleet::crc32Of(push.body)));
    }
    auto ev = fleet->waitEvent("push");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->uri, GetParam().uri);
    // The event counts the whole frame while Packet holds the body without its 10-byte header: a
    // body of 50 bytes is recorded as length 60.
    EXPECT_EQ(ev->length, p->body.size() + 10);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FleetApPushKinds, ::testing::ValuesIn(kindCases()),
                         [](const ::testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

// The client's decoder: one ring of 0x50000 bytes, wrapping once the position reaches 0x40000.
class RingDecoder {
public:
    // The LZ4 state is a C object owned through a raw pointer and released in the destructor. A
    // decoder must therefore not be copied, as both copies would free the same state.
    RingDecoder() : m_ring(0x50000), m_state(LZ4_createStreamDecode()) {}
    ~RingDecoder() { LZ4_freeStreamDecode(m_state); }
    // Decodes the next block of the stream. Later blocks may refer back into earlier output, which
    // LZ4 reads from where it was written, so the text stays in the ring and the caller gets a
    // copy. Blocks must come in stream order with none left out; a failed decode leaves the
    // position unchanged.
    bool decode(const char* data, size_t size, std::string* out) {
        char* at = m_ring.data() + m_pos;
        // The capacity of 65536 fits the ring's size: a block starts at 0x3FFFF at the latest, so
        // it ends no further than 0x4FFFF, inside the 0x50000 bytes. A block that would decode to
        // more makes LZ4 return a negative number, which the next line turns into false.
        const int n = LZ4_decompress_safe_continue(m_state, data, at, static_cast<int>(size), 65536);
        if (n < 1) return false;
        out->assign(at, static_cast<size_t>(n));
        m_pos += static_cast<size_t>(n);
        // Wrapping happens after a block and never inside one, so each block lies in one piece. A
        // block starting at 0x3FF00 with 0x1000 bytes runs on to 0x40F00, and the one after it
        // starts at 0.
        if (m_pos >= 0x40000) m_pos = 0;
        return true;
    }
    size_t wraps = 0;

private:
    std::vector<char> m_ring;
    LZ4_streamDecode_t* m_state;
    // Where the next block is written; below 0x40000 between calls.
    size_t m_pos = 0;
};

// Uses the builder directly, without a fleet or a socket, so a failure here concerns the
// compressed stream itself. A packet is peeled in layers: the outer frame, PBroLz4Msg, the
// decompressed block, the inner frame and at last the pushed message.
TEST(FleetLz4Stream, ManyBlocksDecodeThroughTheClientsRingAcrossWraps) {
    // Bodies that repeat each other, so that blocks refer back into earlier ones, and that
    // differ, so that a wrong reference shows.
    nimbra::fleet::PushBuilder builder;
    builder.startSession(8);
    // One decoder serves the 400 blocks. A fresh one per block would lack the history that the
    // builder's later blocks refer back to.
    RingDecoder decoder;
    size_t decodedBytes = 0;
    for (int i = 0; i < 400; ++i) {
        Push push;
        push.kind = PushKind::Lz4;
        // By-sid pushes take rounds 0, 3, 6 and so on, by-uid pushes the others. Both kinds go
        // through the one compressed stream, so a block may refer back to text of the other kind.
        push.inner = i % 3 == 0 ? PushKind::BySid : PushKind::ByUid;
        // Sizes climb by 37 and fall back: round 135 gives 1000 + 4995 = 5995 bytes, round 136
        // gives 1000 + 32 = 1032. The uneven sizes make the ring positions differ from one wrap to
        // the next, and the appended round number keeps the ends of the bodies distinct.
        push.body = nimbra::fleet::patternBody(1000 + (i * 37) % 5000) + std::to_string(i);
        uint32_t crc = 0;
        const std::string packet = builder.build(push, &crc);
        ASSERT_FALSE(packet.empty());
        std::vector<Packet> cut;
        // cutPackets has to account for the full size, which shows that the frame's length field
        // agrees with what was built and that no partial packet trails behind. The decompressed
        // block is held to the same rule below.
        ASSERT_EQ(nimbra::test::cutPackets(packet.data(), packet.size(), &cut), packet.size());
        ASSERT_EQ(cut.at(0).uri, svc::PBroLz4Msg::kUri);
        svc::PBroLz4Msg m;
        TransCommonV3::Unpack up(cut[0].body.data(), cut[0].body.size());
        m.unmarshal(up);
        std::string plain;
        // A failed block ends the test at once, because the blocks after it depend on the history
        // it should have left in the ring.
        ASSERT_TRUE(decoder.decode(m.data.data, m.data.size, &plain)) << "block " << i;
        decodedBytes += plain.size();
        std::vector<Packet> inner;
        ASSERT_EQ(nimbra::test::cutPackets(plain.data(), plain.size(), &inner), plain.size()) << "block " << i;
        if (push.inner == PushKind::ByUid) {
            const Carried c = byUid(inner.at(0).body.data(), inner[0].body.size());
            ASSERT_EQ(c.msg, push.body) << "block " << i;
            EXPECT_EQ(c.crc, std::to_string(crc));
        } else {
            auto sid = decodeBody<svc::PDLServiceMsgBySid>(inner.at(0).body.data(), inner[0].body.size());
            ASSERT_EQ(sid.msg, push.body) << "block " << i;
        }
    }
    // Guards the test's own setup. The bodies alone come to about 1.39 million bytes against a
    // limit of 786432, so shrinking the sizes or the number of rounds too far fails here instead
    // of quietly leaving the wrap untested.
    EXPECT_GT(decodedBytes, size_t(3) * 0x40000) << "the ring should have wrapped several times";
}

class FleetApPush : public nimbra::test::FleetApFixture {
protected:
    // Copies the matching packets and keeps the order packets() gives them, which the sequence
    // checks below rely on.
    std::vector<Packet> ofUri(uint32_t uri) const {
        std::vector<Packet> v;
        for (const Packet& p : packets())
            if (p.uri == uri) v.push_back(p);
        return v;
    }
};

// Sends 60 copies through a real connection and decodes them with a single decoder, which works
// only if the fleet keeps one compression history for the connection and the packets arrive in
// order. 60 bodies of 20000 bytes are 1.2 million bytes, so the ring wraps here as well.
TEST_F(FleetApPush, Lz4PushesReachTheClientAsOneStreamPerConnection) {
    ApConfig ap;
    ap.compressMode = 1;
    startFleet(ap);
    connect();
    ASSERT_EQ(login(3, "l"), 200u);
    Push push;
    push.kind = PushKind::Lz4;
    // Only the size is set and the body stays empty; the fleet then generates the pattern body
    // that the loop below compares with.
    push.size = 20000;
    fleet->push(0, push, 0, 60);
    ASSERT_TRUE(waitUntil([&] { return ofUri(svc::PBroLz4Msg::kUri).size() == 60; }));
    RingDecoder decoder;
    uint64_t seq = 0;
    for (const Packet& p : ofUri(svc::PBroLz4Msg::kUri)) {
        svc::PBroLz4Msg m;
        TransCommonV3::Unpack up(p.body.data(), p.body.size());
        m.unmarshal(up);
        std::string plain;
        ASSERT_TRUE(decoder.decode(m.data.data, m.data.size, &plain));
        std::vector<Packet> inner;
        nimbra::test::cutPackets(plain.data(), plain.size(), &inner);
        const auto msg = decodeBody<svc::PDLServiceMsgByUid2>(inner.at(0).body.data(), inner[0].body.size());
        // The sequence sits inside the compressed message and starts at 1, so the first copy must
        // carry 1 and the last 60.
        EXPECT_EQ(msg.seq, ++seq);
        EXPECT_EQ(msg.msg, nimbra::fleet::patternBody(20000));
    }
    auto burst = fleet->waitEvent("burst");
    ASSERT_TRUE(burst);
    // The burst is summed up in one event whose code is the number of copies.
    EXPECT_EQ(burst->code, 60);
}

TEST_F(FleetApPush, BurstOfPushesByUidNumbersEveryCopy) {
    ApConfig ap;
    // Without this the burst would record a "push" event per copy. The summary "burst" event is
    // still expected, as checked at the end.
    ap.pushEvents = false;
    startFleet(ap);
    connect();
    ASSERT_EQ(login(3, "l"), 200u);
    Push push;
    push.size = 1000;
    fleet->push(0, push, 0, 3000);
    // The longer limit is for 3000 packets of over 1000 bytes each, about 3 MB through the client.
    ASSERT_TRUE(waitUntil([&] { return ofUri(svc::PDLServiceMsgByUid2::kUri).size() == 3000; }, 10000ms));
    uint64_t seq = 0;
    for (const Packet& p : ofUri(svc::PDLServiceMsgByUid2::kUri)) {
        const auto m = decodeBody<svc::PDLServiceMsgByUid2>(p.body.data(), p.body.size());
        ASSERT_EQ(m.seq, ++seq);
        ASSERT_EQ(m.msg.size(), 1000u);
    }
    // Meaningful only after the wait above: the copies have arrived by now, so a count of zero
    // cannot mean that the burst has not started.
    EXPECT_EQ(fleet->count("push"), 0u) << "push events were turned off";
    auto burst = fleet->waitEvent("burst");
    ASSERT_TRUE(burst);
    EXPECT_EQ(burst->code, 3000);
    // The hash covers the body of a single copy, not the 3000 bodies joined together.
    EXPECT_EQ(burst->hash, nimbra::fleet::crc32Of(nimbra::fleet::patternBody(1000)));
}

TEST_F(FleetApPush, RatePushesFlowOnlyWhileLoggedIn) {
    ApConfig ap;
    ap.pushRate = 500;
    startFleet(ap);
    connect();
    // Nothing signals that a push did not happen, so the test gives the rate timer time to fire
    // before it looks. Without the sleep the emptiness check would pass even if pushes started on
    // accept.
    std::this_thread::sleep_for(nimbra::test::scaled(100ms));
    EXPECT_TRUE(ofUri(svc::PDLServiceMsgByUid2::kUri).empty()) << "pushed before the login";
    ASSERT_EQ(login(3, "l"), 200u);
    // A lower bound rather than an exact count, since the pushes keep flowing while the test
    // polls.
    ASSERT_TRUE(waitUntil([&] { return ofUri(svc::PDLServiceMsgByUid2::kUri).size() >= 20; }));
}

// A complete frame the client sends, the name of the event it must cause and the text that event
// must carry.
struct RecordCase {
    const char* name;
    std::string packet;
    const char* event;
    const char* text;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// The expected texts pin down how the fleet writes out lists. App ids given as {3, 1} are reported
// in ascending order as "1,3", whereas the joined groups keep the order given, "2:5,1:7". In the
// V1 form a group and its apps become "1:2=10|11".
std::vector<RecordCase> recordCases() {
    svc::PAPRouterAck ack;
    ack.context = "ctx-1";
    svc::PSubServiceTypes sub;
    sub.uid = 5;
    sub.appIds = {3, 1};
    svc::PUnsubServiceTypes unsub;
    unsub.appIds = {9};
    svc::PJoinUserGroup join;
    join.groups = {svc::UserGroupIdType(2, 5), svc::UserGroupIdType(1, 7)};
    svc::PLeaveUserGroup leave;
    leave.groups = {svc::UserGroupIdType(4, 4)};
    svc::PSubServiceTypesV1 v1;
    v1.groupApps[svc::UserGroupIdType(1, 2)] = {10, 11};
    return {
        {"Ack", nimbra::fleet::packetOf(svc::PAPRouterAck::kUri, ack), "ack", "ctx-1"},
        {"Subscribe", nimbra::fleet::packetOf(svc::PSubServiceTypes::kUri, sub), "subscribe", "1,3"},
        {"Unsubscribe", nimbra::fleet::packetOf(svc::PUnsubServiceTypes::kUri, unsub), "unsubscribe", "9"},
        {"Join", nimbra::fleet::packetOf(svc::PJoinUserGroup::kUri, join), "join", "2:5,1:7"},
        {"Leave", nimbra::fleet::packetOf(svc::PLeaveUserGroup::kUri, leave), "leave", "4:4"},
        {"SubscribeV1", nimbra::fleet::packetOf(svc::PSubServiceTypesV1::kUri, v1), "subscribev1", "1:2=10|11"},
    };
}

class FleetApRecords : public nimbra::test::FleetApFixture, public ::testing::WithParamInterface<RecordCase> {};

// No login comes first: the fleet has to record these messages on a connection that is merely
// established.
TEST_P(FleetApRecords, WhatTheClientSendsIsRecordedAsItsEventAndAsAPacket) {
    startFleet();
    connect();
    send(GetParam().packet);
    auto ev = fleet->waitEvent(GetParam().event);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->text, GetParam().text);
    auto raw = fleet->waitEvent("packet");
    ASSERT_TRUE(raw);
    // The raw event holds the frame with its header, byte for byte as sent, so the decoded event
    // can be checked against what really arrived.
    EXPECT_EQ(raw->bytes, GetParam().packet);
}

INSTANTIATE_TEST_SUITE_P(Messages, FleetApRecords, ::testing::ValuesIn(recordCases()),
                         [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

TEST_F(FleetApPush, UnknownPacketsAreEchoedOnlyWhenAsked) {
    ApConfig ap;
    startFleet(ap);
    connect();
    const std::string odd = nimbra::fleet::frameOf(0x00777758, "odd bytes");
    send(odd);
    // Waiting for the event proves that the AP has handled the packet. The silence checked next
    // then means that it chose not to echo, not that it had yet to read.
    ASSERT_TRUE(fleet->waitEvent("unknown"));
    EXPECT_FALSE(next(0x00777758, 200ms)) << "echoed without being asked";
    ap.echoUnknown = true;
    // The new configuration must take effect on the connection that is already open, as the test
    // does not reconnect before it sends the packet again.
    fleet->setAp(0, ap);
    send(odd);
    auto echo = next(0x00777758);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, "odd bytes");
}

// The misbehaviours that only show in the bytes: read by a plain loopback peer.
struct WireCase {
    const char* name;
    Misbehaviour what;
    size_t bytes;     // what arrives after the key exchange
    uint32_t length;  // the length field of the first header
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class FleetApWire : public ::testing::TestWithParam<WireCase> {};

// A bare socket receives the bytes, so malformed headers can be examined as they are. The order
// matters: the key exchange is read off completely first, so that the next byte belongs to the
// misbehaviour.
TEST_P(FleetApWire, MisbehaviourPutsExactlyTheseBytesOnTheWire) {
    nimbra::fleet::FleetConfig cfg;
    cfg.ap.resize(1);
    nimbra::fleet::Fleet fleet(cfg);
    ASSERT_TRUE(fleet.start());
    nimbra::test::LoopbackPeer peer;
    ASSERT_TRUE(peer.connect(platform::Family::V4, fleet.apPorts()[0]));
    std::string head;
    ASSERT_TRUE(peer.recvExact(10, &head));
    std::string rest;
    // The length field counts the 10-byte header too, so a frame of length 74 has 64 bytes left to
    // read. Just the lowest byte of the little-endian field is used, which holds as long as this
    // frame is shorter than 256 bytes. The cast keeps a byte of 0x80 or more from turning
    // negative.
    ASSERT_TRUE(peer.recvExact(static_cast<unsigned char>(head[0]) - 10u, &rest)) << "the key exchange";
    fleet.misbehave(0, GetParam().what);
    std::string got;
    ASSERT_TRUE(peer.recvExact(GetParam().bytes, &got));
    // 0xFFFFFFFF marks a case without a meaningful header, here Garbage, for which just the number
    // of bytes is checked.
    if (GetParam().length != 0xFFFFFFFFu) {
        uint32_t length = 0;
        // Assembles the little-endian field from its top byte down: F0 FF FF 7F on the wire grows
        // through 0x7F, 0x7FFF and 0x7FFFFF to 0x7FFFFFF0.
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(got[i]);
        EXPECT_EQ(length, GetParam().length);
    }
    // One more byte within the short wait would mean that the case's byte count is too low. rest
    // merely serves as scratch space here.
    EXPECT_FALSE(peer.recvExact(1, &rest, 100ms)) << "more than the misbehaviour was sent";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FleetApWire,
                         ::testing::Values(WireCase{"Length0", Misbehaviour::Length0, 10, 0},
                                           WireCase{"Length5", Misbehaviour::Length5, 10, 5},
                                           WireCase{"Length9", Misbehaviour::Length9, 10, 9},
                                           WireCase{"HugeLength", Misbehaviour::HugeLength, 110, 0x7FFFFFF0u},
                                           WireCase{"Garbage", Misbehaviour::Garbage, 64, 0xFFFFFFFFu}),
                         [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

// Drains the key exchange, asks for one push written a byte at a time and counts the reads it
// takes to collect it. The "push" event supplies the length at which the loop stops.
TEST(FleetApTrickle, OneByteWritesDeliverTheWholePacketInManyPieces) {
    nimbra::fleet::FleetConfig cfg;
    cfg.ap.resize(1);
    nimbra::fleet::Fleet fleet(cfg);
    ASSERT_TRUE(fleet.start());
    nimbra::test::LoopbackPeer peer;
    ASSERT_TRUE(peer.connect(platform::Family::V4, fleet.apPorts()[0]));
    std::string key;
    ASSERT_TRUE(peer.recvExact(10, &key));
    // key is both source and destination: its first byte is evaluated as an argument before
    // recvExact writes to the string.
    ASSERT_TRUE(peer.recvExact(static_cast<unsigned char>(key[0]) - 10u, &key));
    Push push;
    push.body = "trickled";
    fleet.misbehave(0, Misbehaviour::OneByteWrites, 0, push);
    auto ev = fleet.waitEvent("push");
    ASSERT_TRUE(ev);
    std::string bytes;
    int reads = 0;
    // The limit on reads and the breaks below keep a stalled or closed connection from hanging the
    // test; the size check after the loop then reports the shortfall.
    while (bytes.size() < ev->length && reads < 10000) {
        char buf[4096];
        platform::WaitEntry e;
        e.handle = peer.connection();
        e.wantRead = true;
        if (platform::waitReady(&e, 1, 2000000) <= 0) break;
        const long n = platform::recvSome(peer.connection(), buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        ++reads;
    }
    ASSERT_EQ(bytes.size(), ev->length);
    std::vector<Packet> cut;
    ASSERT_EQ(nimbra::test::cutPackets(bytes.data(), bytes.size(), &cut), bytes.size());
    EXPECT_EQ(byUid(cut.at(0).body.data(), cut[0].body.size()).msg, "trickled");
    // TCP may merge several one-byte writes into one read, so the number of reads cannot be
    // expected to equal the number of bytes. More than 10 is enough to tell the trickle from a
    // packet written in one go.
    EXPECT_GT(reads, 10) << "the packet came in too few pieces to have been written a byte at a time";
}

}  // namespace
