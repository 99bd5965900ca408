#pragma once
// Loopback helpers for the network tests: hand-built packet frames, a blocking peer on the
// other end of a connection, a capture of transport log lines, a way to drive a loop on the
// test thread for a bounded time, and the teardown check for leaked sockets and threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/SelectorEPoll.h"
#include "common/platform/Platform.h"

namespace nimbra {
namespace test {

// One packet: u32 length (header included), u32 uri, u16 resCode 200, then the body.
std::string frame(uint32_t uri, const std::string& body, uint16_t resCode = 200);

struct Packet {
    uint32_t uri;
    uint16_t resCode;
    std::string body;
};
// Cuts the whole packets at the front of `data`; returns the bytes they take. Stops at a
// length below 10, which no packet has.
size_t cutPackets(const char* data, size_t length, std::vector<Packet>* out);

// A blocking socket on loopback, used from a test's own thread as the far end.
class LoopbackPeer {
public:
    LoopbackPeer() = default;
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // Listens on "127.0.0.1" or "::1", port 0; returns the port.
    uint16_t listen(platform::Family family);
    // Accepts one connection within the limit (scaled).
    bool accept(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Connects to the loopback address of `family` at `port`.
    bool connect(platform::Family family, uint16_t port);
    bool sendAll(const std::string& bytes);
    // Reads exactly n bytes within the limit (scaled); false on time-out, error or close.
    bool recvExact(size_t n, std::string* out, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // True when the peer closed the connection within the limit.
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    void close();
    // Closes so that the other end sees a reset (RST) rather than an orderly end.
    void reset();
    platform::SocketHandle connection() const { return m_conn; }

private:
    platform::SocketHandle m_listener = platform::kInvalidSocket;
    platform::SocketHandle m_conn = platform::kInvalidSocket;
};

// A loopback address record.
platform::SockAddr loopback(platform::Family family, uint16_t port);
// A loopback port that was just free: bound, read back and closed again.
uint16_t closedPort(platform::Family family);

// Collects transport log lines ("[sarnic]...") while it lives; lifts the threshold to 7.
class TransLogCapture {
public:
    TransLogCapture();
    ~TransLogCapture();
    bool contains(const std::string& needle) const;
    std::vector<std::string> lines() const;
};

// Runs `selector` on the calling thread until `done()` holds (checked every pass) or the
// limit (scaled) passes; installs a timer alarm that waits `waitMs` per pass while it runs.
bool runLoopUntil(TransCommonV3::SelectorEPoll& selector, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000), uint32_t waitMs = 5);

// While it lives, of the next thread starts `after` succeed and the `count` after them fail as
// if the system had refused a thread; cleared when it goes, so a failed test leaves none behind.
class ThreadStartFaults {
public:
    ThreadStartFaults(int after, int count) { platform::failThreadStartsForTest(after, count); }
    ~ThreadStartFaults() { platform::failThreadStartsForTest(0, 0); }
    ThreadStartFaults(const ThreadStartFaults&) = delete;
    ThreadStartFaults& operator=(const ThreadStartFaults&) = delete;
};

// Records the process's open handles and threads; check() says whether they are back to the
// recorded numbers (waiting a little for threads that are ending).
class ResourceSnapshot {
public:
    ResourceSnapshot();
    bool handlesBack() const;
    bool threadsBack() const;

private:
    int m_handles;
    int m_threads;
};

}  // namespace test
}  // namespace nimbra
