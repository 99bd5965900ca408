// The adapter's answer handling and the request channels on a loop driven by the test thread,
// against plain loopback sockets.
#include <gtest/gtest.h>

#include <chrono>

#include "common/UdpSocket.h"
#include "nimbra/internal/discovery/APInfoService.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/WireBytes.h"
#include "DiscoveryFixture.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

// Builds a complete framed answer. The frame header takes the first 10 bytes, which is why tests
// below use substr(10) to get at the bare body.
std::string answerWith(const std::vector<CAPInfo>& list, uint16_t resCode = 200) {
    PCS_GetAPInfoRes res;
    res.apInfos = list;
    return frame(PCS_GetAPInfoRes::kUri, marshalled(res), resCode);
}

CAPInfo ap(const std::string& ip, std::vector<uint16_t> ports) {
    CAPInfo c;
    c.ip = ip;
    c.ports = std::move(ports);
    return c;
}

// Feeds packets straight into the adapter, without a loop or a socket. Each callback adds one
// entry to results, so an empty results means the packet was dropped, while one empty entry means
// an answer without endpoints was delivered.
struct Adapter : ::testing::Test {
    svc::SessionSettings settings;
    std::shared_ptr<svc::LBSAdapterImpl> adapter;
    std::vector<std::vector<EndPoint>> results;
    APInfoResultFn collect = [this](const std::vector<EndPoint>& e, const std::vector<EndPoint>&, const std::string&) {
        results.push_back(e);
    };
    void SetUp() override {
        // The settings must be complete before the adapter is made, because they are handed over
        // in its constructor.
        settings.uid = 77;
        settings.appName = "app";
        settings.version = "2.1";
        adapter = std::make_shared<svc::LBSAdapterImpl>(nullptr, settings);
    }
    void handle(const std::string& packet) {
        adapter->handleAPResponse(packet.data(), static_cast<uint32_t>(packet.size()), nullptr, collect);
    }
};

TEST_F(Adapter, RequestCarriesTheSessionAndTheFixedFields) {
    const PCS_GetAPInfo& r = adapter->request();
    EXPECT_EQ(r.uid, 77u);
    EXPECT_EQ(r.appId, 259u);
    EXPECT_EQ(r.sdkVersion, 136000289u);
    EXPECT_EQ(r.version, "2.1");
    EXPECT_EQ(r.appName, "app");
    EXPECT_EQ(r.reserved6, 0xFFFFFFFFu);
    // The vectors are compared element by element, so the order of the ports is checked as well as
    // their values.
    const std::vector<uint16_t> ports{23, 1001, 2001, 5002, 80, 3001, 4002, 6002, 53, 443, 8080, 23030};
    EXPECT_EQ(adapter->v4Ports(), ports);
    EXPECT_EQ(adapter->v6Ports(), ports);
    EXPECT_EQ(adapter->tcpChannelCount(), 3u);
    EXPECT_EQ(adapter->udpChannelCount(), 6u);
    // With no channel to send through, the request is refused with -1.
    EXPECT_EQ(adapter->sendAPReqeust(TransCommonV3::SocketAddress("127.0.0.1", 1), nullptr), -1);
}

TEST_F(Adapter, DefaultHostNamesNeverResolve) {
    EXPECT_STREQ(adapter->lbsHost(), svc::LBSAdapterImpl::defaultLbsHost());
    // The mode is passed in at construction, so the test host name needs a second adapter.
    settings.testMode = true;
    svc::LBSAdapterImpl test(nullptr, settings);
    EXPECT_STREQ(test.lbsHost(), svc::LBSAdapterImpl::defaultTestLbsHost());
    EXPECT_TRUE(platform::isNeverResolvedName(svc::LBSAdapterImpl::defaultLbsHost()));
    EXPECT_TRUE(platform::isNeverResolvedName(svc::LBSAdapterImpl::defaultTestLbsHost()));
}

