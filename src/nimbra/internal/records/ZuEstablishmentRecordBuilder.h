#pragma once
// Measures how long the access link takes from its start until the login succeeds (discovery,
// connect and login phases). Owned by the AP link; lives on the SDK thread, except that the
// discovery marks (beginQueryingEndpoints, endQueryingEndpoints) also arrive from the discovery
// thread, so every mark is an atomic 64-bit value.
#include <atomic>
#include <cstdint>

#include "nimbra/internal/link/EndPoint.h"

namespace nimbra {
namespace svc {

class ZuEstablishmentRecordBuilder {
public:
    // SDK thread; throws NimbraException elsewhere.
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
    std::atomic<uint64_t> m_startUpTs{0};
    std::atomic<uint64_t> m_queryBegin{0};
    std::atomic<uint64_t> m_queryEnd{0};
    std::atomic<uint64_t> m_connectBegin{0};
    std::atomic<uint64_t> m_connectEnd{0};
    std::atomic<uint64_t> m_loginBegin{0};
    std::atomic<uint64_t> m_loginEnd{0};
    EndPoint m_connected;
};

}  // namespace svc
}  // namespace nimbra
