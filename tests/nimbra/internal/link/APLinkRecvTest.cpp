// The AP link's receive path: cutting the active connection's bytes into packets, decoding them
// by uri, unwrapping routed and compressed envelopes, and closing on bad input.
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "APLinkTestSupport.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/link/Lz4StreamDecoder.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

using protocol::service::PAPRouter;
using protocol::service::PAPRouterAck;
using protocol::service::PAPRouterRsp;
using svc::APLinkImpl;
using svc::Lz4StreamDecoder;

// Builds a framed router envelope. With withExtent false, extentProp stays null, which is a
// different case from a present but empty property map. The inner uri travels in the router's own
// field, so innerBody must be given without a packet header. The uri parameter lets the same body
// go out as a PAPRouterRsp.
std::string routerPacket(uint32_t innerUri, const std::string& innerBody, bool withExtent,
                         std::map<uint32_t, std::string> props = {}, uint32_t uri = PAPRouter::kUri) {
    PAPRouter router;
    router.routeName = "svc";
    router.uri = innerUri;
    router.payload = innerBody;
    if (withExtent) {
        router.headers.extentProp.reset(new protocol::service::CExtentProp());
        router.headers.extentProp->props = std::move(props);
    }
    return packetOf(uri, router);
}

// Strips the 10-byte packet header: a 4-byte length, a 4-byte uri and a 2-byte code, as
// BadFramedLengthsCloseTheLinkOnce writes them by hand. What is left is the form a router's
// payload or a fresh frame() call needs.
std::string bodyOf(const std::string& packet) { return packet.substr(10); }

class APLinkRecvTest : public APLinkFixture {
protected:
    // Each test starts on an established connection whose id is m_active. After a loss, a test
    // that goes on must set m_active to the new attempt's id and report it connected, or its later
    // bytes count as those of an inactive connection.
    void SetUp() override {
        APLinkFixture::SetUp();
        connectOne();
    }
    bool linkLost() const {
        return std::find(m_listener.transitions.begin(), m_listener.transitions.end(), "CONNECTED->CONNECTING") !=
               m_listener.transitions.end();
    }
    // Counts losses since transitions was last cleared, so tests that loop over cases clear the
    // list first. Checking for exactly 1 also catches a link that handles the same loss twice,
    // which linkLost() would not show.
    size_t lostCount() const {
        return static_cast<size_t>(
            std::count(m_listener.transitions.begin(), m_listener.transitions.end(), "CONNECTED->CONNECTING"));
    }
};

TEST_F(APLinkRecvTest, APacketSplitAtAnyOffsetIsDispatchedOnceWhenWhole) {
    // The cuts run from 1 to size - 1, so both parts hold at least one byte. They fall inside the
    // length field, the uri, the code and the body in turn. The same connection serves all cuts,
    // so a byte left over from one round would break the next.
    const std::string packet = uid2Push("hello push");
    size_t expected = 0;
    for (size_t cut = 1; cut < packet.size(); ++cut) {
        recv(packet.substr(0, cut));
        EXPECT_EQ(m_listener.recv.size(), expected) << "dispatched early at cut " << cut;
        recv(packet.substr(cut));
        ++expected;
        ASSERT_EQ(m_listener.recv.size(), expected) << "cut " << cut;
    }
    // Over three receive tasks.
    recv(packet.substr(0, 3));
    // The second piece takes offsets 3 to 11. The first piece ended inside the 4-byte length, and
    // this one completes the 10-byte header plus two bytes of body, so the link knows the length
    // but must still wait for the rest.
    recv(packet.substr(3, 9));
    EXPECT_EQ(m_listener.recv.size(), expected);
    recv(packet.substr(12));
    ASSERT_EQ(m_listener.recv.size(), expected + 1);
    EXPECT_EQ(m_listener.recv.back().body, "hello push");
}

TEST_F(APLinkRecvTest, TwoPacketsInOneTaskArriveInOrder) {
    recv(uid2Push("first") + uid2Push("second") + uid2Push("thi"));
    ASSERT_EQ(m_listener.recv.size(), 3u);
    EXPECT_EQ(m_listener.recv[0].body, "first");
    EXPECT_EQ(m_listener.recv[1].body, "second");
    EXPECT_EQ(m_listener.recv[2].body, "thi");
}

