#pragma once
// The AP link's receive path: takes the active connection's bytes (copied or lent) past the
// receive gate onto the SDK thread, cuts them into packets, unwraps routed envelopes (and
// acknowledges them when asked) and compressed ones, decodes each message by its uri and hands
// it to the listeners. Owns the receive stream, the kept push messages and the gate; not the
// listeners, the connection or the link's state, which it asks of the link through its hooks.
// Lives on the SDK thread, except onRecv, onRecvLoan and endRound, which run on other threads
// and only copy, queue and post.
//
// Received pieces queue here and go to the SDK thread in rounds: the first piece after a round
// began posts the next round's task, which takes every piece queued before it, so a busy SDK
// thread takes many pieces per task. A task the link posts for another event ends the round
// first (endRound), so that no piece overtakes that task, nor it a piece.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/RecvLoan.h"
#include "nimbra/internal/link/APLinkListener.h"
#include "nimbra/internal/link/ConnectionService.h"
#include "nimbra/internal/link/RecvGate.h"
#include "nimbra/internal/proto/MessageTable.h"
#include "nimbra/internal/proto/SlotRing.h"
#include "nimbra/internal/proto/StreamBuffer.h"
#include "sarnic/tcpTrans/TcpProtoAdapter.h"

namespace TransCommonV3 {
class Marshallable;
class PCS_APPong;
}  // namespace TransCommonV3

namespace nimbra {
namespace protocol {
namespace service {
class PAPRouter;
}
}  // namespace protocol

namespace svc {

class PacketDispatcher {
public:
    // The longest packet the transport can hand over, its own limit. Anything longer is a
    // framing error (which the transport finds first).
    static constexpr uint32_t kMaxPacketLength = TcpTransV1::svc::TcpProtoAdapterImpl::kMaxPacketLength;
    // Routed and compressed envelopes inside each other, beyond which a packet is dropped (and a
    // compressed one ends the link, as a block that does not decode).
    static constexpr int kMaxNesting = 8;
    // Received bytes posted to the SDK thread and not yet taken: above this the connection
    // service's thread waits, and with it the transport holds the stream back.
    static constexpr size_t kMaxRecvBytesInFlight = 4u << 20;

    // The message object for a uri; null for a uri the link does not decode.
    using MessageFactory = std::function<std::unique_ptr<TransCommonV3::Marshallable>(uint32_t uri)>;

    // What the dispatcher asks of the link. Called on the SDK thread.
    struct Hooks {
        // Whether the bytes of this connection are read: the link is CONNECTED on it.
        std::function<bool(uint64_t connId)> isActive;
        // Sends on the active connection (the acknowledgement of a routed packet).
        std::function<void(uint32_t uri, const TransCommonV3::Marshallable& message)> send;
        // A pong, before the listeners see it.
        std::function<void(const TransCommonV3::PCS_APPong& pong)> onPong;
        // Closes the active connection after bad input and handles its loss; the stream is
        // cleared through clearStream.
        std::function<void(const std::string& what, DisconnectReason reason)> closeActive;
    };

    // The listeners are the link's, in order; they are walked by index, never changed here.
    PacketDispatcher(Hooks hooks, const std::vector<APLinkListener*>& listeners);
    PacketDispatcher(const PacketDispatcher&) = delete;
    PacketDispatcher& operator=(const PacketDispatcher&) = delete;

    // The link's own message table: the messages it decodes, pushes reading in place.
    static std::unique_ptr<TransCommonV3::Marshallable> makeMessage(uint32_t uri);
    // Replaceable for tests; makeMessage by default. For a uri of the message table it must
    // make that row's class (the push handlers read it as that class, without a type test).
    void setMessageFactory(MessageFactory factory);

    // The link starts: the gate opens under a new generation. SDK thread.
    void open();
    // The link stops: the gate lets every waiter go, so that the connection service's thread
    // can be joined. SDK thread.
    void close();
    // A new active connection: the AP's compressor starts anew, and so does the decoder. SDK thread.
    void restart();
    // Drops what is left of the stream; inside the receive loop, once the packet being
    // dispatched is done with. SDK thread.
    void clearStream();

    // Connection service's thread: wait at the gate, then post the bytes to the SDK thread.
    void onRecv(uint64_t connId, const char* data, uint32_t length);
    // Keeps the loan until its bytes are cut and dispatched on the SDK thread.
    void onRecvLoan(uint64_t connId, TransCommonV3::RecvLoan&& loan);
    // Pieces queued from now on go in a round of their own, posted after whatever the caller
    // posts next. Safe from any thread.
    void endRound();

    // Safe from any thread.
    size_t recvBytesInFlight() const { return m_gate->inFlight(); }
    size_t recvBytesInFlightPeak() const { return m_gate->peak(); }

private:
    // Bytes received in one read, on their way to the SDK thread: a copy, or a loan of them.
    struct RecvPiece {
        std::string text;
        TransCommonV3::RecvLoan loan;  // when set, the bytes are here and text is empty
        uint32_t size = 0;
        uint64_t connId = 0;
        uint64_t generation = 0;  // the gate's, when its bytes were taken
        uint64_t round = 0;       // the round whose task takes it
    };
    enum class Outcome { kGoOn, kStop };

    // Waits at the gate, then queues the piece, posting its round's task when it is the first.
    // Connection service's thread.
    void _postRecv(RecvPiece&& piece);
    // The task of `round`: the pieces of that round and earlier ones, in their order.
    void _runRound(uint64_t round);
    // Forgets the queued pieces (their loans go back) and the posted round.
    void _dropQueued();
    void _handleRecv(uint64_t connId, RecvPiece&& piece);
    Outcome _dispatch(uint32_t uri, const char* body, size_t bodySize, uint32_t headerUri, const char* packet,
                      uint32_t packetLength, int depth, bool inCompressed);
    // The message for a uri: the kept push of that uri, or a new one from the factory.
    std::unique_ptr<TransCommonV3::Marshallable> _takeMessage(uint32_t uri);
    // Keeps a push for the next packet of its uri, cleared (so it holds no view into this
    // packet); any other message goes.
    void _keepMessage(uint32_t uri, std::unique_ptr<TransCommonV3::Marshallable> message);
    void _acknowledge(protocol::service::PAPRouter& router);
    // Listener calls, each inside a catch-all: a listener's failure is its own.
    void _notifyRecv(uint32_t uri, TransCommonV3::Marshallable* message);
    void _notifyRecvRaw(uint32_t uri, const char* packet, uint32_t length);

    const Hooks m_hooks;
    const std::vector<APLinkListener*>& m_listeners;
    MessageFactory m_makeMessage;
    StreamBuffer m_recvStream;
    // One kept push per push uri, read again for every packet of that uri instead of a new one
    // with its props allocated each time. Pushes are never envelopes, so while one is being
    // dispatched no other of its uri is. SDK thread.
    std::array<std::unique_ptr<TransCommonV3::Marshallable>, protocol::MessageTable::kKeptPushSlots> m_keptPushes;
    bool m_inRecvLoop = false;
    bool m_recvClearPending = false;
    // Shared with the posted receive jobs, which give their bytes back after the link is done.
    std::shared_ptr<RecvGate> m_gate;
    std::mutex m_queueLock;
    SlotRing<RecvPiece> m_queued;  // guarded by m_queueLock
    uint64_t m_round = 0;          // the round queued pieces join; guarded by m_queueLock
    bool m_roundPosted = false;    // its task is posted; guarded by m_queueLock
    SlotRing<RecvPiece> m_taken;   // of the running round; SDK thread
};

}  // namespace svc
}  // namespace nimbra
