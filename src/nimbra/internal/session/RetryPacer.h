#pragma once
// Paces the resends that a server can provoke at round-trip speed (re-logins answered with an
// error, and the reconnects asked for by 300, 406 and 409): each delay doubles from 1 s up to
// the 15 s login time-out, drawn at random from the upper quarter below that bound so that many
// clients do not retry in step. Owned by the runtime; SDK thread only. It draws from its own
// generator and never touches the C library's rand() state.
#include <cstdint>
#include <random>

namespace nimbra {
namespace svc {

class RetryPacer {
public:
    static constexpr uint64_t kFirstMs = 1000;
    static constexpr uint64_t kMaxMs = 15000;

    explicit RetryPacer(uint64_t seed);

    // The delay before the next resend, in milliseconds; moves the bound one step up.
    uint64_t nextDelayMs();
    // Back to the first step (after a success or for a new login).
    void reset() { m_boundMs = kFirstMs; }
    uint64_t currentBoundMs() const { return m_boundMs; }

    // A random 32-bit number from the same private generator (the login's instance number).
    uint32_t draw();

private:
    std::mt19937 m_rng;
    uint64_t m_boundMs = kFirstMs;
};

}  // namespace svc
}  // namespace nimbra