TEST_F(APLinkRecvTest, EveryKnownUriDecodesIntoItsMessage) {
    using namespace protocol::service;
    struct Case {
        uint32_t uri;
        std::string packet;
        const char* type;
    };
    // The bodies are mostly default-built messages, since only the choice of type by uri is tested
    // here. The type name is checked beside the uri because several push types can carry the same
    // kind of content.
    const std::vector<Case> cases = {
        {TransCommonV3::PCS_APLogoutRes::kUri,
         packetOf(TransCommonV3::PCS_APLogoutRes::kUri, TransCommonV3::PCS_APLogoutRes()), "PCS_APLogoutRes"},
        {TransCommonV3::PCS_APLoginRes::kUri,
         packetOf(TransCommonV3::PCS_APLoginRes::kUri, TransCommonV3::PCS_APLoginRes()), "PCS_APLoginRes"},
        {TransCommonV3::PCS_APPong::kUri, packetOf(TransCommonV3::PCS_APPong::kUri, TransCommonV3::PCS_APPong()),
         "PCS_APPong"},
        {TransCommonV3::PCS_APForceOut::kUri,
         packetOf(TransCommonV3::PCS_APForceOut::kUri, TransCommonV3::PCS_APForceOut()), "PCS_APForceOut"},
        {PDlUserGroupMsg::kUri, packetOf(PDlUserGroupMsg::kUri, PDlUserGroupMsg()), "PDlUserGroupMsg"},
        {PDLServiceMsgByUidTL::kUri, uid2Push("tl", PDLServiceMsgByUidTL::kUri), "PDLServiceMsgByUidTL"},
        {PDLServiceMsgByRpc::kUri, uid2Push("rpc", PDLServiceMsgByRpc::kUri), "PDLServiceMsgByRpc"},
        {PDLServiceMsgBySid::kUri, packetOf(PDLServiceMsgBySid::kUri, PDLServiceMsgBySid()), "PDLServiceMsgBySid"},
        {PDLServiceMsgByUid2::kUri, uid2Push("uid2"), "PDLServiceMsgByUid2"},
    };
    for (const Case& c : cases) {
        m_listener.recv.clear();
        recv(c.packet);
        ASSERT_EQ(m_listener.recv.size(), 1u) << c.type;
        EXPECT_EQ(m_listener.recv[0].uri, c.uri) << c.type;
        EXPECT_EQ(m_listener.recv[0].type, c.type);
    }
    // Neither a logout response nor a forced logout costs the connection by itself at this level:
    // each is decoded and handed to the listener like the others.
    EXPECT_FALSE(linkLost());
}

TEST_F(APLinkRecvTest, AnUnknownUriReachesOnRecvRawWhole) {
    const std::string packet = frame(0x00abcd58, "opaque bytes");
    recv(packet);
    ASSERT_EQ(m_listener.raw.size(), 1u);
    EXPECT_EQ(m_listener.raw[0].uri, 0x00abcd58u);
    // The raw callback gets the packet with its 10-byte header, not just the body, so the receiver
    // can still read the length, uri and code.
    EXPECT_EQ(m_listener.raw[0].body, packet);
    EXPECT_TRUE(m_listener.recv.empty());
}

