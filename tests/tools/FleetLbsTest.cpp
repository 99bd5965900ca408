// The fleet's LBS role against the project's own UDP socket and a loopback TCP peer: what the
// answers hold, on which transport they come, how many and when, and the malformed answers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/SelectorEPoll.h"
#include "common/Unpack.h"
#include "common/UdpSocket.h"
#include "fleet/Fleet.h"
#include "fleet/PushBuilder.h"
#include "nimbra/internal/proto/PCS_GetAPInfo.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace std::chrono_literals;
namespace platform = nimbra::platform;
using nimbra::fleet::Fleet;
using nimbra::fleet::FleetConfig;
using nimbra::fleet::FleetEvent;
using nimbra::fleet::LbsConfig;
using nimbra::fleet::LbsMalformed;
using nimbra::test::LoopbackPeer;
using nimbra::test::Packet;

namespace {

const uint32_t kLoopback = platform::ipv4FromText("127.0.0.1");

// The result is a whole frame, header included, ready for either transport. traceId and uid come
// back in the fleet's request event, and traceId also in the answer, so a distinct traceId ties an
// answer to its request.
std::string request(const std::string& traceId, uint64_t uid = 0) {
    nimbra::PCS_GetAPInfo req;
    req.uid = uid;
    req.appId = 259;
    req.sdkVersion = 136000289;
    req.version = "1.0";
    req.appName = "fleet-test";
    req.traceId = traceId;
    return nimbra::fleet::packetOf(nimbra::PCS_GetAPInfo::kUri, req);
}

// Decodes an answer body; the reader's error code, 0 when it read cleanly.
int decode(const Packet& p, nimbra::PCS_GetAPInfoRes* res) {
    TransCommonV3::Unpack up(p.body.data(), p.body.size());
    res->unmarshal(up);
    return up.error();
}

// Keeps every datagram whole, as the discovery channel sees it.
class Datagrams : public TransCommonV3::SocketHandler {
public:
    // One call adds one element, so raw.size() counts datagrams. The copies test depends on this:
    // three equal answers must show up as three elements, not as one joined string.
    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length, TransCommonV3::SocketBase*) override {
        raw.emplace_back(data, length);
        return {1, length};
    }
    void onClose(TransCommonV3::SocketBase*) override {}
    std::vector<std::string> raw;
};

class FleetLbs : public ::testing::Test {
protected:
    ~FleetLbs() override {
        fleet.reset();
        if (resources) {
            EXPECT_TRUE(resources->handlesBack()) << "the fleet left a socket open";
        }
    }
    void start(const LbsConfig& lbs = LbsConfig(), size_t aps = 2) {
        ASSERT_NE(udp.Bind(kLoopback, 0, false), 0);
        sel.addSocket(&udp, 0, TransCommonV3::SelectorEPoll::kMaskRead);
        resources.emplace();
        FleetConfig cfg;
        cfg.lbs.push_back(lbs);
        cfg.ap.resize(aps);
        fleet.reset(new Fleet(cfg));
        ASSERT_TRUE(fleet->start());
        port = fleet->lbsPorts().at(0);
    }
    void TearDown() override {
        if (sel.isRegistered(&udp)) sel.removeSocket(&udp);
    }
    void sendUdp(const std::string& bytes) {
        ASSERT_EQ(udp.SendBin(kLoopback, port, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }
    bool datagrams(size_t n, std::chrono::milliseconds limit = 5000ms) {
        return nimbra::test::runLoopUntil(
            sel, [&] { return got.raw.size() >= n; }, limit);
    }
    // Packets a TCP peer reads within the limit.
    std::vector<Packet> tcpPackets(LoopbackPeer& peer, size_t n) {
        std::string bytes;
        std::vector<Packet> out;
        while (out.size() < n) {
            std::string more;
            if (!peer.recvExact(1, &more)) break;
            bytes += more;
            out.clear();
            nimbra::test::cutPackets(bytes.data(), bytes.size(), &out);
        }
        return out;
    }
    bool requestSeen(const char* transport, const std::string& trace) {
        return fleet
            ->waitEvent([&](const FleetEvent& e) {
                return e.event == "request" && e.transport == transport && e.text == trace;
            })
            .has_value();
    }

    std::optional<nimbra::test::ResourceSnapshot> resources;  // taken once the client socket is open
    std::unique_ptr<Fleet> fleet;
    uint16_t port = 0;
    TransCommonV3::SelectorEPoll sel;
    Datagrams got;
    // Declared after got and sel because it keeps a pointer to got: members are destroyed in
    // reverse order, so the socket goes before its handler.
    TransCommonV3::UdpSocket udp{&got};
};

TEST_F(FleetLbs, UdpAnswerListsTheFleetsOwnApsAndEchoesTheTraceId) {
    start();
    sendUdp(request("trace-u1", 42));
    ASSERT_TRUE(datagrams(1));
    std::vector<Packet> packets;
    // cutPackets returns the bytes it used; equality with the datagram size shows that nothing
    // trails the packet.
    ASSERT_EQ(nimbra::test::cutPackets(got.raw[0].data(), got.raw[0].size(), &packets), got.raw[0].size());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].uri, nimbra::PCS_GetAPInfoRes::kUri);
    EXPECT_EQ(packets[0].resCode, 200);
    nimbra::PCS_GetAPInfoRes res;
    ASSERT_EQ(decode(packets[0], &res), 0);
    EXPECT_EQ(res.traceId, "trace-u1");
    EXPECT_EQ(res.resCode, 200u);
    // Two APs still give a single entry, as the fleet lists its host once with the ports of both.
    ASSERT_EQ(res.apList().size(), 1u);
    EXPECT_EQ(res.apList()[0].ip, "127.0.0.1");
    EXPECT_EQ(res.apList()[0].ports, fleet->apPorts());
    auto req = fleet->waitEvent("request");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->transport, "udp");
    EXPECT_EQ(req->uid, 42u);
    EXPECT_EQ(req->text, "trace-u1");
}