TEST_F(Adapter, GroupedListsWinInKeyOrderAndUnusableRecordsAreSkipped) {
    PCS_GetAPInfoRes res;
    res.apInfos = {ap("9.9.9.9", {1})};
    res.groupedApInfos[7] = {ap("7.7.7.7", {70})};
    res.groupedApInfos[2] = {
        ap("2.2.2.2", {20, 21, 22}),         ap("", {5}),   ap("3.3.3.3", {}), ap("not-an-ip", {6}),
        ap(std::string("\x01\xff", 2), {7}), ap("::1", {8})};
    LogCapture logs;
    handle(frame(PCS_GetAPInfoRes::kUri, marshalled(res)));
    ASSERT_EQ(results.size(), 1u);
    std::vector<std::pair<std::string, uint16_t>> got;
    for (const EndPoint& e : results[0]) got.emplace_back(e.ip, e.port);
    const std::vector<std::pair<std::string, uint16_t>> want{
        {"2.2.2.2", 20}, {"2.2.2.2", 21}, {"2.2.2.2", 22}, {"::1", 8}, {"7.7.7.7", 70}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(logs.matching("unavailable ap info").size(), 4u);
}

// An LBS answer decides where the link connects: an address or port that names no single host
// must not become an endpoint (it would win the round and be raced), and a dropped one is logged.
TEST_F(Adapter, EndpointsNamingNoReachableHostAreDroppedWithALogLine) {
    using Want = std::vector<std::pair<std::string, uint16_t>>;
    struct Case {
        const char* ip;
        std::vector<uint16_t> ports;
        Want kept;
    } cases[] = {
        {"0.0.0.0", {4001}, {}},
        {"0.1.2.3", {4001}, {}},
        {"255.255.255.255", {4001}, {}},
        {"224.0.0.1", {4001}, {}},
        {"239.255.255.250", {4001}, {}},
        {"::", {4001}, {}},
        {"ff02::1", {4001}, {}},
        {"ff05::1:3", {4001}, {}},
        {"::ffff:0.0.0.0", {4001}, {}},
        {"::ffff:224.0.0.1", {4001}, {}},
        {"::ffff:255.255.255.255", {4001}, {}},
        {"127.0.0.1", {0}, {}},
        {"127.0.0.1", {0, 4002, 0}, {{"127.0.0.1", 4002}}},
        // Unicast neighbours of the excluded ranges stay.
        {"1.0.0.0", {4001}, {{"1.0.0.0", 4001}}},
        {"223.255.255.255", {4001}, {{"223.255.255.255", 4001}}},
        {"255.255.255.254", {4001}, {{"255.255.255.254", 4001}}},
        {"::1", {4001}, {{"::1", 4001}}},
        {"fe80::1", {4001}, {{"fe80::1", 4001}}},
        {"::ffff:10.0.0.1", {4001}, {{"::ffff:10.0.0.1", 4001}}},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.ip) + " ports " + std::to_string(c.ports.size());
        LogCapture logs;
        results.clear();
        handle(answerWith({ap(c.ip, c.ports)}));
        ASSERT_EQ(results.size(), 1u) << name;
        Want got;
        for (const EndPoint& e : results[0]) got.emplace_back(e.ip, e.port);
        EXPECT_EQ(got, c.kept) << name;
        const bool dropped = c.kept.size() != c.ports.size();
        EXPECT_EQ(logs.matching("unreachable ap info, ip: " + std::string(c.ip)).size(), dropped ? 1u : 0u) << name;
        // With nothing left the answer counts as empty.
        EXPECT_EQ(logs.contains("GetApInfo | empty"), c.kept.empty()) << name;
    }
}

