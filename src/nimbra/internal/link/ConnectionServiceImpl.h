#pragma once
// The bridge between the AP link and the transport facade. Owns one transport interface and
// one thread that waits for transport events and turns them into ConnectionCallback calls.
// start, stop and connect run on the SDK thread and throw NimbraException elsewhere; the
// callback is called only on the service thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "nimbra/internal/link/ConnectionService.h"
#include "nimbra/internal/link/ConnectionServiceAdatper.h"

namespace SarnicTrans {
class SarnicTransIf;
}

namespace nimbra {

class ConnectionServiceImpl : public ConnectionService {
public:
    // The most one data event hands on (more when one packet is longer).
    static constexpr uint32_t kRecvBufferSize = 32768;
    static constexpr uint64_t kLogIntervalMs = 5000;

    explicit ConnectionServiceImpl(uint32_t type = 1);
    // Stops a service still running, from whatever thread destroys it.
    ~ConnectionServiceImpl() override;
    ConnectionServiceImpl(const ConnectionServiceImpl&) = delete;
    ConnectionServiceImpl& operator=(const ConnectionServiceImpl&) = delete;

    void start(ConnectionCallback* callback) override;
    void stop() override;
    uint64_t connect(const EndPoint& endpoint) override;
    // Safe from any thread. Only between start and stop, which deletes the transport.
    void close(uint64_t connId) override;
    // Safe from any thread. Only between start and stop, which deletes the transport.
    bool send(uint64_t connId, const char* data, uint32_t length) override;

private:
    // The SDK-thread check: the adapter's where there is one, else the dispatcher's.
    void _checkThread();
    void _run();
    // Milliseconds until the next statistics line may be written.
    uint32_t _msUntilTransLog() const;
    static void _wakeForClock(void* self);
    void _transLog();
    void _stop();
    const char* _tag() const;

    SarnicTrans::SarnicTransIf* m_transport = nullptr;
    ConnectionCallback* m_callback = nullptr;  // written only while no service thread runs
    std::atomic<uint8_t> m_running{0};
    std::unique_ptr<std::thread> m_thread;
    uint32_t m_type;
    std::shared_ptr<ConnectionServiceAdatper> m_adapter;
    // Log-only counters; atomics because the statistics line reads both sides on the service thread.
    std::atomic<uint64_t> m_sendTotalLen{0};
    std::atomic<uint64_t> m_sendTotalCount{0};
    std::atomic<uint64_t> m_lastSendTs{0};
    uint64_t m_recvTotalLen = 0;
    uint64_t m_recvTotalCount = 0;
    uint64_t m_lastRecvTs = 0;
    uint64_t m_lastLogTs = 0;  // steady ms
};

}  // namespace nimbra