TEST_F(FleetLbs, TcpShareTheUdpPortAndAnswerEveryRequestOnTheStream) {
    start();
    LoopbackPeer peer;
    ASSERT_TRUE(peer.connect(platform::Family::V4, port)) << "TCP is not on the UDP port number";
    // Both requests travel in one write, so the fleet has to separate them by their length fields;
    // the loop below then checks that the answers keep the order t1, t2.
    ASSERT_TRUE(peer.sendAll(request("t1") + request("t2")));
    const std::vector<Packet> packets = tcpPackets(peer, 2);
    ASSERT_EQ(packets.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        nimbra::PCS_GetAPInfoRes res;
        ASSERT_EQ(decode(packets[i], &res), 0);
        EXPECT_EQ(res.traceId, "t" + std::to_string(i + 1));
    }
    EXPECT_TRUE(requestSeen("tcp", "t2"));
}

TEST_F(FleetLbs, ConfiguredListsGroupsAndCodesReachTheAnswer) {
    LbsConfig lbs;
    lbs.apInfos = {{"127.0.0.9", 0, {1, 2}}};
    lbs.groupedApInfos[7] = {{"127.0.0.7", 0, {70}}};
    lbs.groupedApInfos[3] = {{"127.0.0.3", 0, {30, 31}}};
    // The frame header and the body have a code each. Different values, 201 and 504, show that
    // neither is copied into the other.
    lbs.frameResCode = 201;
    lbs.resCode = 504;
    lbs.ispType = 9;
    lbs.localIpV6 = "::1";
    start(lbs);
    sendUdp(request("g"));
    ASSERT_TRUE(datagrams(1));
    std::vector<Packet> packets;
    nimbra::test::cutPackets(got.raw[0].data(), got.raw[0].size(), &packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].resCode, 201);
    nimbra::PCS_GetAPInfoRes res;
    ASSERT_EQ(decode(packets[0], &res), 0);
    EXPECT_EQ(res.resCode, 504u);
    EXPECT_EQ(res.ispType, 9u);
    EXPECT_EQ(res.localIpV6, "::1");
    ASSERT_EQ(res.apInfos.size(), 1u);
    EXPECT_EQ(res.apInfos[0].ip, "127.0.0.9");
    const std::vector<nimbra::CAPInfo> list = res.apList();
    ASSERT_EQ(list.size(), 2u) << "the grouped lists, in key order, replace the plain one";
    EXPECT_EQ(list[0].ip, "127.0.0.3");
    EXPECT_EQ(list[1].ip, "127.0.0.7");
}

TEST_F(FleetLbs, CopiesSendSeveralIdenticalPacketsPerAnswer) {
    LbsConfig lbs;
    lbs.copies = 3;
    start(lbs);
    sendUdp(request("c"));
    ASSERT_TRUE(datagrams(3));
    EXPECT_EQ(got.raw[0], got.raw[1]);
    EXPECT_EQ(got.raw[1], got.raw[2]);

    LoopbackPeer peer;
    ASSERT_TRUE(peer.connect(platform::Family::V4, port));
    ASSERT_TRUE(peer.sendAll(request("c")));
    // On TCP the copies follow one another on the same stream, so they are told apart by cutting
    // packets, not by counting reads.
    EXPECT_EQ(tcpPackets(peer, 3).size(), 3u);
}