TEST_F(Adapter, BadPacketsAreDroppedWithALogLine) {
    // The "other uri" case reuses this valid body, so its uri alone causes the drop; "body runs
    // short" keeps just 12 bytes of it.
    const std::string good = answerWith({ap("1.2.3.4", {1})});
    struct Case {
        const char* name;
        std::string packet;
        const char* logged;  // nullptr: dropped silently
    } cases[] = {
        {"resCode 500", answerWith({ap("1.2.3.4", {1})}, 500), nullptr},
        {"other uri", frame(PCS_GetAPInfo::kUri, good.substr(10)), "unknow request uri 29470"},
        {"body runs short", frame(PCS_GetAPInfoRes::kUri, good.substr(10, 12)), "unpack request fail,errCode:"},
        {"random bytes", frame(PCS_GetAPInfoRes::kUri, hexBytes("ff ff ff ff 13 37 00 01 02")),
         "unpack request fail,errCode:"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps a line logged by an earlier case from satisfying this
        // one.
        LogCapture logs;
        results.clear();
        handle(c.packet);
        EXPECT_TRUE(results.empty()) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(logs.contains(c.logged)) << c.name;
        }
    }
    // An answer with no endpoints reaches the callback empty, logged as "empty".
    LogCapture logs;
    results.clear();
    handle(answerWith({}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].empty());
    EXPECT_TRUE(logs.contains("GetApInfo | empty"));
}

TEST_F(Adapter, EndpointsAndLoggedValuesAreCapped) {
    PCS_GetAPInfoRes res;
    // 600 records with two ports each offer 1200 endpoints; the result must stop exactly at
    // kMaxEndpoints.
    for (int i = 0; i < 600; ++i) res.apInfos.push_back(ap("10.0.0.1", {1, 2}));
    // A server-extent map of any size with values of any length is logged shortened.
    for (int i = 0; i < 500; ++i) res.serverExtent["key" + std::to_string(i)] = std::string(1000, 'v');
    res.traceId = std::string(5000, 't');
    LogCapture logs;
    handle(frame(PCS_GetAPInfoRes::kUri, marshalled(res)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].size(), svc::LBSAdapterImpl::kMaxEndpoints);
    EXPECT_TRUE(logs.contains("too many endpoints"));
    const auto answerLines = logs.matching("serverExtent: {");
    ASSERT_EQ(answerLines.size(), 1u);
    EXPECT_LT(answerLines[0].text.size(), 4000u);
    // Every captured line is measured, not just the answer line, because the 5000-character trace
    // id alone would break the limit wherever it was printed in full.
    for (const LogCapture::Line& line : logs.lines()) EXPECT_LT(line.text.size(), 4000u) << line.text.substr(0, 120);
}

// ---- channels ----------------------------------------------------------------------------

struct Channels : ::testing::Test {
    // The channels are given this selector's address. They are locals of the test bodies, so they
    // are destroyed before the fixture and its selector.
    TransCommonV3::SelectorEPoll selector;
    std::shared_ptr<svc::LBSAdapterImpl> adapter =
        std::make_shared<svc::LBSAdapterImpl>(nullptr, svc::SessionSettings{});
    std::vector<std::vector<EndPoint>> results;
    APInfoResultFn collect = [this](const std::vector<EndPoint>& e, const std::vector<EndPoint>&, const std::string&) {
        results.push_back(e);
    };
    // Runs the loop on the calling thread until done holds or the limit passes. The channels make
    // progress only while this runs, so a test must call it after sending something and before
    // checking the effect.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
        return runLoopUntil(selector, done, limit);
    }
};

// A bare UDP socket on loopback standing in for an LBS server.
struct UdpServer {
    platform::SocketHandle h = platform::openDatagram(platform::Family::V4);
    uint16_t port = 0;
    UdpServer() {
        // Port 0 lets the system choose a free port, which is then read back from the bound
        // socket.
        platform::bindTo(h, loopback(platform::Family::V4, 0));
        platform::SockAddr a;
        platform::localAddress(h, &a);
        port = a.port;
    }
    ~UdpServer() { platform::closeSocket(h); }
    // The sender of the next datagram, within the limit.
    bool receive(platform::SockAddr* from) {
        char buf[2048];
        return waitUntil([&] { return platform::recvDatagram(h, buf, sizeof buf, from) > 0; }, 2000ms);
    }
};