// Runs one router per property set and checks both the acknowledgement and the delivery. The ack
// depends on the value of property 0xFFFFFFF0, not on its presence: "1" brings one, "0" does not.
// Property 0xFFFFFFEE only supplies the context that the ack echoes, and the ack's context is
// empty without it. The inner push is delivered in all five cases.
TEST_F(APLinkRecvTest, RoutersAreAcknowledgedExactlyWhenAsked) {
    struct Case {
        const char* name;
        bool withExtent;
        std::map<uint32_t, std::string> props;
        bool wantAck;
        std::string context;
    };
    const std::vector<Case> cases = {
        {"NoExtentProp", false, {}, false, ""},
        {"AskedWithContext", true, {{0xFFFFFFF0u, "1"}, {0xFFFFFFEEu, "x"}}, true, "x"},
        {"AskedWithoutContext", true, {{0xFFFFFFF0u, "1"}}, true, ""},
        {"NotAsked", true, {{0xFFFFFFF0u, "0"}, {0xFFFFFFEEu, "x"}}, false, ""},
        {"OnlyTraceId", true, {{103, "trace"}}, false, ""},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the counts below concern this router alone, and so that a
        // sentBefore of 1 can stand for its ack.
        m_service.sent.clear();
        m_listener.recv.clear();
        recv(routerPacket(protocol::service::PDLServiceMsgByUid2::kUri, bodyOf(uid2Push("inner")), c.withExtent,
                          c.props));
        const auto acks = m_service.sentWith(PAPRouterAck::kUri);
        ASSERT_EQ(acks.size(), c.wantAck ? 1u : 0u) << c.name;
        ASSERT_EQ(m_listener.recv.size(), 1u) << c.name;
        EXPECT_EQ(m_listener.recv[0].body, "inner") << c.name;
        if (!c.wantAck) continue;
        PAPRouterAck expected;
        expected.context = c.context;
        EXPECT_EQ(acks[0].packet, packetOf(PAPRouterAck::kUri, expected)) << c.name;
        EXPECT_EQ(m_listener.recv[0].sentBefore, 1u) << c.name << ": the ack goes out before the delivery";
    }
}

// Decoding fails only after the router has been opened, yet the listener gets the outer packet
// under the router's uri, not the inner body under 0x00777758. Nothing of the envelope is lost to
// the host.
TEST_F(APLinkRecvTest, ARouterWithAnUnknownInnerUriGivesTheOuterPacketRaw) {
    const std::string packet = routerPacket(0x00777758, "whatever", false);
    recv(packet);
    ASSERT_EQ(m_listener.raw.size(), 1u);
    EXPECT_EQ(m_listener.raw[0].uri, PAPRouter::kUri);
    EXPECT_EQ(m_listener.raw[0].body, packet);
}

TEST_F(APLinkRecvTest, ARouterResponseIsDeliveredAsAnRpcPushWhateverItsInnerUri) {
    // The inner uri names a PDLServiceMsgByUid2, but the outer PAPRouterRsp uri decides the type.
    // The properties ask for an ack as with a plain router, and a response is acknowledged by the
    // same rule.
    recv(routerPacket(protocol::service::PDLServiceMsgByUid2::kUri, bodyOf(uid2Push("answer")), true,
                      {{0xFFFFFFF0u, "1"}, {0xFFFFFFEEu, "ctx"}}, PAPRouterRsp::kUri));
    ASSERT_EQ(m_listener.recv.size(), 1u);
    EXPECT_EQ(m_listener.recv[0].uri, protocol::service::PDLServiceMsgByRpc::kUri);
    EXPECT_EQ(m_listener.recv[0].type, "PDLServiceMsgByRpc");
    EXPECT_EQ(m_listener.recv[0].body, "answer");
    EXPECT_EQ(m_service.sentWith(PAPRouterAck::kUri).size(), 1u);
}

// Fault: routed envelopes nested without limit overflowed the SDK thread's stack.
TEST_F(APLinkRecvTest, NestedEnvelopesUnwrapToABoundedDepth) {
    // Wraps a push in depth routers. The first pass puts the push's uri in the envelope and later
    // passes put the router's uri there, so nested(3) is a router in a router in a router around
    // "deep". Only the outermost one gets a packet header, from frame().
    auto nested = [](int depth) {
        std::string body = bodyOf(uid2Push("deep"));
        uint32_t uri = protocol::service::PDLServiceMsgByUid2::kUri;
        for (int i = 0; i < depth; ++i) {
            body = bodyOf(routerPacket(uri, body, false));
            uri = PAPRouter::kUri;
        }
        return frame(uri, body);
    };
    recv(nested(3));
    ASSERT_EQ(m_listener.recv.size(), 1u);
    // At 200 levels the packet is given up as a whole, so the count stays at 1. The framing around
    // it was sound, so the link stays up and the next packet, "after", is still found at its right
    // place.
    recv(nested(200));
    EXPECT_EQ(m_listener.recv.size(), 1u);
    EXPECT_TRUE(m_log.contains("envelopes nested too deep"));
    EXPECT_FALSE(linkLost());
    recv(uid2Push("after"));
    EXPECT_EQ(m_listener.recv.size(), 2u);
}

