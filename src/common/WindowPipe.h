#pragma once
// Wakes an event loop from other threads: a handle the loop polls for reading that notify()
// makes readable. Where the platform has a wake-up handle (an eventfd on Linux) it is that one
// handle; elsewhere (Windows, whose select() waits on sockets only) a loopback UDP pair whose
// receiving end the loop polls. Everything but notify() runs on the loop's thread (init before
// the loop runs). Owns its handles; destroy it before its selector.
#include <cstdint>

#include "common/ISingleton.h"
#include "common/SocketHandler.h"
#include "common/Sync.h"
#include "common/platform/Platform.h"

namespace TransCommonV3 {

class SelectorEPoll;
class SocketBase;
class UdpSocket;

class WindowPipe : public SocketHandler {
public:
    // Best: the platform's wake-up handle where there is one, else the socket pair. SocketPair:
    // the pair whatever the platform has (what Windows always uses; for tests elsewhere).
    enum class Kind { Best, SocketPair };

    WindowPipe() = default;
    ~WindowPipe() override;

    // Opens the pipe, closing any earlier one; the pipe is valid only when all of it opened, and
    // keeps nothing when a part failed. Registers itself as the selector's wake-up.
    bool init(SelectorEPoll* selector, Kind kind = Kind::Best);
    // Makes the loop's wait return.
    // Safe from any thread.
    void notify();
    // For work the loop's next pass picks up (a queued command): marks it with the selector and
    // wakes the loop only when it is blocked in its wait (SelectorEPoll::notePosted). Safe from
    // any thread.
    void notifyWork();
    bool valid() const { return m_valid; }
    // The receiving end's port; 0 without the socket pair.
    uint16_t port() const { return m_port; }
    // True when the pipe is the platform's wake-up handle rather than the socket pair.
    bool usesWakeHandle() const { return m_wake != nullptr; }

    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length, SocketBase* socket) override;
    void onClose(SocketBase* socket) override;

private:
    // Closes everything (the receiving end leaves the selector first).
    void release();
    bool openWakeHandle();
    bool udpListen();
    bool creatClient();

    SelectorEPoll* m_selector = nullptr;
    uint16_t m_port = 0;
    SocketBase* m_wake = nullptr;  // the wake-up handle as the loop polls it
    nimbra::platform::SocketHandle m_wakeHandle = nimbra::platform::kInvalidSocket;  // under m_clientLock
    UdpSocket* m_server = nullptr;
    UdpSocket* m_client = nullptr;
    bool m_valid = false;
    CriticalSection m_clientLock;  // notify() from other threads against the loop closing it
};

// The transport engine's one pipe.
class TcpPipe : public WindowPipe, public ISingleton<TcpPipe> {};

}  // namespace TransCommonV3
