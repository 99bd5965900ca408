#pragma once
// Measures how long the access link takes from its start until the login succeeds (discovery,
// connect and login phases) and sends one success or one time-out record per start to the
// session's analytics proxy. Owned by the AP link; lives on the SDK thread, except that the
// discovery marks (beginQueryingEndpoints, endQueryingEndpoints) also arrive from the discovery
// thread, so every mark is an atomic 64-bit value.
#include <atomic>
#include <cstdint>
#include <memory>

#include "nimbra/internal/core/EndPoint.h"

namespace nimbra {
namespace svc {

class ZuEstablishmentRecordBuilder {
public:
    static constexpr uint64_t kRecordId = 50563;
    static constexpr int kTimeoutSeconds = 60;

    ZuEstablishmentRecordBuilder();
    ZuEstablishmentRecordBuilder(const ZuEstablishmentRecordBuilder&) = delete;
    ZuEstablishmentRecordBuilder& operator=(const ZuEstablishmentRecordBuilder&) = delete;

    // SDK thread; throws NimbraException elsewhere (as do the connect and login marks).
    void start();
    // SDK thread; throws NimbraException elsewhere.
    void stop();
    // Safe from any thread.
    void beginQueryingEndpoints();
    // Safe from any thread.
    void endQueryingEndpoints();
    void beginConnecting();
    void endConnecting(const EndPoint& connected);
    void beginLogining();
    void endLogining();

private:
    void _reset();
    void _reportSuccess();
    void _reportTimeout();
    // The time from this start to a mark, or 0 when the mark was not set in this start.
    uint64_t _since(uint64_t mark) const;

    std::atomic<uint64_t> m_startUpTs{0};
    std::atomic<uint64_t> m_queryBegin{0};
    std::atomic<uint64_t> m_queryEnd{0};
    std::atomic<uint64_t> m_connectBegin{0};
    std::atomic<uint64_t> m_connectEnd{0};
    std::atomic<uint64_t> m_loginBegin{0};
    std::atomic<uint64_t> m_loginEnd{0};
    EndPoint m_connected;
    bool m_reported = false;
    // Which start the pending time-out belongs to; a stop or the next start retires it.
    uint64_t m_generation = 0;
    // Scheduled tasks hold it weakly, so that one outliving the builder does nothing.
    std::shared_ptr<int> m_life;
};

// The 32-bit build must not split a mark into two halves that threads see apart.
static_assert(std::atomic<uint64_t>::is_always_lock_free, "64-bit marks must be lock-free atomics");

}  // namespace svc
}  // namespace nimbra