TEST_F(APLinkRecvTest, BadFramedLengthsCloseTheLinkOnce) {
    // The length counts the 10-byte header, so 0, 4 and 9 are too short to be a packet, with 9
    // just below the limit. The last value is one above the largest length allowed.
    const std::vector<uint32_t> lengths = {0, 4, 9, APLinkImpl::kMaxPacketLength + 1};
    for (uint32_t length : lengths) {
        m_listener.transitions.clear();
        m_service.closed.clear();
        const uint64_t was = m_active;
        const size_t before = m_service.ids.size();
        // A bad length leaves no way to find where the next packet starts. The well-formed push at
        // the end must therefore never be delivered, even though its bytes are already there.
        recv(le32(length) + le32(0x1234) + le16(200) + "tail bytes" + uid2Push("never"));
        EXPECT_EQ(m_service.closed, std::vector<uint64_t>{was}) << "length " << length;
        EXPECT_EQ(lostCount(), 1u) << "length " << length;
        EXPECT_TRUE(m_listener.recv.empty()) << "length " << length;
        // The next round's attempt becomes active for the next case.
        m_active = nextAttempt(before);
        m_link->onConnected(m_active);
        settle();
        ASSERT_EQ(linkState(), LinkState::kConnected);
    }
    // The shortest packet is a header alone.
    recv(frame(0x00aaaa58, ""));
    EXPECT_EQ(m_listener.raw.size(), 1u);
}

TEST_F(APLinkRecvTest, AMessageThatFailsToReadClosesTheLinkAndSkipsTheRestOfTheTask) {
    // A pong whose versioned body claims more bytes than the packet holds.
    const std::string bad = frame(TransCommonV3::PCS_APPong::kUri, le32(0x00000100u) + "ab");
    // The bad pong claims 0x100 = 256 bytes while only the two bytes "ab" follow. Packets are
    // dispatched one by one as they are cut, so "before" has reached the listener by the time
    // reading fails, and "after" is dropped with the connection.
    recv(uid2Push("before") + bad + uid2Push("after"));
    ASSERT_EQ(m_listener.recv.size(), 1u);
    EXPECT_EQ(m_listener.recv[0].body, "before");
    EXPECT_EQ(lostCount(), 1u);
    // m_active still holds the old connection's id, because the test has not moved on to the new
    // attempt. This checks that the failing connection is the one closed.
    EXPECT_EQ(m_service.closed.back(), m_active);
    EXPECT_TRUE(m_log.contains("Unmarshal message error: "));
}

// A message type whose reading fails the way a huge field's copy can: with std::bad_alloc.
class ThrowingRead : public TransCommonV3::Marshallable {
public:
    void marshal(TransCommonV3::Pack&) const override {}
    // std::bad_alloc derives from std::exception but is not an error type of the unpacking code,
    // so a handler for that type alone would let it leave the receive task.
    void unmarshal(const TransCommonV3::Unpack&) override { throw std::bad_alloc(); }
};

// Fault: exceptions other than the reader's escaped the receive task.
TEST_F(APLinkFixture, AnAllocationFailureWhileReadingIsAReadError) {
    // This test uses the base fixture so that the factory is in place before the connection is
    // made. Other uris go on to the normal factory, so "after" would decode and be delivered if
    // the link read past the failure.
    m_link->setMessageFactory([](uint32_t uri) -> std::unique_ptr<TransCommonV3::Marshallable> {
        if (uri == 0x00999958) return std::make_unique<ThrowingRead>();
        return svc::PacketDispatcher::makeMessage(uri);
    });
    connectOne();
    recv(frame(0x00999958, "x") + uid2Push("after"));
    EXPECT_TRUE(m_listener.recv.empty());
    EXPECT_TRUE(m_log.contains("Unmarshal message error: std::bad_alloc"));
    EXPECT_EQ(m_service.closed.back(), m_active);
    EXPECT_EQ(linkState(), LinkState::kConnecting);
}

TEST_F(APLinkRecvTest, BytesOfAConnectionThatIsNotActiveAreDropped) {
    const std::string packet = uid2Push("stale");
    // An id other than m_active stands for a connection the link does not use. The bytes must be
    // dropped before they are cut into packets, or they would mix with the active connection's
    // stream.
    m_link->onRecv(m_active + 100, packet.data(), static_cast<uint32_t>(packet.size()));
    settle();
    EXPECT_TRUE(m_listener.recv.empty());
    const auto lines = m_log.matching("connId is not active linkage!");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::kError);
}