TEST_F(Channels, UdpAcceptsOnlyTheAskedServerAndSurvivesBadDatagrams) {
    UdpServer server, stranger;
    platform::setNonBlocking(server.h, true);
    APInfoUDPService channel(&selector);
    channel.start(TransCommonV3::SocketAddress("127.0.0.1", server.port), adapter, collect);
    ASSERT_NE(channel.socket(), nullptr);
    platform::SockAddr client;
    ASSERT_TRUE(server.receive(&client));
    const std::string good = answerWith({ap("1.2.3.4", {9})});

    // Another sender is never believed: the AP list decides where the login goes.
    platform::sendDatagram(stranger.h, good.data(), good.size(), client);
    runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(results.empty());

    const std::string bad[] = {
        le32(0) + "xxxxxxxxxx",
        le32(5) + "xxxxxx",
        le32(0xFFFFFFF0u) + std::string(20, 'x'),
        frame(PCS_GetAPInfoRes::kUri, "\x01\x02\x03"),
        std::string(3, '\x7f'),
        answerWith({}),
    };
    for (const std::string& b : bad) platform::sendDatagram(server.h, b.data(), b.size(), client);
    platform::sendDatagram(server.h, good.data(), good.size(), client);
    ASSERT_TRUE(runUntil([&] { return !results.empty(); }));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0][0].ip, "1.2.3.4");
    EXPECT_NE(channel.socket(), nullptr);
}

TEST_F(Channels, ATruncatedDatagramIsDroppedWithALogLine) {
    UdpServer server;
    platform::setNonBlocking(server.h, true);
    APInfoUDPService channel(&selector);
    channel.start(TransCommonV3::SocketAddress("127.0.0.1", server.port), adapter, collect);
    ASSERT_NE(channel.socket(), nullptr);
    platform::SockAddr client;
    ASSERT_TRUE(server.receive(&client));
    const std::string good = answerWith({ap("1.2.3.4", {9})});
    const std::string announced = ", announced: " + std::to_string(good.size());
    struct Case {
        const char* name;
        std::string datagram;
        size_t answers;
        std::string logged;
    } cases[] = {
        {"cut inside the body", good.substr(0, good.size() - 3), 0,
         "truncated answer, bytes: " + std::to_string(good.size() - 3) + announced},
        {"cut inside the length field", good.substr(0, 3), 0, "truncated answer, bytes: 3,"},
        {"a whole answer and a cut one", good + good.substr(0, 12), 1, "truncated answer, bytes: 12" + announced},
        {"a whole answer and two stray bytes", good + "xy", 1, "truncated answer, bytes: 2,"},
    };
    for (const Case& c : cases) {
        results.clear();
        LogCapture logs;
        platform::sendDatagram(server.h, c.datagram.data(), c.datagram.size(), client);
        EXPECT_TRUE(runUntil([&] { return logs.contains("truncated answer"); })) << c.name;
        EXPECT_TRUE(logs.contains(c.logged)) << c.name;
        EXPECT_EQ(results.size(), c.answers) << c.name;
        // The channel stays open for the next answer.
        EXPECT_NE(channel.socket(), nullptr) << c.name;
    }
    // A whole datagram is not reported as cut.
    LogCapture logs;
    results.clear();
    platform::sendDatagram(server.h, good.data(), good.size(), client);
    ASSERT_TRUE(runUntil([&] { return !results.empty(); }));
    EXPECT_FALSE(logs.contains("truncated answer"));
}

