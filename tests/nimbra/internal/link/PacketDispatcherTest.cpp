// The packet dispatcher on its own, on a real SDK thread, with the link's hooks recorded: a
// stream cut at every offset comes out as whole packets in order, and bytes it cannot read
// close the connection once, for the reason that names them, with nothing delivered after.
#include <gtest/gtest.h>

#include "APLinkTestSupport.h"
#include "nimbra/internal/link/PacketDispatcher.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "support/SdkThread.h"

namespace nimbra {
namespace test {
namespace {

using svc::PacketDispatcher;

class PacketDispatcherTest : public ::testing::Test {
protected:
    struct Close {
        std::string what;
        DisconnectReason reason;
    };
    void SetUp() override {
        m_listeners.push_back(&m_listener);
        m_dispatcher = std::make_unique<PacketDispatcher>(
            PacketDispatcher::Hooks{[](uint64_t connId) { return connId == kActive; },
                                    [this](uint32_t uri, const TransCommonV3::Marshallable&) { m_sent.push_back(uri); },
                                    [this](const TransCommonV3::PCS_APPong&) { ++m_pongs; },
                                    [this](const std::string& what, DisconnectReason reason) {
                                        m_closes.push_back({what, reason});
                                        // As the link does when it handles the loss.
                                        m_dispatcher->clearStream();
                                    }},
            m_listeners);
        m_sdk.run([&] { m_dispatcher->open(); });
    }
    void TearDown() override {
        m_sdk.run([&] { m_dispatcher->close(); });
    }
    // Fed as the connection service's thread does; every receive job has run on return.
    void recv(const std::string& bytes, uint64_t connId = kActive) {
        m_dispatcher->onRecv(connId, bytes.data(), static_cast<uint32_t>(bytes.size()));
        m_sdk.run([] {});
    }

    static constexpr uint64_t kActive = 5;
    RecordingListener m_listener;
    std::vector<APLinkListener*> m_listeners;
    std::vector<uint32_t> m_sent;
    std::vector<Close> m_closes;
    int m_pongs = 0;
    std::unique_ptr<PacketDispatcher> m_dispatcher;
    SdkThread m_sdk;  // stopped first: no receive job runs once the dispatcher is gone
};

TEST_F(PacketDispatcherTest, AStreamCutAtEveryOffsetComesOutAsWholePacketsInOrder) {
    const std::string opaque = frame(0x00abcd58, "opaque");
    const std::string stream = uid2Push("first") + opaque +
                               packetOf(TransCommonV3::PCS_APPong::kUri, TransCommonV3::PCS_APPong()) +
                               uid2Push("last");
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        m_listener.recv.clear();
        m_listener.raw.clear();
        m_pongs = 0;
        recv(stream.substr(0, cut));
        recv(stream.substr(cut));
        ASSERT_EQ(m_listener.recv.size(), 3u) << "cut " << cut;
        EXPECT_EQ(m_listener.recv[0].body, "first") << "cut " << cut;
        EXPECT_EQ(m_listener.recv[1].type, "PCS_APPong") << "cut " << cut;
        EXPECT_EQ(m_listener.recv[2].body, "last") << "cut " << cut;
        ASSERT_EQ(m_listener.raw.size(), 1u) << "cut " << cut;
        EXPECT_EQ(m_listener.raw[0].body, opaque) << "cut " << cut;
        EXPECT_EQ(m_pongs, 1) << "cut " << cut;
    }
    EXPECT_TRUE(m_closes.empty());
}

TEST_F(PacketDispatcherTest, BytesOfAnotherConnectionAreNotRead) {
    recv(uid2Push("stale"), kActive + 1);
    EXPECT_TRUE(m_listener.recv.empty());
    // Nor left behind in the stream for the active one.
    recv(uid2Push("fresh"));
    ASSERT_EQ(m_listener.recv.size(), 1u);
    EXPECT_EQ(m_listener.recv[0].body, "fresh");
}

TEST_F(PacketDispatcherTest, UnreadableBytesCloseOnceForTheirReasonAndNothingAfterIsDelivered) {
    struct Case {
        const char* name;
        std::string bad;
        std::string what;
        DisconnectReason reason;
    };
    const Case cases[] = {
        {"length 0", le32(0) + le32(0x1234) + le16(200), "Framing error, packet length: 0",
         DisconnectReason::kFramingError},
        {"length shorter than the header", le32(9) + le32(0x1234) + le16(200), "Framing error, packet length: 9",
         DisconnectReason::kFramingError},
        {"length beyond the longest packet", le32(PacketDispatcher::kMaxPacketLength + 1) + le32(0x1234) + le16(200),
         "Framing error, packet length: " + std::to_string(PacketDispatcher::kMaxPacketLength + 1),
         DisconnectReason::kFramingError},
        // A pong whose versioned body claims more bytes than the packet holds.
        {"a message that does not read", frame(TransCommonV3::PCS_APPong::kUri, le32(0x00000100u) + "ab"),
         "Unmarshal message error: ", DisconnectReason::kUnreadableMessage},
    };
    for (const Case& c : cases) {
        m_listener.recv.clear();
        m_closes.clear();
        recv(uid2Push("before") + c.bad + uid2Push("after"));
        ASSERT_EQ(m_closes.size(), 1u) << c.name;
        EXPECT_EQ(m_closes[0].what.compare(0, c.what.size(), c.what), 0) << c.name << ": " << m_closes[0].what;
        EXPECT_EQ(disconnectReasonText(m_closes[0].reason), std::string(disconnectReasonText(c.reason))) << c.name;
        ASSERT_EQ(m_listener.recv.size(), 1u) << c.name;
        EXPECT_EQ(m_listener.recv[0].body, "before") << c.name;
        // The stream was dropped with the connection: the next bytes start afresh.
        recv(uid2Push("next"));
        ASSERT_EQ(m_listener.recv.size(), 2u) << c.name;
        EXPECT_EQ(m_listener.recv[1].body, "next") << c.name;
    }
}

}  // namespace
}  // namespace test
}  // namespace nimbra