// Fault: a final packet just before the close must be delivered before the loss is handled.
TEST_F(APLinkRecvTest, AFinalPacketBeforeTheCloseIsDeliveredFirst) {
    std::vector<std::string> order;
    m_listener.onEachRecv = [&] { order.push_back("recv:" + m_listener.recv.back().type); };
    const std::string last = packetOf(TransCommonV3::PCS_APForceOut::kUri, TransCommonV3::PCS_APForceOut());
    // Both events are queued before settle(), so the link meets them back to back. Bytes for a
    // connection that is no longer active are dropped, so the delivery checked below could not
    // happen if the loss were handled first.
    m_link->onRecv(m_active, last.data(), static_cast<uint32_t>(last.size()));
    m_link->onDisconnected(m_active, DisconnectReason::kPeerClosed);
    settle();
    ASSERT_EQ(order, std::vector<std::string>{"recv:PCS_APForceOut"});
    EXPECT_EQ(m_listener.transitions.back(), "CONNECTED->CONNECTING");
}

// Fault: bytes queued while the SDK thread was busy were all read in one task, ahead of an event
// the link had posted between them.
TEST_F(APLinkRecvTest, BytesQueuedAfterAnEventAreReadAfterIt) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Keeps the SDK thread occupied so that the three events below are all queued before any is
    // handled. The shared_future makes the lambda copyable, and the 5 s limit ends the wait even
    // if the release never comes.
    m_dispatcher.async(Action{"busy", [released] { released.wait_for(5s); }});
    const std::string before = uid2Push("before the close");
    const std::string after = uid2Push("after the close");
    m_link->onRecv(m_active, before.data(), static_cast<uint32_t>(before.size()));
    m_link->onDisconnected(m_active, DisconnectReason::kPeerClosed);
    m_link->onRecv(m_active, after.data(), static_cast<uint32_t>(after.size()));
    release.set_value();
    settle();
    ASSERT_EQ(m_listener.recv.size(), 1u);
    EXPECT_EQ(m_listener.recv[0].body, "before the close");
    // The one log line accounts for the second chunk: it was read after the disconnect, when its
    // connection was no longer active. Joined to the first chunk, it would have been delivered and
    // left no line.
    EXPECT_EQ(m_log.matching("connId is not active linkage!").size(), 1u);
}

// Fault: bytes copied into tasks had no bound while the SDK thread was busy.
TEST_F(APLinkRecvTest, ASlowListenerHoldsTheStreamBackWithoutLosingBytes) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Blocks inside the listener's callback, which stops the receive path from working off its
    // queue. Once release is true, later calls pass straight through. The time limit keeps a
    // failing test from hanging.
    m_listener.onEachRecv = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, scaled(10s), [&] { return release; });
    };
    const std::string packet = uid2Push(std::string(32 * 1024 - 40, 'p'));
    // Enough packets of about 32 KiB for roughly three times the bound, so a reader that is not
    // held back would go far beyond it before running out of data.
    const size_t chunks = 3 * APLinkImpl::kMaxRecvBytesInFlight / packet.size();
    // Written by the service thread and read by the test thread while both run, so it must be
    // atomic.
    std::atomic<size_t> fed{0};
    std::thread service([&] {
        for (size_t i = 0; i < chunks; ++i) {
            m_link->onRecv(m_active, packet.data(), static_cast<uint32_t>(packet.size()));
            ++fed;
        }
    });
    // The reader stops well short of all chunks while the listener is stuck.
    EXPECT_TRUE(waitUntil([&] { return m_link->recvBytesInFlight() >= APLinkImpl::kMaxRecvBytesInFlight; }));
    std::this_thread::sleep_for(50ms);  // room for an unbounded reader to run on (not an ordering sleep)
    EXPECT_LT(fed.load(), chunks);
    // The peak may pass the bound by up to one chunk: a chunk that arrives just under the bound is
    // still taken whole, and the next one waits.
    EXPECT_LE(m_link->recvBytesInFlightPeak(), APLinkImpl::kMaxRecvBytesInFlight + packet.size());
    {
        // The flag is set under the mutex the waiter uses, so the change cannot fall between its
        // check of the flag and its going to sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    // The join comes before settle(), since until the service thread ends it may still be adding
    // receive tasks and the final counts would be early.
    service.join();
    settle();
    // The callback refers to this function's mutex, condition variable and flag, and the listener
    // belongs to the fixture and outlives them, so it is detached before they go.
    m_listener.onEachRecv = nullptr;
    EXPECT_EQ(m_listener.recv.size(), chunks);
    EXPECT_EQ(m_link->recvBytesInFlight(), 0u);
}

