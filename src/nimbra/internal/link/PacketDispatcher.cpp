#include "nimbra/internal/link/PacketDispatcher.h"

#include <algorithm>
#include <exception>

#include "common/MarshalError.h"
#include "common/Request.h"
#include "common/Unpack.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/link/Lz4StreamDecoder.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/MessageTable.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"

namespace nimbra {
namespace svc {

using protocol::service::PAPRouter;
using protocol::service::PAPRouterAck;
using protocol::service::PAPRouterRsp;
using protocol::service::PBroLz4Msg;
using TransCommonV3::Marshallable;

namespace {

constexpr const char* kTag = "SVC-APLink";
constexpr const char* kAckWanted = "1";
constexpr int32_t kAckRequestedKey = -16;
constexpr int32_t kAckContextKey = -18;

}  // namespace

std::unique_ptr<Marshallable> PacketDispatcher::makeMessage(uint32_t uri) {
    return protocol::MessageTable::makeMessage(uri);
}

PacketDispatcher::PacketDispatcher(Hooks hooks, const std::vector<APLinkListener*>& listeners)
    : m_hooks(std::move(hooks)),
      m_listeners(listeners),
      m_makeMessage(&PacketDispatcher::makeMessage),
      m_gate(std::make_shared<RecvGate>(kMaxRecvBytesInFlight, [] {
          Dispatcher* d = Dispatcher::current();
          return d != nullptr && d->isRunning();
      })) {}

void PacketDispatcher::setMessageFactory(MessageFactory factory) { m_makeMessage = std::move(factory); }

void PacketDispatcher::open() {
    m_gate->open();
    _dropQueued();
}

void PacketDispatcher::close() {
    m_gate->close();
    _dropQueued();
}

void PacketDispatcher::_dropQueued() {
    // A round's task may have been posted to a dispatcher that was not running, and dropped:
    // the next piece must post anew. Stale tasks find no piece of theirs.
    SlotRing<RecvPiece> dropped;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        dropped.swap(m_queued);
        m_roundPosted = false;
        ++m_round;
    }
}

void PacketDispatcher::restart() {
    Lz4StreamDecoder::shared().restart();
    m_recvStream.clear();
}

void PacketDispatcher::clearStream() {
    // Inside the receive loop the packet being dispatched still points into the stream.
    if (m_inRecvLoop) {
        m_recvClearPending = true;
        return;
    }
    m_recvStream.clear();
}

// ---- onto the SDK thread ----------------------------------------------------------------------

void PacketDispatcher::onRecv(uint64_t connId, const char* data, uint32_t length) {
    if (length == 0) return;
    // One copy: the bytes move from the task into the receive stream as they are.
    RecvPiece piece;
    piece.text.assign(data, length);
    piece.size = length;
    piece.connId = connId;
    _postRecv(std::move(piece));
}

void PacketDispatcher::onRecvLoan(uint64_t connId, TransCommonV3::RecvLoan&& loan) {
    if (loan.empty()) return;
    // No copy at all: the transport's bytes become a chunk of the receive stream where they lie.
    RecvPiece piece;
    piece.size = static_cast<uint32_t>(loan.size());
    piece.loan = std::move(loan);
    piece.connId = connId;
    _postRecv(std::move(piece));
}

void PacketDispatcher::endRound() {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (!m_roundPosted) return;
    m_roundPosted = false;
    ++m_round;
}

void PacketDispatcher::_postRecv(RecvPiece&& piece) {
    // Waiting here holds the stream back in the transport, which stops reading the socket.
    piece.generation = m_gate->take(piece.size);
    bool post = false;
    uint64_t round = 0;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        piece.round = m_round;
        m_queued.push_back(std::move(piece));
        if (!m_roundPosted) {
            m_roundPosted = true;
            post = true;
            round = m_round;
        }
    }
    if (post) Dispatcher::async("APLink::onRecv", [this, round] { _runRound(round); });
}

void PacketDispatcher::_runRound(uint64_t round) {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // Pieces queued from now on are the next round's, whose task goes behind whatever this
        // round let in ahead of it.
        if (m_roundPosted && m_round == round) {
            m_roundPosted = false;
            ++m_round;
        }
        while (!m_queued.empty() && m_queued.front().round <= round) {
            m_taken.push_back(std::move(m_queued.front()));
            m_queued.pop_front();
        }
    }
    // The loans read out are given back together, a few at a time and at the round's end.
    struct GiveBackHeld {
        StreamBuffer& stream;
        ~GiveBackHeld() { stream.giveBackHeld(); }
    } giveBackHeld{m_recvStream};
    m_recvStream.holdLoans();
    while (!m_taken.empty()) {
        RecvPiece piece = std::move(m_taken.front());
        m_taken.pop_front();
        const uint32_t size = piece.size;
        const uint64_t generation = piece.generation;
        _handleRecv(piece.connId, std::move(piece));
        m_gate->giveBack(generation, size);
    }
}

