// The TCP engine's session pieces on the test thread: the protocol adapter's cutting of a
// session's stream, and the session settings.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/TcpSocket.h"
#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"
#include "sarnic/tcpTrans/TcpSession.h"
#include "sarnic/tcpTrans/TcpTransEventManager.h"
#include "support/NetTestSupport.h"

using namespace TcpTransV1;
using nimbra::test::frame;

namespace {

// What the adapter produced for one session: its connected events and its queued bytes.
struct Outcome {
    // Filled by feedInTwoParts and compared field by field in the tests.
    int connectedEvents = 0;
    // Every code except connected counts here, so a test that expects one data event also fails on
    // any further kind of event.
    int otherEvents = 0;
    std::string queued;
    bool closed = false;
};

// Hands the stream to a fresh adapter and session in two onData calls, then collects the events
// and queued bytes left under the session's id. A split of 0 makes the first call empty, and a
// split at the stream's end adds nothing new to the second.
Outcome feedInTwoParts(uint32_t sessionId, const std::string& stream, size_t split) {
    Outcome out;
    TransCommonV3::TcpSocket socket(nullptr, nullptr);  // never connected; only marks the session as having one
    auto adapter = std::make_shared<svc::TcpProtoAdapterImpl>();
    TcpSession session(sessionId, adapter, &socket, true, 1000);
    // The socket keeps what the adapter does not consume and offers it again with more bytes.
    std::string input = stream.substr(0, split);
    auto r = adapter->onData(input.data(), static_cast<uint32_t>(input.size()), &session);
    // The close request shares r.second with the count of consumed bytes, so it has to be ruled
    // out before that value is used as an offset below.
    if (r.second == TransCommonV3::SocketHandler::kCloseRequest) out.closed = true;
    if (!out.closed) {
        // If the first call got 15 bytes and consumed a 14-byte packet, the second starts with the
        // one byte left over, followed by the rest of the stream.
        input = input.substr(r.second) + stream.substr(split);
        r = adapter->onData(input.data(), static_cast<uint32_t>(input.size()), &session);
        if (r.second == TransCommonV3::SocketHandler::kCloseRequest)
            out.closed = true;
        else
            EXPECT_EQ(r.second, input.size()) << "split " << split;
    }
    // The event queue is shared by all sessions: a wait of 0 empties it without blocking, and
    // events of other ids are dropped.
    TransEvent e;
    while (TcpTransEventManager::getInstance()->waitEvent(&e, 0)) {
        if (e.sessionId != sessionId) continue;
        if (e.code == kEventConnected)
            ++out.connectedEvents;
        else
            ++out.otherEvents;
    }
    char buf[4096];
    // The bound ends the loop even if read never returns 0.
    for (int i = 0; i < 100; ++i) {
        const size_t n = TcpMutexTransactionManager::getInstance()->read(sessionId, buf, sizeof buf);
        if (n == 0) break;
        out.queued.append(buf, n);
    }
    // The queue manager outlives this call, so the id's queue is taken out here and cannot leak
    // into a later run.
    TcpMutexTransactionManager::getInstance()->remove(sessionId);
    return out;
}

// The key exchange answer takes 14 bytes and the three packets 310, 10 and 13, so the split runs
// from 0 to 347, through every header and body.
TEST(TcpProtoAdapter, EverySplitOfKeyExchangeAndPacketsGivesOneConnectAndTheWholePackets) {
    const std::string data = frame(700, std::string(300, 'a')) + frame(701, "") + frame(702, "xyz");
    // The length 4 is passed because the zero byte would otherwise end the string. The body is a
    // two-byte count, low byte first, and then that many bytes: 2 and "kk".
    const std::string stream = frame(13060, std::string("\x02\x00kk", 4)) + data;
    for (size_t split = 0; split <= stream.size(); ++split) {
        // An id of its own for each split keeps the events and queued bytes of one run out of the
        // next.
        const Outcome o = feedInTwoParts(static_cast<uint32_t>(100 + split), stream, split);
        ASSERT_FALSE(o.closed) << "split " << split;
        EXPECT_EQ(o.connectedEvents, 1) << "split " << split;
        // Nothing reads the queue between the two calls, so packets that arrive in both must still
        // raise just one data event.
        EXPECT_EQ(o.otherEvents, 1) << "one data event, split " << split;
        EXPECT_EQ(o.queued, data) << "split " << split;
    }
}

// With a split of 0 both answers arrive in the same onData call.
TEST(TcpProtoAdapter, SecondKeyExchangeAnswerDoesNotConnectAgain) {
    const std::string answer = frame(13060, std::string("\x01\x00k", 3));
    const Outcome o = feedInTwoParts(50, answer + answer, 0);
    EXPECT_EQ(o.connectedEvents, 1);
}

TEST(TcpProtoAdapter, UnreadableKeyExchangeAnswerClosesTheSession) {
    // A varstr count of 9 with one byte behind it.
    const Outcome o = feedInTwoParts(51, frame(13060, std::string("\x09\x00k", 3)), 0);
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.connectedEvents, 0);
}