// ---- lent bytes ----------------------------------------------------------------------------

// Counts loans given back, and frees each loan's bytes with it (only the loan holds them), so
// that a loan given back while its bytes are still read shows up under the sanitizer.
class LoanCounter : public TransCommonV3::LoanReturn {
public:
    // Records only the sequence number, which lend() gives out from 1 upwards, so a test can tell
    // which loan came back as well as how many. The lock allows for a return from another thread.
    void giveBack(uint32_t, uint64_t, uint64_t seq) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_back.push_back(seq);
    }
    std::vector<uint64_t> back() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_back;
    }
    TransCommonV3::RecvLoan lend(const std::string& bytes) {
        std::shared_ptr<char[]> storage(new char[bytes.size() + 1]);
        std::memcpy(storage.get(), bytes.data(), bytes.size());
        // The pointer is taken before storage is moved into the loan. Read in the same argument
        // list as the move, it could come from an already emptied shared_ptr, since arguments have
        // no fixed order of evaluation.
        const char* data = storage.get();
        // The loan keeps a plain pointer to this counter, so the counter must live until its loans
        // are back.
        return TransCommonV3::RecvLoan(std::move(storage), data, bytes.size(), this, 1, 1, ++m_seq);
    }

private:
    std::mutex m_mutex;
    std::vector<uint64_t> m_back;
    uint64_t m_seq = 0;
};

TEST_F(APLinkRecvTest, LentBytesSplitAtAnyOffsetAreDispatchedOnceAndEveryLoanComesBack) {
    const std::string stream = uid2Push("one") + uid2Push("two");
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        LoanCounter loans;
        m_listener.recv.clear();
        m_link->onRecvLoan(m_active, loans.lend(stream.substr(0, cut)));
        settle();
        const size_t early = m_listener.recv.size();
        // Both bodies are three characters long, so the packets are equal in size and half the
        // stream is exactly the end of the first. With packets of n bytes, a cut at n - 1 delivers
        // nothing and a cut at n delivers "one".
        EXPECT_EQ(early, cut >= stream.size() / 2 ? 1u : 0u) << "cut " << cut;
        if (early == 0) {
            EXPECT_TRUE(loans.back().empty()) << "a loan given back before its packet was whole, cut " << cut;
        }
        m_link->onRecvLoan(m_active, loans.lend(stream.substr(cut)));
        settle();
        ASSERT_EQ(m_listener.recv.size(), 2u) << "cut " << cut;
        EXPECT_EQ(m_listener.recv[0].body, "one") << "cut " << cut;
        EXPECT_EQ(m_listener.recv[1].body, "two") << "cut " << cut;
        EXPECT_EQ(loans.back().size(), 2u) << "cut " << cut;
    }
}

// The bytes of an unfinished packet are lent until the connection goes: its loss, or bytes for
// a connection that is not the active one, must give the loans back.
TEST_F(APLinkRecvTest, LoansOfALostOrInactiveConnectionComeBack) {
    LoanCounter loans;
    const std::string packet = uid2Push("never whole");
    m_link->onRecvLoan(m_active + 100, loans.lend(packet));
    // Seven bytes are less than a header, so the link must keep this second loan while it waits
    // for more. The check for {1} shows that only the inactive connection's loan has come back so
    // far.
    m_link->onRecvLoan(m_active, loans.lend(packet.substr(0, 7)));
    settle();
    EXPECT_EQ(loans.back(), std::vector<uint64_t>{1}) << "the inactive connection's loan";
    m_link->onDisconnected(m_active, DisconnectReason::kPeerClosed);
    settle();
    EXPECT_EQ(loans.back().size(), 2u) << "the unfinished packet's loan after the loss";
    EXPECT_TRUE(m_listener.recv.empty());
}

