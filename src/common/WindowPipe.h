#pragma once
// Wakes an event loop from other threads: a loopback UDP pair whose receiving end the loop
// polls. Everything but notify() runs on the loop's thread (init before the loop runs). Owns both sockets; destroy it
// before its selector.
#include <cstdint>

#include "common/ISingleton.h"
#include "common/SocketHandler.h"
#include "common/Sync.h"

namespace TransCommonV3 {

class SelectorEPoll;
class UdpSocket;

class WindowPipe : public SocketHandler {
public:
    WindowPipe() = default;
    ~WindowPipe() override;

    // Opens both ends, closing any earlier ones; the pipe is valid only when both succeed, and
    // keeps neither when one fails.
    bool init(SelectorEPoll* selector);
    // Sends one byte to the receiving end, waking the loop.
    // Safe from any thread.
    void notify();
    bool valid() const { return m_valid; }
    uint16_t port() const { return m_port; }

    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length, SocketBase* socket) override;
    void onClose(SocketBase* socket) override;

private:
    // Closes both ends (the receiving one leaves the selector first).
    void release();
    bool udpListen();
    bool creatClient();

    SelectorEPoll* m_selector = nullptr;
    uint16_t m_port = 0;
    UdpSocket* m_server = nullptr;
    UdpSocket* m_client = nullptr;
    bool m_valid = false;
    CriticalSection m_clientLock;  // notify() from other threads against the loop closing it
};

// The transport engine's one pipe.
class TcpPipe : public WindowPipe, public ISingleton<TcpPipe> {};

}  // namespace TransCommonV3
