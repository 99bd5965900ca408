#include "nimbra/internal/discovery/APInfoService.h"

#include <algorithm>
#include <cstring>

#include "common/Clock.h"
#include "common/Request.h"
#include "common/SelectorEPoll.h"
#include "common/TcpSocket.h"
#include "common/UdpSocket.h"
#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {

namespace {
constexpr const char* kTag = "SVC-LBS";

// Whole seconds of the steady clock, so setting the wall clock cannot stretch or cut short a
// back-off.
uint64_t nowSeconds() { return steadyMillis() / 1000; }

// Reads a little-endian length byte by byte, so `p` needs no alignment: 2C 01 00 00 gives 300. The
// unsigned view keeps a byte above 127 from being sign-extended.
uint32_t readLength(const char* p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Compares only the address bytes the family uses, 4 for V4 and 16 otherwise, so leftover bytes
// after a V4 address cannot make equal addresses differ.
bool sameAddress(const TransCommonV3::SocketAddress& a, const TransCommonV3::SocketAddress& b) {
    const auto& x = a.raw();
    const auto& y = b.raw();
    if (x.family != y.family || x.port != y.port) return false;
    const size_t n = x.family == platform::Family::V4 ? 4 : 16;
    return std::memcmp(x.addr, y.addr, n) == 0;
}
}  // namespace

// ---- APInfoService ------------------------------------------------------------------------

bool APInfoService::canStart() { return nowSeconds() > m_lastStart + std::min<uint64_t>(m_attempts, backoffCap()); }

void APInfoService::noteStart(std::shared_ptr<LBSAdapter> adapter, APInfoResultFn callback) {
    // Stops at 0xFFFF because wrapping to 0 would drop the wait to its shortest.
    if (m_attempts < 0xFFFF) ++m_attempts;
    m_lastStart = nowSeconds();
    m_adapter = std::move(adapter);
    m_callback = std::move(callback);
}

void APInfoService::stop() {
    resetBackoff();
    // The call is virtual, so the channel closes its own kind of socket; without a socket it
    // returns at its null check.
    onClose(m_socket);
}

void APInfoService::_onResult(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>& syncApInfo,
                              const std::string& localIpV6) {
    // An empty answer ends here, so the discovery callback is called only with at least one
    // endpoint.
    if (endpoints.empty()) {
        log::Record(kTag, "APInfoService::onDataRecv").msg("endpoints is empty").error();
        return;
    }
    if (m_callback) m_callback(endpoints, syncApInfo, localIpV6);
}

std::pair<uint32_t, uint32_t> APInfoService::onDataRecv(const char* data, uint32_t length,
                                                        TransCommonV3::SocketBase* socket) {
    if (socket == nullptr || socket != m_socket) return {0, kCloseRequest};
    if (!acceptFrom(socket)) return {0, length};
    uint32_t pos = 0;
    uint32_t count = 0;
    const APInfoResultFn bound = [this](const std::vector<EndPoint>& e, const std::vector<EndPoint>& s,
                                        const std::string& v6) { _onResult(e, s, v6); };
    while (length - pos >= 4) {
        const uint32_t packetLength = readLength(data + pos);
        // A length below the header can never end a packet, and one above any answer would keep
        // the stream buffering without bound: neither can be skipped on a stream.
        if (packetLength < TransCommonV3::Header::kSize || packetLength > kMaxPacket) {
            log::Record(kTag, "APInfoService::onDataRecv")
                .msg("bad packet length: ")
                .msg(packetLength)
                .msg(", from: ")
                .msg(m_server.addressPortText())
                .warning();
            if (streamed()) return {count, kCloseRequest};
            return {count, length};
        }
        if (length - pos < packetLength) break;
        if (m_adapter) m_adapter->handleAPResponse(data + pos, packetLength, socket, bound);
        // The callback may have closed nothing: channels are stopped only after the tick.
        pos += packetLength;
        ++count;
    }
    if (streamed()) return {count, pos};
    // A datagram is whole: what is left of it (a cut length field or a cut packet) never
    // completes, and is dropped like every other bad answer, with a line.
    if (pos < length) {
        log::Record record(kTag, "APInfoService::onDataRecv");
        record.msg("truncated answer, bytes: ").msg(length - pos);
        if (length - pos >= 4) record.msg(", announced: ").msg(readLength(data + pos));
        record.msg(", from: ").msg(m_server.addressPortText()).warning();
    }
    return {count, length};
}

// ---- APInfoUDPService ---------------------------------------------------------------------

APInfoUDPService::~APInfoUDPService() { onClose(m_socket); }

// The cast holds because start() stores only UdpSocket objects in m_socket, and onDataRecv has
// matched the socket against it before calling here.
bool APInfoUDPService::acceptFrom(TransCommonV3::SocketBase* socket) {
    // The AP list decides where the login goes: only the server that was asked may answer.
    const auto& from = static_cast<TransCommonV3::UdpSocket*>(socket)->peer();
    if (sameAddress(from, m_server)) return true;
    log::Record(kTag, "UDP::onDataRecv")
        .msg("drop datagram from unexpected sender: ")
        .msg(from.addressPortText())
        .msg(", asked: ")
        .msg(m_server.addressPortText())
        .warning();
    return false;
}

void APInfoUDPService::start(const TransCommonV3::SocketAddress& address, std::shared_ptr<LBSAdapter> adapter,
                             APInfoResultFn callback) {
    // A refused start changes nothing: the adapter, callback and server of the previous one stay
    // in force.
    if (!canStart()) return;
    noteStart(std::move(adapter), std::move(callback));
    m_server = address;
    // A socket of the other family cannot reach this server: the server list may have changed.
    if (m_socket != nullptr && m_socket->address().family() != address.family()) onClose(m_socket);
    // The socket is kept from one start to the next and opened only when missing. A failed bind
    // still counts as an attempt, so the next try waits for the back-off.
    if (m_socket == nullptr) {
        auto* s = new TransCommonV3::UdpSocket(this);
        bool bound = false;
        if (address.isV4())
            bound = s->Bind(0, 0, false) != 0;
        else if (address.isV6())
            bound = s->BindAnyV6();
        if (!bound) {
            log::Record(kTag, "UDP::start").msg("start udpsocket bind fail").error();
            delete s;
            return;
        }
        m_selector->addSocket(s, 0, TransCommonV3::SelectorEPoll::kMaskRead);
        m_socket = s;
        log::Record(kTag, "UDP::start").msg("connect serverIpport:").msg(address.addressPortText()).info();
    }
    m_adapter->sendAPReqeust(address, m_socket);
}

void APInfoUDPService::onClose(TransCommonV3::SocketBase* socket) {
    if (socket == nullptr || socket != m_socket) return;
    if (m_selector->isRegistered(socket)) m_selector->removeSocket(socket);
    log::Record(kTag, "UDP::onClose").msg(" m_socket close ipport:").msg(socket->address().addressPortText()).info();
    delete socket;
    m_socket = nullptr;
}

// ---- APInfoTCPService ---------------------------------------------------------------------

APInfoTCPService::~APInfoTCPService() { onClose(m_socket); }

void APInfoTCPService::start(const TransCommonV3::SocketAddress& address, std::shared_ptr<LBSAdapter> adapter,
                             APInfoResultFn callback) {
    if (!canStart()) return;
    // Unlike UDP, a new attempt never reuses the connection: the old one is closed first.
    if (m_socket != nullptr) onClose(m_socket);
    noteStart(std::move(adapter), std::move(callback));
    m_server = address;
    auto* s = new TransCommonV3::TcpSocket(m_selector, this);
    if (!s->Connect(address, true)) {
        delete s;
        log::Record(kTag, "TCP::start").msg("fail to connect serverIpport:").msg(address.addressPortText()).error();
        return;
    }
    // Stored only after Connect succeeds, so a failed socket is deleted above without going
    // through onClose.
    m_socket = s;
}

void APInfoTCPService::onConnected(TransCommonV3::SocketBase* socket) {
    if (socket == nullptr || socket != m_socket) return;
    // Set before the request is sent, so the limit already covers the wait for the answer.
    socket->setIdleTimeout(kIdleTimeoutSeconds);
    log::Record(kTag, "TCP::onConnected").msg("connect serverIpport:").msg(m_server.addressPortText()).info();
    if (m_adapter) m_adapter->sendAPReqeust(m_server, socket);
}

void APInfoTCPService::onClose(TransCommonV3::SocketBase* socket) {
    if (socket == nullptr || socket != m_socket) return;
    log::Record(kTag, "TCP::onClose").msg(" m_socket close ipport:").msg(socket->address().addressPortText()).info();
    // Cleared before the delete, so an event raised while the socket is being destroyed no longer
    // matches and cannot delete it twice.
    m_socket = nullptr;
    delete socket;  // removes itself from the selector
}

}  // namespace nimbra