TEST_F(FleetLbs, AnswersOnOneTransportOnlyAndFallsSilentOnCommand) {
    LbsConfig lbs;
    lbs.answerUdp = false;
    start(lbs);
    sendUdp(request("u"));
    // The request event is emitted before the fleet decides whether to answer, so it proves that
    // the datagram arrived even though no answer follows.
    ASSERT_TRUE(requestSeen("udp", "u"));
    LoopbackPeer peer;
    ASSERT_TRUE(peer.connect(platform::Family::V4, port));
    ASSERT_TRUE(peer.sendAll(request("t")));
    ASSERT_EQ(tcpPackets(peer, 1).size(), 1u);
    // The selector has not run so far in this test. datagrams() pumps it for 200 ms, in which a
    // wrongly sent answer would be stored and make the check fail.
    EXPECT_TRUE(got.raw.empty() && !datagrams(1, 200ms)) << "answered over UDP although told not to";

    lbs.silent = true;
    // The change is posted to the fleet thread, which runs posted jobs before it reads sockets. A
    // request sent after this call is therefore handled with silent already set.
    fleet->setLbs(0, lbs);
    ASSERT_TRUE(peer.sendAll(request("quiet")));
    ASSERT_TRUE(requestSeen("tcp", "quiet"));
    std::string any;
    EXPECT_FALSE(peer.recvExact(1, &any, 200ms)) << "a silent LBS answered";
}

TEST_F(FleetLbs, AnswerDelayRunsOnTheLibraryClock) {
    LbsConfig lbs;
    lbs.delayMs = 60000;
    start(lbs);
    sendUdp(request("late"));
    ASSERT_TRUE(requestSeen("udp", "late"));
    EXPECT_FALSE(datagrams(1, 200ms)) << "answered before the delay";
    // The delay is 60 s, so 61 s puts the due time in the past. The fleet's loop waits at most 50
    // ms at a time and so notices the moved clock without being woken.
    nimbra::test::advanceClock(61s);
    ASSERT_TRUE(datagrams(1));
    EXPECT_TRUE(fleet->waitEvent("answer"));
}

// name becomes part of the test's name, where GoogleTest accepts ASCII letters, digits and
// underscores, and it must be unique within the suite.
struct MalformedCase {
    const char* name;
    LbsMalformed kind;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MalformedCase; otherwise failures print the struct's raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class FleetLbsMalformed : public FleetLbs, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(FleetLbsMalformed, AnswerIsBrokenTheWayItWasAskedFor) {
    LbsConfig lbs;
    lbs.malformed = GetParam().kind;
    start(lbs);
    sendUdp(request("m"));
    ASSERT_TRUE(datagrams(1));
    const std::string& d = got.raw[0];
    ASSERT_GE(d.size(), 10u);
    std::vector<Packet> packets;
    const size_t used = nimbra::test::cutPackets(d.data(), d.size(), &packets);
    switch (GetParam().kind) {
        case LbsMalformed::ShortBody: {
            ASSERT_EQ(packets.size(), 1u) << "the frame itself is whole";
            nimbra::PCS_GetAPInfoRes res;
            EXPECT_EQ(decode(packets[0], &res), 9) << "the varstr after resCode must run short";
            break;
        }
        case LbsMalformed::RandomBytes:
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0].uri, nimbra::PCS_GetAPInfoRes::kUri);
            EXPECT_EQ(packets[0].body.size(), 48u);
            break;
        case LbsMalformed::ShortFrame:
            EXPECT_EQ(d.size(), 10u);
            EXPECT_EQ(used, 0u) << "a length of 6 is no packet";
            EXPECT_EQ(static_cast<unsigned char>(d[0]), 6);
            break;
        case LbsMalformed::ZeroFrame:
            EXPECT_EQ(d.size(), 10u);
            EXPECT_EQ(used, 0u);
            EXPECT_EQ(d.substr(0, 4), std::string(4, '\0'));
            break;
        case LbsMalformed::HugeFrame:
            EXPECT_EQ(used, 0u) << "the announced packet never ends";
            EXPECT_EQ(d.substr(0, 4), std::string("\xF0\xFF\xFF\x7F", 4));
            break;
        case LbsMalformed::None: break;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FleetLbsMalformed,
                         ::testing::Values(MalformedCase{"ShortBody", LbsMalformed::ShortBody},
                                           MalformedCase{"RandomBytes", LbsMalformed::RandomBytes},
                                           MalformedCase{"ShortFrame", LbsMalformed::ShortFrame},
                                           MalformedCase{"ZeroFrame", LbsMalformed::ZeroFrame},
                                           MalformedCase{"HugeFrame", LbsMalformed::HugeFrame}),
                         [](const ::testing::TestParamInfo<MalformedCase>& i) { return std::string(i.param.name); });