// On a stream the length field is the only way to find the next packet. A length that cannot be
// right therefore ends the connection, but complete packets ahead of it are still delivered, as
// "good then length 0" shows with one answer and a closed socket.
TEST_F(Channels, TcpCutsPacketsAcrossReadsAndClosesOnABrokenFrame) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t answers;
        bool closed;
    };
    const std::string good = answerWith({ap("1.2.3.4", {9})});
    const Case cases[] = {
        {"two in one read", good + good, 2, false},
        {"good then length 0", good + le32(0) + std::string(10, 'x'), 1, true},
        {"length below the header", le32(9) + std::string(10, 'x'), 0, true},
        {"huge announced length", le32(0x7FFFFFFF) + std::string(100, 'x'), 0, true},
    };
    for (const Case& c : cases) {
        results.clear();
        LoopbackPeer peer;
        const uint16_t port = peer.listen(platform::Family::V4);
        APInfoTCPService channel(&selector);
        channel.start(TransCommonV3::SocketAddress("127.0.0.1", port), adapter, collect);
        ASSERT_TRUE(peer.accept()) << c.name;
        std::string request;
        // Loop and peer share this thread, so the peer waits just 1 ms at a time and the loop can
        // run in between to connect and send. The 10 bytes are the request's header; once they are
        // here the channel is ready for an answer.
        ASSERT_TRUE(runUntil([&] { return peer.recvExact(10, &request, 1ms); })) << c.name;
        // Split before every byte of the first packet's header in turn is too slow here; one
        // split inside the length field and one inside the body.
        const size_t cut1 = 2, cut2 = std::min<size_t>(c.bytes.size(), 17);
        // The first cut leaves two bytes of the four-byte length field outstanding. The second, at
        // 17, lies seven bytes past the 10-byte header. The shortest case has 14 bytes, so there
        // min() moves the second cut to the end and the last piece is empty.
        peer.sendAll(c.bytes.substr(0, cut1));
        runUntil([] { return false; }, 20ms);
        peer.sendAll(c.bytes.substr(cut1, cut2 - cut1));
        runUntil([] { return false; }, 20ms);
        peer.sendAll(c.bytes.substr(cut2));
        // Waits for the close as well as the answers, since the socket may close after the last
        // answer was delivered. The outcome is not tested here because the two checks below report
        // it with the case name.
        runUntil([&] { return results.size() >= c.answers && (!c.closed || channel.socket() == nullptr); });
        EXPECT_EQ(results.size(), c.answers) << c.name;
        EXPECT_EQ(channel.socket() == nullptr, c.closed) << c.name;
        channel.stop();
    }
}

// Each start raises the attempt count, and the wait grows with it up to the channel's cap. Attempt
// 1 is refused after 0 and 1 seconds and allowed after 2; with a cap of 2, attempt 3 waits no
// longer than attempt 2, refused up to 2 seconds and allowed at 3.
TEST_F(Channels, BackOffGrowsPerAttemptUpToTheCapOnTheSteadyClock) {
    UdpServer server;
    APInfoUDPService udp(&selector);
    APInfoTCPService tcp(&selector);
    const TransCommonV3::SocketAddress addr("127.0.0.1", server.port);
    struct Case {
        APInfoService* channel;
        uint16_t cap;
    } cases[] = {{&udp, APInfoUDPService::kBackoffCap}, {&tcp, APInfoTCPService::kBackoffCap}};
    // At 0.25 s into a second the clock moves on by 0.75 + 0.1 s, to 0.1 s past the next one.
    // Start times are kept in whole seconds, so this margin leaves most of a second for the test's
    // own running time before a count could shift.
    for (const Case& c : cases) {
        // Align just past a whole second so the waits below are exact.
        clock::advanceForTest(1000000 - steadyMicros() % 1000000 + 100000);
        EXPECT_TRUE(c.channel->canStart());
        // The user sets the system time back an hour: the back-off must not freeze for it.
        clock::stepWallForTest(-3600ll * 1000000);
        for (uint16_t attempt = 1; attempt <= 8; ++attempt) {
            c.channel->start(addr, adapter, collect);
            EXPECT_EQ(c.channel->attempts(), attempt);
            // The back-off runs on the steady clock, which never steps back.
            EXPECT_EQ(c.channel->lastStart(), steadyMillis() / 1000);
            // Not before the clock has passed lastStart + min(attempts, cap) whole seconds.
            const uint16_t wait = std::min(attempt, c.cap);
            // The bound is inclusive: the clock must pass the wait, not just reach it, so the
            // channel opens after wait + 1 steps.
            for (uint16_t s = 0; s <= wait; ++s) {
                EXPECT_FALSE(c.channel->canStart()) << "attempt " << attempt << " after " << s << " s";
                advanceClock(1s);
            }
            EXPECT_TRUE(c.channel->canStart()) << "attempt " << attempt;
        }
        // Stopping clears the attempt count, so the next start begins again with the shortest
        // wait.
        c.channel->stop();
        EXPECT_EQ(c.channel->attempts(), 0);
        EXPECT_TRUE(c.channel->canStart());
    }
}

}  // namespace
}  // namespace test
}  // namespace nimbra
