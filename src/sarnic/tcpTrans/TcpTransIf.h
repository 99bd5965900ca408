#pragma once
// The TCP engine's entry operations. Safe from any thread. They touch only the cross-thread
// managers and wake the transport thread through its pipe.
#include <cstddef>
#include <cstdint>

#include "common/RecvLoan.h"
#include "common/TransLog.h"
#include "sarnic/tcpTrans/TcpTransDefs.h"

namespace TcpTransV1 {

// The facade's six-word start configuration: the third word is the log sink, the fourth the
// requested transport modes. The other four are reserved: they go to the engine unchanged and
// nothing reads them; each is named for its place among the six.
struct TransConfig {
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    TransCommonV3::LogSinkFn logSink = nullptr;
    uint16_t transMode = 0;
    uint32_t reserved5 = 0;
    uint32_t reserved6 = 0;
};

class TcpTransIf {
public:
    static bool init(const TransConfig& config);
    // Asks the transport thread to stop; joinThread() waits for it.
    static void unInit();
    static void joinThread();
    // For a thread that has not ended within its owner's bound (stuck in a host's log sink, say):
    // leaves it running unjoined, pins the module so that its code stays loaded whatever the
    // host unloads, and mutes the transport log so that it makes no further host call on its
    // way out. A start is refused until it has ended; that start then joins it.
    static void abandonThread();
    static bool threadRunning();

    // The new session id, 0 when refused; the outcome arrives as event 1 or 2.
    static uint32_t connect(const char* address, uint16_t port, uint16_t prototype, uint8_t waitForKeyExchange,
                            void* extra);
    // Bytes queued: length, or 0 (no such session, or its queue is full).
    static int send(uint32_t sessionId, const char* data, uint32_t length);
    static int read(uint32_t sessionId, char* buffer, uint32_t size);
    // The receive queue's bytes lent instead of copied (TcpMutexTransactionManager::lendReceived).
    static TransCommonV3::RecvLoan lend(uint32_t sessionId, uint32_t size);
    static void close(uint32_t sessionId);
    static void setConfig(uint32_t sessionId, ConfigKey key, uint32_t value);
    static bool hasData(uint32_t sessionId);
    // The reader has taken the session's end: its remaining queues go.
    static void release(uint32_t sessionId);
    static void setListener(TransCommonV3::CallBackBase* listener);
};

}  // namespace TcpTransV1
