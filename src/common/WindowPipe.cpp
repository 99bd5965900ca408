#include "common/WindowPipe.h"

#include "common/SelectorEPoll.h"
#include "common/TransLog.h"
#include "common/UdpSocket.h"

namespace TransCommonV3 {

namespace {
// Both ends stay on loopback: bound to the any-address, the receiving end would let any host
// on the network wake the loop.
uint32_t loopbackAddress() { return nimbra::platform::ipv4FromText("127.0.0.1"); }

// The platform's wake-up handle as the loop polls it: readable once raised; reading it takes
// every raise so far.
class WakeHandleSocket : public SocketBase {
public:
    WakeHandleSocket(nimbra::platform::SocketHandle handle, SocketHandler* handler) : SocketBase(kSocketPipe, handler) {
        m_handle = handle;
    }
    ~WakeHandleSocket() override { WakeHandleSocket::closeHandle(); }
    int onReadSocket() override {
        nimbra::platform::clearWakeHandle(m_handle);
        return 0;
    }
    int onWriteSocket() override { return -1; }
    void closeHandle() override {
        nimbra::platform::closeWakeHandle(m_handle);
        m_handle = kInvalidSocket;
    }
};
}  // namespace

WindowPipe::~WindowPipe() { release(); }

void WindowPipe::release() {
    {
        ScopedLock lock(m_clientLock);
        m_valid = false;
        m_wakeHandle = nimbra::platform::kInvalidSocket;
    }
    if (m_selector != nullptr) m_selector->setWakePipe(nullptr);
    if (m_wake != nullptr) {
        SARNIC_LOG(5) << "close wake handle, socketId:" << m_wake->handle();
        if (m_selector != nullptr && m_selector->isRegistered(m_wake)) m_selector->removeSocket(m_wake);
        delete m_wake;
        m_wake = nullptr;
    }
    if (m_server != nullptr) {
        SARNIC_LOG(5) << "close server, socketId:" << m_server->handle();
        if (m_selector != nullptr && m_selector->isRegistered(m_server)) m_selector->removeSocket(m_server);
        delete m_server;
        m_server = nullptr;
    }
    ScopedLock lock(m_clientLock);
    if (m_client != nullptr) {
        SARNIC_LOG(5) << "close client, socketId:" << m_client->handle();
        delete m_client;
        m_client = nullptr;
    }
}

bool WindowPipe::init(SelectorEPoll* selector, Kind kind) {
    // A pipe made again, or after a half-made one (out of descriptors after the first end),
    // starts from nothing: an end left over would be lost, still open and still polled.
    release();
    m_selector = selector;
    // The wake-up handle where the platform has one: a raise and a read, where the pair costs a
    // datagram through the loopback stack each way.
    const bool made = (kind == Kind::Best && openWakeHandle()) || (udpListen() && creatClient());
    if (!made) {
        release();
        return false;
    }
    {
        ScopedLock lock(m_clientLock);
        m_valid = true;
    }
    if (m_selector != nullptr) m_selector->setWakePipe(this);
    return true;
}

bool WindowPipe::openWakeHandle() {
    const nimbra::platform::SocketHandle h = nimbra::platform::openWakeHandle();
    if (h == nimbra::platform::kInvalidSocket) return false;
    m_wake = new WakeHandleSocket(h, this);
    if (m_selector != nullptr) m_selector->addSocket(m_wake, 0, SelectorEPoll::kMaskRead);
    SARNIC_LOG(5) << "wake handle is ready, socketId:" << h;
    ScopedLock lock(m_clientLock);
    m_wakeHandle = h;
    return true;
}

bool WindowPipe::udpListen() {
    auto* s = new UdpSocket(this);
    s->Bind(loopbackAddress(), 0, false);
    m_port = s->localPort();
    // Port 0 asks the system to choose a port, so reading back 0 means that the bind did not
    // succeed.
    if (m_port == 0) {
        SARNIC_LOG(3) << "listen failed, port:" << m_port;
        delete s;
        return false;
    }
    s->setType(kSocketPipe);
    s->setStatistics(false);
    m_server = s;
    if (m_selector != nullptr) m_selector->addSocket(s, 0, SelectorEPoll::kMaskRead);
    SARNIC_LOG(5) << "udp listen is success, port:" << m_port << " socketId:" << s->handle();
    return true;
}

bool WindowPipe::creatClient() {
    auto* c = new UdpSocket(this);
    if (c->Bind(loopbackAddress(), 0, false) == 0) {
        SARNIC_LOG(3) << "Bind failed";
        delete c;
        return false;
    }
    c->setStatistics(false);
    SARNIC_LOG(5) << "creatClient is success, socketId:" << c->handle();
    ScopedLock lock(m_clientLock);
    m_client = c;
    return true;
}

void WindowPipe::notify() {
    ScopedLock lock(m_clientLock);
    if (!m_valid) return;
    if (m_wakeHandle != nimbra::platform::kInvalidSocket)
        nimbra::platform::raiseWakeHandle(m_wakeHandle);
    else if (m_client != nullptr)
        m_client->SendBin(loopbackAddress(), m_port, "a", 1);
}

void WindowPipe::notifyWork() {
    // The selector is set by init, before the loop runs and before anything is posted.
    if (m_selector != nullptr && !m_selector->notePosted()) return;
    notify();
}

std::pair<uint32_t, uint32_t> WindowPipe::onDataRecv(const char*, uint32_t length, SocketBase*) { return {1, length}; }

void WindowPipe::onClose(SocketBase* socket) {
    if (socket == m_wake) {
        ScopedLock lock(m_clientLock);
        m_wake = nullptr;
        m_wakeHandle = nimbra::platform::kInvalidSocket;
        m_valid = false;
    } else if (socket == m_server) {
        m_server = nullptr;
    } else {
        ScopedLock lock(m_clientLock);
        if (socket == m_client) m_client = nullptr;
    }
    if (m_selector != nullptr && m_selector->isRegistered(socket)) m_selector->removeSocket(socket);
    delete socket;
}

}  // namespace TransCommonV3
