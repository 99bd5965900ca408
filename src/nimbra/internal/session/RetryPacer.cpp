/*
 * Draws each delay from the current bound, then raises the bound for the next call.
 */
#include "nimbra/internal/session/RetryPacer.h"

#include <algorithm>

namespace nimbra {
namespace svc {

// Folds the high half into the low, because the generator's seed holds 32 bits.
RetryPacer::RetryPacer(uint64_t seed) : m_rng(static_cast<std::mt19937::result_type>(seed ^ (seed >> 32))) {}

uint64_t RetryPacer::nextDelayMs() {
    const uint64_t bound = m_boundMs;
    const uint64_t spread = bound / 4;
    std::uniform_int_distribution<uint64_t> jitter(0, spread);
    // A bound of 1000 gives 750 to 1000; later bounds are 2000, 4000, 8000, then 15000.
    const uint64_t delay = bound - jitter(m_rng);
    m_boundMs = std::min(kMaxMs, bound * 2);
    return delay;
}

uint32_t RetryPacer::draw() { return static_cast<uint32_t>(m_rng()); }

}  // namespace svc
}  // namespace nimbra