TEST(FleetStart, ListensOnIpv6LoopbackWhenToldAndListsItsApsThere) {
    FleetConfig cfg;
    cfg.host = "::1";
    cfg.lbs.resize(1);
    cfg.ap.resize(1);
    Fleet f(cfg);
    ASSERT_TRUE(f.start());
    LoopbackPeer peer;
    ASSERT_TRUE(peer.connect(platform::Family::V6, f.lbsPorts()[0]));
    ASSERT_TRUE(peer.sendAll(request("v6")));
    std::string head, body;
    ASSERT_TRUE(peer.recvExact(10, &head));
    // Takes the packet length from its lowest byte, which holds while the whole answer is under
    // 256 bytes: a length byte of 90 leaves 80 bytes after the header. A longer answer would need
    // the other length bytes as well.
    ASSERT_TRUE(peer.recvExact(static_cast<unsigned char>(head[0]) - 10u, &body));
    nimbra::PCS_GetAPInfoRes res;
    ASSERT_EQ(decode(Packet{nimbra::PCS_GetAPInfoRes::kUri, 200, body}, &res), 0);
    ASSERT_EQ(res.apList().size(), 1u);
    EXPECT_EQ(res.apList()[0].ip, "::1");
    LoopbackPeer ap;
    EXPECT_TRUE(ap.connect(platform::Family::V6, f.apPorts()[0]));
}

TEST(FleetStart, RefusesEveryHostThatIsNotLoopback) {
    // The claim of a namespace of one's own does not hold here, in the namespace the tests run
    // in: the fleet still refuses (the network test bed runs it inside namespaces it made).
    for (const bool ownNamespace : {false, true})
        for (const char* host : {"0.0.0.0", "192.0.2.1", "::", "localhost"}) {
            FleetConfig cfg;
            cfg.host = host;
            cfg.ownNamespace = ownNamespace;
            cfg.lbs.resize(1);
            Fleet f(cfg);
            EXPECT_FALSE(f.start()) << host << " ownNamespace " << ownNamespace;
            EXPECT_TRUE(f.lbsPorts().empty()) << host;
        }
}

TEST(FleetStart, ReadyIsTheFirstEventAndNamesThePorts) {
    FleetConfig cfg;
    cfg.lbs.resize(1);
    cfg.ap.resize(2);
    cfg.collector = true;
    Fleet f(cfg);
    ASSERT_TRUE(f.start());
    // start() emits ready on the calling thread before the fleet thread exists, so no accept or
    // request can come ahead of it.
    const std::vector<FleetEvent> events = f.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].json(), "{\"event\":\"ready\",\"lbs\":[" + std::to_string(f.lbsPorts()[0]) + "],\"ap\":[" +
                                    std::to_string(f.apPorts()[0]) + "," + std::to_string(f.apPorts()[1]) +
                                    "],\"collector\":" + std::to_string(f.collectorPort()) + "}");
    f.stop();
    // stop() joins the fleet thread and closes the sockets before it emits, so no later event can
    // follow.
    EXPECT_EQ(f.events().back().event, "stop");
}

}  // namespace

namespace {

TEST(FleetEventLine, TextIsEscapedAndFieldsThatDoNotApplyAreLeftOut) {
    struct Case {
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {"plain", "{\"event\":\"close\",\"role\":\"ap\",\"server\":0,\"conn\":3,\"text\":\"plain\"}"},
        {"a\"b\\c", "{\"event\":\"close\",\"role\":\"ap\",\"server\":0,\"conn\":3,\"text\":\"a\\\"b\\\\c\"}"},
        {"l1\nl2\x01\xff",
         "{\"event\":\"close\",\"role\":\"ap\",\"server\":0,\"conn\":3,\"text\":\"l1\\nl2\\u0001\\u00ff\"}"},
    };
    for (const Case& c : cases) {
        FleetEvent e;
        e.event = "close";
        e.role = "ap";
        e.server = 0;
        e.conn = 3;
        e.text = c.text;
        e.bytes = "never shown";
        EXPECT_EQ(e.json(), c.json);
    }
}

}  // namespace
