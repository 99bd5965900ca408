#include "sarnic/tcpTrans/TcpProtoAdapter.h"

#include "common/PackBuffer.h"
#include "common/Request.h"
#include "common/SocketHandler.h"
#include "common/SockBuffer.h"
#include "common/TransLog.h"
#include "common/Unpack.h"
#include "sarnic/tcpTrans/TcpSession.h"
#include "sarnic/tcpTrans/TcpTransMessages.h"

namespace TcpTransV1 {
namespace svc {
// The socket's input must hold a whole packet before the adapter can pass it up.
static_assert(TcpProtoAdapterImpl::kMaxPacketLength <=
                  TransCommonV3::TcpSockBuffer::kBlockSize * TransCommonV3::TcpSockBuffer::kMaxBlocks,
              "a packet the receive queue takes must fit the socket's input");

std::pair<uint32_t, uint32_t> TcpProtoAdapterImpl::onData(const char* data, uint32_t length, TcpSession* session) {
    if (session == nullptr) return {0, 0};
    // Consecutive packets that are passed up lie back to back in the input; they go into the
    // receive queue as one run, so a burst of small packets costs one queue write.
    const char* runStart = nullptr;
    uint32_t runBytes = 0;
    uint32_t runPackets = 0;
    bool ok = true;
    auto flushRun = [&] {
        if (runBytes != 0 && ok) ok = session->onRawRecv(runStart, runBytes, runPackets);
        runStart = nullptr;
        runBytes = runPackets = 0;
    };
    const TransCommonV3::FrameScan scan =
        TransCommonV3::scanRequests(data, length, [&](TransCommonV3::Request& request) {
            if (request.uri == ZuPExchangeKeyExtRes::kUri && session->hasSocket()) {
                flushRun();
                if (!ok) return false;
                ZuPExchangeKeyExtRes res;
                res.unmarshal(request.up);
                if (request.up.failed()) {
                    SARNIC_LOG(3) << "unpackError uri:" << request.uri
                                  << " errCode:" << static_cast<int>(request.up.error());
                    ok = false;
                    return false;
                }
                session->onKeyExchange(res);
                return true;
            }
            if (runStart == nullptr) runStart = request.packet();
            runBytes += request.length;
            ++runPackets;
            return true;
        });
    flushRun();
    if (scan.malformed) {
        // No packet is shorter than its header: the stream cannot be cut any further.
        SARNIC_LOG(3) << "framing error, packet length below header, sessionId:" << session->sessionId()
                      << " consumed:" << scan.consumed;
        session->markFramingError();
        ok = false;
    } else if (length - scan.consumed >= 4) {
        // A packet longer than the receive queue can ever take would never be passed up: without
        // this the session would read all of it first, or wait for it until its transfer time-out.
        const uint32_t next = TransCommonV3::Unpack(data + scan.consumed, 4).pop_uint32();
        if (next > kMaxPacketLength) {
            SARNIC_LOG(3) << "framing error, packet length beyond the packet limit, sessionId:" << session->sessionId()
                          << " length:" << next;
            session->markFramingError();
            ok = false;
        }
    }
    if (!ok || session->closeRequested())
        return {static_cast<uint32_t>(scan.packets), TransCommonV3::SocketHandler::kCloseRequest};
    return {static_cast<uint32_t>(scan.packets), static_cast<uint32_t>(scan.consumed)};
}

std::string TcpProtoAdapterImpl::packMessage(const TransCommonV3::Marshallable& message, uint32_t uri) {
    TransCommonV3::PackBuffer pb;
    pb.marshal(uri, message);
    if (!pb.finish()) return std::string();
    return std::string(pb.data(), pb.packetSize());
}

}  // namespace svc
}  // namespace TcpTransV1