struct BadLength {
    const char* name;
    uint32_t length;
};

// GoogleTest finds this by the argument's type and prints the case name in failures instead of the
// struct's raw bytes.
void PrintTo(const BadLength& c, std::ostream* os) { *os << c.name; }

class TcpProtoAdapterFraming : public ::testing::TestWithParam<BadLength> {};

TEST_P(TcpProtoAdapterFraming, LengthBelowTheHeaderClosesAfterTheGoodPackets) {
    std::string bad = frame(9, "");
    // Overwrites the packet's first four bytes, low byte first: 9 becomes 09 00 00 00. The header
    // alone is 10 bytes, so 9 is the largest length that is too small.
    for (int i = 0; i < 4; ++i) bad[static_cast<size_t>(i)] = static_cast<char>((GetParam().length >> (8 * i)) & 0xFF);
    const std::string good = frame(800, "good");
    // The packet before the bad one must still reach the queue, and the one behind it must not,
    // although all came in one call.
    const Outcome o =
        feedInTwoParts(60, frame(13060, std::string("\x00\x00", 2)) + good + bad + frame(801, "never"), 0);
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.queued, good);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TcpProtoAdapterFraming,
                         ::testing::Values(BadLength{"Zero", 0}, BadLength{"Five", 5}, BadLength{"Nine", 9}),
                         [](const ::testing::TestParamInfo<BadLength>& p) { return std::string(p.param.name); });

// The last three fields are the settings expected after the call. A field the key must not touch
// holds the value of a new session: 3000, 45000 or 3000.
struct ConfigCase {
    const char* name;
    ConfigKey key;
    uint32_t value;
    uint32_t connectTimeout;
    uint32_t transTimeout;
    uint32_t heartbeat;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class TcpSessionConfig : public ::testing::TestWithParam<ConfigCase> {};

// Checks all three settings each time, so a key that changed a neighbour's value would fail too.
TEST_P(TcpSessionConfig, ValuesBelowTheMinimumAreIgnored) {
    const ConfigCase& c = GetParam();
    TcpSession session(1, std::make_shared<svc::TcpProtoAdapterImpl>(), nullptr, true, 0);
    session.setConfig(c.key, c.value);
    EXPECT_EQ(session.connection().m_connectTimeout, c.connectTimeout);
    EXPECT_EQ(session.connection().m_transTimeout, c.transTimeout);
    EXPECT_EQ(session.connection().m_heartbeatInterval, c.heartbeat);
}

// Each known key is tried one below its minimum and exactly at it, as with 49 and 50. The unknown
// key gets 5000, above all three minimums, so only the key can be the reason it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Keys, TcpSessionConfig,
    ::testing::Values(ConfigCase{"ConnectBelow", ConfigKey::kConnectTimeout, 49, 3000, 45000, 3000},
                      ConfigCase{"ConnectAtMinimum", ConfigKey::kConnectTimeout, 50, 50, 45000, 3000},
                      ConfigCase{"TransBelow", ConfigKey::kTransTimeout, 999, 3000, 45000, 3000},
                      ConfigCase{"TransAtMinimum", ConfigKey::kTransTimeout, 1000, 3000, 1000, 3000},
                      ConfigCase{"HeartbeatBelow", ConfigKey::kHeartbeatInterval, 499, 3000, 45000, 3000},
                      ConfigCase{"HeartbeatAtMinimum", ConfigKey::kHeartbeatInterval, 500, 3000, 45000, 500},
                      ConfigCase{"UnknownKey", static_cast<ConfigKey>(7), 5000, 3000, 45000, 3000}),
    [](const ::testing::TestParamInfo<ConfigCase>& p) { return std::string(p.param.name); });

}  // namespace