// ---- compressed pushes ---------------------------------------------------------------------

TEST_F(APLinkRecvTest, ACompressedPacketBeforeAnyCompressModeLoginIsDropped) {
    // The decoder is process-wide: ctest runs every test in a process of its own.
    if (Lz4StreamDecoder::shared().initialised()) GTEST_SKIP() << "decoder created by an earlier test of this process";
    Lz4PushCompressor compressor;
    // With no decoder created, a compressed packet is dropped alone: the plain push behind it in
    // the same task still arrives and the link stays up. Once a decoder exists, a failing block
    // closes the link instead.
    recv(lz4Packet(compressor.block(uid2Push("compressed"))) + uid2Push("plain"));
    ASSERT_EQ(m_listener.recv.size(), 1u);
    EXPECT_EQ(m_listener.recv[0].body, "plain");
    EXPECT_TRUE(m_log.contains("Lz4Decode Fail"));
    EXPECT_FALSE(linkLost());
}

TEST_F(APLinkRecvTest, CompressedPushesDecodeAcrossTheRingWrap) {
    onSdk([] { Lz4StreamDecoder::shared().create(); });
    Lz4PushCompressor compressor;
    std::vector<std::string> bodies;
    size_t total = 0;
    bool wrapped = false;
    size_t lastPosition = 0;
    // Runs until the inner packets pass 1,348,576 bytes in total. Body lengths vary so that blocks
    // end at uneven places: the run of letters is 500 long for i = 0, 1477 for i = 1 and, after
    // the modulo, 1132 for i = 16.
    for (int i = 0; total < (1u << 20) + 300000; ++i) {
        // Repetitive, but each differs, so blocks refer back into earlier ones.
        std::string body = "push-" + std::to_string(i) + ":" +
                           std::string(static_cast<size_t>(500 + (i * 977) % 15000), static_cast<char>('a' + i % 26));
        bodies.push_back(body);
        const std::string inner = uid2Push(body);
        total += inner.size();
        std::string packet = lz4Packet(compressor.block(inner));
        // Sometimes two in one task, sometimes split.
        if (i % 3 == 0) {
            recv(packet.substr(0, packet.size() / 2));
            recv(packet.substr(packet.size() / 2));
        } else {
            recv(packet);
        }
        size_t position = 0;
        // Read on the SDK thread, where the decoder does its work, so the value is not taken in
        // the middle of a block. A position lower than the last one means that writing began again
        // at the start of the ring.
        onSdk([&] { position = Lz4StreamDecoder::shared().position(); });
        if (position < lastPosition) wrapped = true;
        lastPosition = position;
    }
    EXPECT_TRUE(wrapped);
    ASSERT_EQ(m_listener.recv.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) ASSERT_EQ(m_listener.recv[i].body, bodies[i]) << "push " << i;
    EXPECT_FALSE(linkLost());
}

// Fault: a block that failed left the shared decoder out of step, and later blocks decoded to
// garbage that reached the host.
TEST_F(APLinkRecvTest, ABlockThatFailsClosesTheLinkAndTheNextConnectionDecodesAfresh) {
    onSdk([] { Lz4StreamDecoder::shared().create(); });
    Lz4PushCompressor first;
    recv(lz4Packet(first.block(uid2Push("one"))));
    ASSERT_EQ(m_listener.recv.size(), 1u);
    std::string broken = first.block(uid2Push(std::string(3000, 'z')));
    // Damages a byte in the middle and then cuts off the last five, so the block is both altered
    // and incomplete.
    broken[broken.size() / 2] = static_cast<char>(0xff);
    broken.resize(broken.size() - 5);
    // The block after the broken one is itself intact, but it may refer back to data the decoder
    // never produced. It must be skipped, and the count stays at 1.
    recv(lz4Packet(broken) + lz4Packet(first.block(uid2Push("after the bad one"))));
    EXPECT_EQ(m_listener.recv.size(), 1u);
    EXPECT_EQ(lostCount(), 1u);
    // The next active connection brings a new compressed stream.
    m_active = m_service.ids.back();
    m_link->onConnected(m_active);
    settle();
    // A new compressor starts with no history, as the AP does on a new connection, so the decoder
    // must also forget what the first stream left in it.
    Lz4PushCompressor second;
    recv(lz4Packet(second.block(uid2Push("fresh stream"))));
    ASSERT_EQ(m_listener.recv.size(), 2u);
    EXPECT_EQ(m_listener.recv[1].body, "fresh stream");
}