// ---- cutting ----------------------------------------------------------------------------------

void PacketDispatcher::_handleRecv(uint64_t connId, RecvPiece&& piece) {
    NIMBRA_CHECK_SDK_THREAD();
    if (!m_hooks.isActive(connId)) {
        log::Record(kTag, "onRecv").msg("connId is not active linkage!").kv("connId", connId).error();
        return;
    }
    if (!piece.loan.empty())
        m_recvStream.append(std::move(piece.loan));
    else
        m_recvStream.append(std::move(piece.text));
    m_inRecvLoop = true;
    m_recvClearPending = false;
    std::string copied;
    try {
        uint32_t length = 0;
        while (!m_recvClearPending && m_recvStream.peekLength(&length)) {
            if (length < TransCommonV3::Header::kSize || length > kMaxPacketLength) {
                m_hooks.closeActive("Framing error, packet length: " + std::to_string(length),
                                    DisconnectReason::kFramingError);
                break;
            }
            if (m_recvStream.total() < length) break;
            // A packet inside one received piece is read where it lies.
            const char* packet = m_recvStream.front(length);
            const bool inPlace = packet != nullptr;
            if (!inPlace) {
                copied.resize(length);
                m_recvStream.read(&copied[0], length, false);
                packet = copied.data();
            }
            // The header (u32 length, u32 uri, u16 resCode) is all there: the length is checked.
            const uint32_t uri = StreamBuffer::le32(packet + 4);
            const Outcome outcome = _dispatch(uri, packet + TransCommonV3::Header::kSize,
                                              length - TransCommonV3::Header::kSize, uri, packet, length, 0, false);
            if (m_recvClearPending) break;
            if (inPlace) m_recvStream.drop(length);
            if (outcome == Outcome::kStop) break;
        }
    } catch (const std::exception& e) {
        if (!m_recvClearPending)
            m_hooks.closeActive(std::string("Unmarshal message error: ") + e.what(),
                                DisconnectReason::kUnreadableMessage);
    } catch (...) {
        if (!m_recvClearPending)
            m_hooks.closeActive("Unmarshal message error: unknown", DisconnectReason::kUnreadableMessage);
    }
    m_inRecvLoop = false;
    if (m_recvClearPending) {
        m_recvClearPending = false;
        m_recvStream.clear();
    }
}

// ---- dispatching ------------------------------------------------------------------------------

std::unique_ptr<Marshallable> PacketDispatcher::_takeMessage(uint32_t uri) {
    const int slot = protocol::MessageTable::keptPushSlot(uri);
    if (slot >= 0 && m_keptPushes[static_cast<size_t>(slot)]) return std::move(m_keptPushes[static_cast<size_t>(slot)]);
    return m_makeMessage(uri);
}

void PacketDispatcher::_keepMessage(uint32_t uri, std::unique_ptr<Marshallable> message) {
    const int slot = protocol::MessageTable::keptPushSlot(uri);
    if (slot < 0 || !message) return;
    // The factory makes a kept push of its row's class, as the facade's handlers rely on too.
    if (!protocol::MessageTable::clearForReading(uri, *message)) return;
    m_keptPushes[static_cast<size_t>(slot)] = std::move(message);
}

