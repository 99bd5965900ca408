#include "nimbra/internal/link/RecvGate.h"

#include <algorithm>

namespace nimbra {
namespace svc {

RecvGate::RecvGate(size_t cap, ConsumerRunning consumerRunning)
    : m_cap(cap), m_consumerRunning(std::move(consumerRunning)) {}

void RecvGate::open() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_generation;
    m_inFlight = 0;
    m_open = true;
    m_cv.notify_all();
}

void RecvGate::close() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = false;
    ++m_generation;
    m_inFlight = 0;
    m_cv.notify_all();
}

uint64_t RecvGate::take(size_t bytes) {
    std::unique_lock<std::mutex> lock(m_lock);
    while (m_open && m_inFlight >= m_cap) {
        m_cv.wait_for(lock, kRecheck);
        // A consumer that stopped gives nothing back: waiting on would never end.
        if (m_consumerRunning && !m_consumerRunning()) break;
    }
    m_inFlight += bytes;
    m_peak = std::max(m_peak, m_inFlight);
    return m_generation;
}

void RecvGate::giveBack(uint64_t generation, size_t bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (generation != m_generation) return;
    m_inFlight -= std::min(m_inFlight, bytes);
    m_cv.notify_all();
}

size_t RecvGate::inFlight() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inFlight;
}

size_t RecvGate::peak() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peak;
}

}  // namespace svc
}  // namespace nimbra
