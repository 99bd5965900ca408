/*
 * Moves bytes between a stream socket and its handler, driven by the selector's readiness calls
 * and the loop's tick. startConnect() or Listen() opens and registers the handle;
 * completeConnect() settles a connect that was still pending. After that onReadSocket() passes
 * input to the handler, while send() writes directly when nothing is queued and leaves any rest in
 * m_output for flush(). m_sendLock guards m_output, which other threads may reach through send().
 * Failures found in onReadSocket() or completeConnect() go through fail() to onClose at once;
 * send() and flush() only mark the socket ended.
 */
#include "common/TcpSocket.h"

#include <algorithm>

#include "common/LoopClock.h"
#include "common/SelectorEPoll.h"
#include "common/SocketHandler.h"
#include "common/TransLog.h"

namespace TransCommonV3 {

namespace platform = nimbra::platform;

TcpSocket::TcpSocket(SelectorEPoll* selector, SocketHandler* handler)
    : SocketBase(kSocketTcp, handler), m_selector(selector) {}

TcpSocket::~TcpSocket() {
    SARNIC_LOG(6) << "tcp socket deleted " << m_address.addressPortText() << ", enable:" << static_cast<int>(alive())
                  << ", connected:" << static_cast<int>(m_connected) << ", socketId:" << m_handle;
    // A socket that never got registered (its connect failed at once) or that its handler has
    // already removed has nothing to remove; asking would only log a false alarm.
    if (m_selector != nullptr && m_selector->isRegistered(this)) m_selector->removeSocket(this);
    closeHandle();
}

void TcpSocket::recordActivity() { m_lastActivity.store(loopSeconds()); }

// Drops any earlier handle first, so a socket can be opened again. An empty address opens nothing
// and takes the same failure path as a socket that could not be created.
bool TcpSocket::openFor(const SocketAddress& address) {
    closeHandle();
    m_address = address;
    m_addressMode = 2;
    m_handle = address.empty() ? kInvalidSocket : platform::openStream(address.raw().family);
    if (m_handle == kInvalidSocket) {
        setClosed(kCloseCreateFailed, static_cast<uint32_t>(platform::lastSocketError()));
        SARNIC_LOG(3) << "TcpSocket create socket failed, errno:" << closeError();
        return false;
    }
    return true;
}

void TcpSocket::applyBufferSizes() {
    if (m_sndBuf != -1) platform::setSendBufferSize(m_handle, m_sndBuf);
    if (m_rcvBuf != -1) platform::setRecvBufferSize(m_handle, m_rcvBuf);
}

// True covers both a finished and a still pending connect; connected() tells them apart. v4Variant
// changes only the log text.
bool TcpSocket::startConnect(const SocketAddress& address, bool nonBlocking, bool v4Variant) {
    if (!openFor(address)) return false;
    if (address.isV4()) std::copy(address.raw().addr, address.raw().addr + 4, reinterpret_cast<uint8_t*>(&m_peerIp));
    m_peerPort = address.port();
    if (nonBlocking) {
        m_connected = 0;
        utility::setNBlock(m_handle);
    }
    // A connecting socket uses 0x200000 bytes (2 MiB) each way, in place of sizes from an earlier
    // SetBufferSize(). They are set before the connect because TCP settles its window scale in the
    // handshake.
    m_sndBuf = m_rcvBuf = kConnectBufferSize;
    applyBufferSizes();
    setIdleTimeout(kConnectIdleTimeout);
    if (platform::connectTo(m_handle, address.raw()) == 0) {
        platform::setNoDelay(m_handle);
        m_connectStart = loopMillis();
        recordActivity();
        m_connected = 1;
    } else {
        // Saved at once, since logging and closeHandle() may overwrite the system's last error.
        const int err = platform::lastSocketError();
        if (nonBlocking && platform::isTransientError(err)) {
            // The connect goes on; write (or, failed, read) readiness reports its end.
            m_connectStart = loopMillis();
            recordActivity();
        } else {
            if (v4Variant)
                SARNIC_LOG(5) << "TcpSocket::Connect, fail to connect to " << address.addressText() << ":"
                              << address.port() << " errno:" << err;
            else
                SARNIC_LOG(5) << "TcpSocket::Connect, fail to connect to " << address.addressText() << ":"
                              << address.port() << ", errno:" << err;
            closeHandle();
            setClosed(kCloseConnectFailed, static_cast<uint32_t>(err));
            return false;
        }
    }
    // A blocking connect is only a way to connect; the socket is used non-blocking afterwards,
    // since a blocking send would stall the whole loop.
    if (!nonBlocking) utility::setNBlock(m_handle);
    // Write readiness also comes when the connect is already done: onWriteSocket() then runs
    // flush(), which turns the write interest off once the queue is empty. onConnected is called
    // only from completeConnect(), so not in that case.
    if (m_selector != nullptr) m_selector->addSocket(this, 0, SelectorEPoll::kMaskRead | SelectorEPoll::kMaskWrite);
    return true;
}

bool TcpSocket::Connect(const SocketAddress& address, bool nonBlocking) {
    return startConnect(address, nonBlocking, false);
}

bool TcpSocket::Connect(uint32_t ipv4, uint16_t port, bool nonBlocking) {
    platform::SockAddr a;
    a.family = platform::Family::V4;
    a.port = port;
    std::copy(reinterpret_cast<const uint8_t*>(&ipv4), reinterpret_cast<const uint8_t*>(&ipv4) + 4, a.addr);
    const bool ok = startConnect(SocketAddress(a), nonBlocking, true);
    // Set after startConnect(), because openFor() writes 2 there.
    m_addressMode = 1;
    return ok;
}

bool TcpSocket::Listen(const SocketAddress& address) {
    if (!openFor(address)) return false;
    const bool v6 = address.isV6();
    platform::setReuseAddress(m_handle);
    if (!platform::bindTo(m_handle, address.raw())) {
        if (v6)
            SARNIC_LOG(3) << "TcpSocket bind tcp socket " << address.addressPortText() << " failed";
        else
            SARNIC_LOG(3) << "fail to bind tcp sock to port:" << address.port();
        setClosed(kCloseBindFailed, static_cast<uint32_t>(platform::lastSocketError()));
        closeHandle();
        return false;
    }
    // The sizes go in before listenOn(), because accepted sockets inherit the listener's buffers
    // and settle their window scale in the handshake. -1 keeps the system's default.
    if (m_sndBuf != -1) {
        platform::setSendBufferSize(m_handle, m_sndBuf);
        SARNIC_LOG(5) << "set tcp socket " << m_handle << " send buffer: " << m_sndBuf;
    }
    if (m_rcvBuf != -1) {
        platform::setRecvBufferSize(m_handle, m_rcvBuf);
        SARNIC_LOG(5) << "set tcp socket " << m_handle << " receive buffer: " << m_rcvBuf;
    }
    if (!platform::listenOn(m_handle, 0x7fffffff)) {
        if (v6)
            SARNIC_LOG(3) << "TcpSocket listen tcp socket " << address.addressPortText() << " failed";
        else
            SARNIC_LOG(3) << "TcpSocket listen tcp socket port " << address.port() << " failed";
        setClosed(kCloseBindFailed, static_cast<uint32_t>(platform::lastSocketError()));
        closeHandle();
        return false;
    }
    // A pending connection can vanish between the readiness report and Accept(); a blocking
    // listener would then stall the loop.
    utility::setNBlock(m_handle);
    m_listening = 1;
    if (v6)
        SARNIC_LOG(5) << "bind tcp ipv6 socket " << address.addressPortText() << " successfully, socketId:" << m_handle;
    else
        SARNIC_LOG(5) << "bind tcp ipv4 socket port: " << localPort() << " successfully , socketId:" << m_handle;
    if (m_selector != nullptr) m_selector->addSocket(this, 0, SelectorEPoll::kMaskRead);
    return true;
}

// The caller owns the new socket and has to register it. It shares the listener's selector and
// handler and takes over its idle time-out, but starts with the default block limit.
TcpSocket* TcpSocket::Accept() {
    platform::SockAddr peer;
    const SocketHandle h = platform::acceptFrom(m_handle, &peer);
    if (h == kInvalidSocket) {
        SARNIC_LOG(3) << "tcp socket return fail while invoking accept";
        return nullptr;
    }
    auto* s = new TcpSocket(m_selector, m_handler);
    s->m_handle = h;
    s->m_address.init(peer);
    s->m_addressMode = 2;
    s->m_peerPort = peer.port;
    if (peer.family == platform::Family::V4)
        std::copy(peer.addr, peer.addr + 4, reinterpret_cast<uint8_t*>(&s->m_peerIp));
    utility::setNBlock(h);
    s->m_connected = 1;
    s->setIdleTimeout(m_idleTimeout);
    s->recordActivity();
    return s;
}

// Only stores the values; Listen() applies the sizes later. The block limit is capped at 1024:
// 4000 gives 1024 and 64 gives 64, while 0 turns queuing off, so that anything the kernel does not
// take at once ends the socket in send(). Passing 1024 itself leaves the current limit as it is.
void TcpSocket::SetBufferSize(int sndbuf, int rcvbuf, uint32_t blocks) {
    if (sndbuf != -1) m_sndBuf = sndbuf;
    if (rcvbuf != -1) m_rcvBuf = rcvbuf;
    if (blocks != kDefaultBlockLimit) {
        m_blockLimit = std::min<uint32_t>(blocks, kDefaultBlockLimit);
        SARNIC_LOG(5) << "set tcp socket output buffer: " << m_blockLimit << " blocks";
    }
}

size_t TcpSocket::outputBlocks() {
    ScopedLock lock(m_sendLock);
    return m_output.blocks();
}

size_t TcpSocket::outputBytes() {
    ScopedLock lock(m_sendLock);
    return m_output.size();
}

int TcpSocket::SendBin(const SocketAddress&, const char* data, uint32_t length) { return send(data, length); }
int TcpSocket::SendBin(uint32_t, uint16_t, const char* data, uint32_t length) { return send(data, length); }

int TcpSocket::send(const char* data, uint32_t length) {
    ScopedLock lock(m_sendLock);
    // Read under the lock: the loop thread changes the block count while it flushes.
    // A queue that cannot take the whole packet refuses it: queuing a part would cut the stream,
    // and failing would end a healthy connection for being busy.
    if (m_blockLimit != 0 && (m_output.blocks() >= m_blockLimit || (!m_output.empty() && !m_output.canTake(length)))) {
        SARNIC_LOG(3) << "tcp socket send buffer error max block:" << m_blockLimit << " current:" << m_output.blocks();
        return 0;
    }
    if (!alive() || m_handle == kInvalidSocket) return 0;
    recordActivity();
    // Filtered after the refusal checks, so a refused packet never passes the filter. The same
    // filtered bytes go to the kernel and to the queue, and flush() sends them as they are.
    const char* bytes = m_output.filter().filterOut(data, length);
    long sent = 0;
    int code = 0;
    int err = 0;
    // With bytes already queued, a direct write would let the new ones overtake them in the
    // stream.
    if (m_output.empty() || m_blockLimit == 0) {
        sent = platform::sendSome(m_handle, bytes, length);
        if (sent < 0) {
            err = platform::lastSocketError();
            if (platform::isTransientError(err)) {
                sent = 0;
            } else {
                setClosed(kCloseSendFailed, static_cast<uint32_t>(err));
                code = 2;
                sent = 0;
            }
        }
    }
    // If the kernel takes 6000 of 10000 bytes, the last 4000 are queued from bytes + 6000 and the
    // call returns 6000.
    if (code == 0 && static_cast<uint32_t>(sent) < length) {
        if (m_blockLimit == 0)
            code = 4;
        else if (!m_output.append(bytes + sent, length - static_cast<uint32_t>(sent)))
            code = sent > 0 ? 3 : 4;
    }
    // Code 2 is a hard send error; 3 and 4 mean the rest of the packet found no place in the
    // queue. Going on would leave a gap in the stream, so each of them ends the socket.
    if (code != 0) {
        SARNIC_LOG(3) << "tcp socket send error, errCode: " << code << " socketId:" << m_handle << " erron:" << err;
        // onClose is not called here: the handler may delete the socket, while this call still
        // holds its lock and may run on another thread. CloseTimeout() hands the socket over on a
        // later tick when an idle time-out is set.
        setAlive(false);
        return -1;
    }
    // The loop flushes what is queued once the kernel takes more.
    if (!m_output.empty()) setWriteInterest(true);
    return static_cast<int>(sent);
}

// Holds the lock throughout, so that no send() can queue bytes between the last emptiness test and
// switching the write interest off; those bytes would then wait for a readiness nobody asks for. A
// transient error leaves the interest on, and the next readiness resumes with what remains.
void TcpSocket::flush() {
    ScopedLock lock(m_sendLock);
    while (!m_output.empty()) {
        const long n = platform::sendSome(m_handle, m_output.data(), m_output.size());
        if (n < 0) {
            const int err = platform::lastSocketError();
            if (platform::isTransientError(err)) return;
            SARNIC_LOG(3) << "sockbuffer flush exception, socketId:" << m_handle << " erron:" << err;
            setClosed(kCloseSendFailed, static_cast<uint32_t>(err));
            setAlive(false);
            // Nothing more will go out; stop asking for write readiness, which a broken
            // connection reports on every pass.
            setWriteInterest(false);
            return;
        }
        m_output.erase(static_cast<size_t>(n));
    }
    setWriteInterest(false);
}

// The reason is stored before the callback, so that the handler can read it in onClose. Callers
// return right afterwards without touching a member, since the socket may be gone.
void TcpSocket::fail(uint8_t reason, uint32_t error) {
    setClosed(reason, error);
    reportClose();
}

void TcpSocket::reportClose() {
    setAlive(false);
    // Ended sockets are not polled again: a level-triggered wait would report them on every
    // pass until the handler removes them. Nothing of `this` is touched after onClose, which
    // may delete it.
    setReadInterest(false);
    setWriteInterest(false);
    if (m_handler != nullptr) m_handler->onClose(this);
}

void TcpSocket::completeConnect() {
    const int err = platform::pendingError(m_handle);
    if (err != 0) {
        SARNIC_LOG(3) << "TcpSocket Connect erron=" << err << ", addr=" << m_address.addressPortText();
        fail(kCloseReadFailed, static_cast<uint32_t>(err));
        return;
    }
    platform::setNoDelay(m_handle);
    setAlive(true);
    m_connected = 1;
    bool queued;
    {
        // The queue test and the interest change share one hold of the lock; otherwise a send() in
        // between could queue bytes and then lose its write interest. The lock is released before
        // onConnected runs.
        ScopedLock lock(m_sendLock);
        queued = !m_output.empty();
        setWriteInterest(queued);
    }
    m_handler->onConnected(this);
}

int TcpSocket::onWriteSocket() {
    if (m_handler == nullptr) return -1;
    recordActivity();
    if (m_connected) {
        flush();
        return 0;
    }
    if (!alive()) return 0;  // the read side already reported the failed connect
    completeConnect();
    return 0;
}

int TcpSocket::onReadSocket() {
    if (m_handler == nullptr) return -1;
    recordActivity();
    if (m_listening) return m_handler->SocketRead(this);
    if (!m_connected) {
        if (alive()) completeConnect();
        return 0;
    }
    // A direct read needs an empty m_input: bytes still held there came earlier in the stream, and
    // the handler must see them first.
    if (m_input.empty()) {
        size_t room = 0;
        char* target = m_handler->directReadTarget(this, &room);
        if (target != nullptr && room != 0) return readDirect(target, std::min(room, kInputReadAhead));
    }
    // Grow one 8 KiB step when little room is left, or when the last read filled all the
    // room there was (more is waiting), the latter up to kInputReadAhead: a busy stream is
    // then read in larger pieces, with fewer calls per byte.
    if (!m_input.atMaxBlocks() &&
        (m_input.freeSpace() < kInputLowWater || (m_lastReadFilled && m_input.capacity() < kInputReadAhead)))
        m_input.grow(1);
    if (m_input.freeSpace() == 0) {
        // Full at the limit with nothing taken by the handler: without this the loop would
        // find the socket readable on every pass and spin.
        SARNIC_LOG(3) << "TcpSocket input buffer full, handler consumed nothing, socketId:" << m_handle
                      << " size:" << m_input.size();
        fail(kCloseFramingError, 0);
        return -1;
    }
    // Not zero here: a read of zero length would return 0 and look like a close by the peer.
    const size_t room = m_input.freeSpace();
    char* tail = m_input.tail();
    const long n = platform::recvSome(m_handle, tail, room);
    if (n <= 0) return readEnded(n);
    m_lastReadFilled = static_cast<size_t>(n) == room;
    m_input.filter().filterIn(tail, static_cast<size_t>(n));
    m_input.commit(static_cast<size_t>(n));
    // The handler sees everything held, not only the new bytes. With 100 bytes left over and 900
    // just read it gets 1000; if it reports 600 as consumed, the other 400 stay at the front for
    // the next call.
    const auto res = m_handler->onDataRecv(m_input.data(), static_cast<uint32_t>(m_input.size()), this);
    if (res.second == SocketHandler::kCloseRequest) {
        SARNIC_LOG(3) << "close the socket initiative socketId:" << m_handle << " ret=" << -1;
        fail(kClosePeerClosed, 0);
        return -1;
    }
    m_input.erase(std::min<size_t>(res.second, m_input.size()));
    // A packet that does not fit into a full buffer at its block limit could never be completed,
    // so the socket ends now instead of at the next readiness.
    if (m_input.freeSpace() == 0 && m_input.atMaxBlocks()) {
        SARNIC_LOG(3) << "TcpSocket input buffer full, handler consumed nothing, socketId:" << m_handle
                      << " size:" << m_input.size();
        fail(kCloseFramingError, 0);
        return -1;
    }
    return static_cast<int>(n);
}

int TcpSocket::readEnded(long n) {
    if (n == 0) {
        SARNIC_LOG(7) << "close the socket reset by peer socketL:" << m_handle << "pumpRes=" << n;
        fail(kClosePeerClosed, 0);
        return -1;
    }
    const int err = platform::lastSocketError();
    if (platform::isTransientError(err)) return 0;
    SARNIC_LOG(3) << "TcpSocket read socket erron=" << err << " addr=" << m_address.addressPortText()
                  << " socketId=" << m_handle;
    fail(kCloseReadFailed, static_cast<uint32_t>(err));
    return -1;
}

// The bytes land in the handler's own memory and are filtered in place, so onDirectRecv() gets
// only their count.
int TcpSocket::readDirect(char* target, size_t room) {
    const long n = platform::recvSome(m_handle, target, room);
    if (n <= 0) return readEnded(n);
    m_lastReadFilled = static_cast<size_t>(n) == room;
    m_input.filter().filterIn(target, static_cast<size_t>(n));
    if (!m_handler->onDirectRecv(static_cast<size_t>(n), this)) {
        SARNIC_LOG(3) << "close the socket initiative socketId:" << m_handle << " ret=" << -1;
        fail(kClosePeerClosed, 0);
        return -1;
    }
    return static_cast<int>(n);
}

// The bytes were already filtered in readDirect(), so they are stored as they are. With input
// already held the call refuses, since they would land behind it.
bool TcpSocket::keepInput(const char* data, size_t n) { return m_input.empty() && m_input.append(data, n); }

// UINT64_MAX asks for no tick, 0 for one right away. With the last activity at second 100 and a
// time-out of 3600 the result is 3701000 ms: CloseTimeout() still keeps the socket at second 3700
// and closes it at 3701.
uint64_t TcpSocket::tickDueMs() const {
    if (m_idleTimeout == 0 || m_listening) return UINT64_MAX;
    // An ended socket closes at the next tick.
    if (!alive()) return 0;
    // The idle close comes in the first second past "last activity + idle time-out".
    return (static_cast<uint64_t>(m_lastActivity.load()) + m_idleTimeout + 1) * 1000u;
}

// Tests the deadline again, because activity after the tick was planned moves it.
void TcpSocket::CloseTimeout(uint32_t nowSeconds, uint32_t) {
    if (m_idleTimeout == 0 || m_listening) return;
    if (alive() && m_lastActivity.load() + m_idleTimeout >= nowSeconds) return;
    SARNIC_LOG(7) << "TcpSocket close timeout connection socket:" << m_handle
                  << ", enable:" << static_cast<int>(alive());
    if (m_handler != nullptr) m_handler->onClose(this);
}

}  // namespace TransCommonV3