PacketDispatcher::Outcome PacketDispatcher::_dispatch(uint32_t uri, const char* body, size_t bodySize,
                                                      uint32_t headerUri, const char* packet, uint32_t packetLength,
                                                      int depth, bool inCompressed) {
    if (depth > kMaxNesting) {
        log::Record(kTag, "_dispatch").msg("envelopes nested too deep, dropped, uri:").msg(headerUri).error();
        // A compressed block left undecoded is one block of the AP's stream the decoder never
        // saw: every later block would decode against the wrong history.
        if (uri == PBroLz4Msg::kUri) {
            m_hooks.closeActive("Lz4 block nested too deep", DisconnectReason::kUnreadableMessage);
            return Outcome::kStop;
        }
        return Outcome::kGoOn;
    }
    // The AP compresses each packet once, as one block of the connection's stream; a block
    // inside a decoded block cannot be in step with it, and neither can anything after it.
    if (inCompressed && uri == PBroLz4Msg::kUri) {
        m_hooks.closeActive("Lz4 block inside a compressed packet", DisconnectReason::kUnreadableMessage);
        return Outcome::kStop;
    }
    std::unique_ptr<Marshallable> message = _takeMessage(uri);
    if (!message) {
        _notifyRecvRaw(headerUri, packet, packetLength);
        return Outcome::kGoOn;
    }
    struct KeepOnReturn {
        PacketDispatcher* dispatcher;
        uint32_t uri;
        std::unique_ptr<Marshallable>& message;
        ~KeepOnReturn() { dispatcher->_keepMessage(uri, std::move(message)); }
    } keep{this, uri, message};
    std::string error;
    TransCommonV3::Unpack unpack(body, bodySize);
    try {
        message->unmarshal(unpack);
        if (unpack.failed()) error = "errCode:" + std::to_string(unpack.error());
    } catch (const TransCommonV3::MarshalError& e) {
        error = e.what();
    } catch (const std::exception& e) {
        // Not the reader's own text (an allocation failure, say): the packet is no less unread.
        error = e.what();
    } catch (...) {
        error = "unknown";
    }
    if (!error.empty()) {
        m_hooks.closeActive("Unmarshal message error: " + error, DisconnectReason::kUnreadableMessage);
        return Outcome::kStop;
    }
    switch (uri) {
        case TransCommonV3::PCS_APPong::kUri:
            m_hooks.onPong(static_cast<const TransCommonV3::PCS_APPong&>(*message));
            _notifyRecv(uri, message.get());
            return Outcome::kGoOn;
        case PAPRouter::kUri:
        case PAPRouterRsp::kUri: {
            auto& router = static_cast<PAPRouter&>(*message);
            if (uri == PAPRouter::kUri && router.headers.extentProp &&
                router.headers.extentProp->props[static_cast<uint32_t>(kAckRequestedKey)] != kAckWanted &&
                log::wanted(log::kDebug)) {
                log::Record(kTag, "_dispatch")
                    .msg("PAPRouter traceId: ")
                    .msg(router.headers.extentProp->props[protocol::service::CExtentProp::kTraceId])
                    .msg(", uri: ")
                    .msg(router.uri >> 8)
                    .debug();
            }
            _acknowledge(router);
            const uint32_t innerUri =
                uri == PAPRouterRsp::kUri ? protocol::service::PDLServiceMsgByRpc::kUri : router.uri;
            const char* payload = router.payloadData();
            const size_t payloadSize = router.payloadSize();
            return _dispatch(innerUri, payload, payloadSize, headerUri, packet, packetLength, depth + 1, inCompressed);
        }
        case PBroLz4Msg::kUri: {
            const auto& lz4 = static_cast<const PBroLz4Msg&>(*message);
            Lz4StreamDecoder& decoder = Lz4StreamDecoder::shared();
            const char* out = nullptr;
            size_t outSize = 0;
            if (!decoder.decode(lz4.data.data, lz4.data.size, &out, &outSize)) {
                log::Record(kTag, "_dispatch").msg("Lz4Decode Fail").error();
                // A block that did not decode leaves the stream decoder out of step: every later
                // block would decode to garbage, so the connection cannot go on.
                if (decoder.initialised()) {
                    m_hooks.closeActive("Lz4Decode Fail", DisconnectReason::kUnreadableMessage);
                    return Outcome::kStop;
                }
                return Outcome::kGoOn;
            }
            TransCommonV3::Unpack header(out, outSize);
            header.pop_uint32();
            const uint32_t innerUri = header.pop_uint32();
            header.pop_uint16();
            // Nothing inside decodes into the ring again (a block inside a block ends the link
            // before it is decoded), so the envelopes inside read the ring where it lies.
            const char* inner = out + TransCommonV3::Header::kSize;
            const size_t innerSize = outSize - TransCommonV3::Header::kSize;
            return _dispatch(innerUri, inner, innerSize, headerUri, packet, packetLength, depth + 1, true);
        }
        default: _notifyRecv(uri, message.get()); return Outcome::kGoOn;
    }
}

void PacketDispatcher::_acknowledge(PAPRouter& router) {
    if (!router.headers.extentProp) return;
    auto& props = router.headers.extentProp->props;
    if (props[static_cast<uint32_t>(kAckRequestedKey)] != kAckWanted) return;
    PAPRouterAck ack;
    ack.context = props[static_cast<uint32_t>(kAckContextKey)];
    m_hooks.send(PAPRouterAck::kUri, ack);
}

void PacketDispatcher::_notifyRecv(uint32_t uri, Marshallable* message) {
    for (size_t i = 0; i < m_listeners.size(); ++i) {
        try {
            m_listeners[i]->onRecv(uri, message);
        } catch (...) {
            log::Record(kTag, "onRecv").msg("listener failed, uri:").msg(uri).error();
        }
    }
}

void PacketDispatcher::_notifyRecvRaw(uint32_t uri, const char* packet, uint32_t length) {
    for (size_t i = 0; i < m_listeners.size(); ++i) {
        try {
            m_listeners[i]->onRecvRaw(uri, packet, length);
        } catch (...) {
            log::Record(kTag, "onRecvRaw").msg("listener failed, uri:").msg(uri).error();
        }
    }
}

}  // namespace svc
}  // namespace nimbra
