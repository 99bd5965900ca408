#pragma once
// The callback interfaces through which socket and timer owners plug into an event loop.
// Every callback runs on the loop's thread.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace TransCommonV3 {

class SocketBase;

class SocketHandler {
public:
    // A listening socket has a connection to accept.
    virtual int SocketRead(SocketBase* socket) {
        (void)socket;
        return 0;
    }
    // Raised by no socket; kept so that handlers share one shape.
    virtual int SocketNotify(SocketBase* socket) {
        (void)socket;
        return 0;
    }
    virtual ~SocketHandler() = default;
    // Returns (messages handled, bytes consumed); bytes consumed = kCloseRequest asks the
    // socket to close itself.
    virtual std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length, SocketBase* socket) = 0;
    virtual void onClose(SocketBase* socket) = 0;
    virtual void onConnected(SocketBase* socket) { (void)socket; }
    // Where the next read may land instead of the socket's input buffer, so that the bytes are
    // not copied out of it again; asked only while that buffer is empty. *room bytes at the
    // result; nullptr for the input buffer. What is read there goes to onDirectRecv.
    virtual char* directReadTarget(SocketBase* socket, size_t* room) {
        (void)socket;
        *room = 0;
        return nullptr;
    }
    // n bytes were read at directReadTarget(); false asks the socket to close itself.
    virtual bool onDirectRecv(size_t n, SocketBase* socket) {
        (void)n;
        (void)socket;
        return false;
    }

    static constexpr uint32_t kCloseRequest = 0xFFFFFFFFu;
};

// An interval timer owned by a component; the loop looks at its timers at most every 500 ms,
// and wakes for the earliest due one.
class TimerHandler {
public:
    virtual ~TimerHandler() = default;
    virtual void onTimer() = 0;
    // The loop millisecond from which onTimer may have work: by default every m_interval. A
    // handler whose work comes at a known later time, or only in some states, says so
    // (UINT64_MAX: not before its state changes, which must happen on the loop's thread or come
    // with a wake-up of the loop). Loop thread.
    virtual uint64_t dueMs() { return m_lastFired + m_interval; }

    uint32_t m_interval = 0;   // milliseconds
    uint64_t m_lastFired = 0;  // loop milliseconds; 0 = never
};

}  // namespace TransCommonV3