TEST_F(APLinkRecvTest, ABlockDecodingToLessThanAHeaderIsAFailure) {
    onSdk([] { Lz4StreamDecoder::shared().create(); });
    Lz4PushCompressor compressor;
    // The block decompresses without error to 4 bytes, fewer than the 10 of a packet header, so
    // there is no uri to dispatch by and not even the raw callback is used.
    recv(lz4Packet(compressor.block("tiny")));
    EXPECT_TRUE(m_listener.recv.empty());
    EXPECT_TRUE(m_listener.raw.empty());
    EXPECT_TRUE(m_log.contains("Lz4Decode Fail"));
}

// Fault: a block inside a block, or one left undecoded at the nesting bound, put the one stream
// decoder out of step with the AP's compressor, and the next block decoded to garbage while the
// link stayed up.
TEST_F(APLinkRecvTest, ACompressedPacketTheDecoderCannotKeepInStepWithClosesTheLink) {
    onSdk([] { Lz4StreamDecoder::shared().create(); });
    struct Case {
        const char* name;
        std::function<std::string(Lz4PushCompressor&)> packet;
    };
    const std::vector<Case> cases = {
        {"compressed inside compressed",
         [](Lz4PushCompressor& c) {
             // The compressor produces the inner block first and the outer one second, but a
             // decoder meets the outer one first. The order of the shared history differs on the
             // two sides, so neither block can be relied on to decode.
             const std::string innerBlock = c.block(uid2Push("twice compressed"));
             return lz4Packet(c.block(lz4Packet(innerBlock)));
         }},
        {"compressed at the nesting bound",
         [](Lz4PushCompressor& c) {
             std::string packet = lz4Packet(c.block(uid2Push("too deep")));
             uint32_t uri = protocol::service::PBroLz4Msg::kUri;
             // The loop bound is inclusive, which gives kMaxNesting + 1 routers around the
             // compressed packet and puts it out of reach of unwrapping. The first router names
             // PBroLz4Msg as its content, the others name a router.
             for (int i = 0; i <= svc::PacketDispatcher::kMaxNesting; ++i) {
                 packet = routerPacket(uri, bodyOf(packet), false);
                 uri = PAPRouter::kUri;
             }
             return packet;
         }},
    };
    for (const Case& c : cases) {
        m_listener.transitions.clear();
        m_listener.recv.clear();
        m_service.closed.clear();
        const uint64_t was = m_active;
        const size_t before = m_service.ids.size();
        Lz4PushCompressor compressor;
        // The block behind the bad packet comes from the same compressor, so it depends on history
        // the decoder has missed. Plain envelopes nested too deep only lose their packet; here the
        // link must close so that this block is never decoded.
        recv(c.packet(compressor) + lz4Packet(compressor.block(uid2Push("after it"))));
        EXPECT_EQ(m_service.closed, std::vector<uint64_t>{was}) << c.name;
        EXPECT_EQ(lostCount(), 1u) << c.name;
        EXPECT_TRUE(m_listener.recv.empty()) << c.name;
        EXPECT_TRUE(m_listener.raw.empty()) << c.name;
        // Reconnecting gives the next case a fresh compressed stream to match its new compressor.
        // The count in before, taken ahead of the loss, picks out the attempt that the loss
        // started.
        m_active = nextAttempt(before);
        m_link->onConnected(m_active);
        settle();
        ASSERT_EQ(linkState(), LinkState::kConnected);
    }
    // Routed envelopes inside a block still unwrap.
    Lz4PushCompressor compressor;
    // Only one layer is compressed here, so the decoder sees blocks in the order they were made.
    // The router inside it is unwrapped as if it had come straight off the connection.
    recv(lz4Packet(compressor.block(
        routerPacket(protocol::service::PDLServiceMsgByUid2::kUri, bodyOf(uid2Push("routed inside")), false))));
    ASSERT_EQ(m_listener.recv.size(), 1u);
    EXPECT_EQ(m_listener.recv[0].body, "routed inside");
}

}  // namespace
}  // namespace test
}  // namespace nimbra
