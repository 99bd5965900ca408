/*
 * Counts received bytes in and out against a cap, and holds a reader back while the cap is
 * reached. take returns the generation its bytes were counted under, and giveBack needs that same
 * value with them. Opening or closing starts a new generation at zero, so late give-backs from an
 * earlier run change nothing.
 */
#include "nimbra/internal/link/RecvGate.h"

#include <algorithm>

namespace nimbra {
namespace svc {

RecvGate::RecvGate(size_t cap, ConsumerRunning consumerRunning)
    : m_cap(cap), m_consumerRunning(std::move(consumerRunning)) {}

void RecvGate::_restart(bool open) {
    // Held across both stores and the notify, so a waiter cannot miss the change between its look
    // at the state and its sleep. The peak carries over.
    std::lock_guard<std::mutex> guard(m_lock);
    const uint64_t generation = (_generationOf(m_word.load()) + 1) & (~uint64_t{0} >> kBytesBits);
    m_open.store(open);
    m_word.store(generation << kBytesBits);
    m_cv.notify_all();
}

void RecvGate::open() { _restart(true); }

void RecvGate::close() { _restart(false); }

uint64_t RecvGate::_add(size_t bytes) {
    uint64_t word = m_word.load();
    uint64_t next;
    do {
        // Saturates: a carry out of the low 40 bits would change the generation.
        next = (word & ~kBytesMask) | std::min<uint64_t>(_bytesOf(word) + bytes, kBytesMask);
    } while (!m_word.compare_exchange_weak(word, next));
    const size_t now = static_cast<size_t>(_bytesOf(next));
    size_t peak = m_peak.load();
    while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
    }
    return _generationOf(next);
}

uint64_t RecvGate::take(size_t bytes) {
    // The cap is tested before the piece is added, so one may overshoot it: with a cap of 100 and
    // 99 in flight, a piece of 50 enters at once and makes 149.
    auto mustWait = [this] { return m_open.load() && _bytesOf(m_word.load()) >= m_cap; };
    if (mustWait()) {
        std::unique_lock<std::mutex> lock(m_lock);
        // Counted as waiting before the count is looked at again: a give-back after that look
        // sees the waiter and wakes it.
        m_waiting.fetch_add(1);
        while (mustWait()) {
            m_cv.wait_for(lock, kRecheck);
            // A consumer that stopped gives nothing back: waiting on would never end.
            if (m_consumerRunning && !m_consumerRunning()) break;
        }
        m_waiting.fetch_sub(1);
    }
    return _add(bytes);
}

void RecvGate::giveBack(uint64_t generation, size_t bytes) {
    uint64_t word = m_word.load();
    uint64_t next;
    do {
        if (_generationOf(word) != generation) return;
        // Stops at zero: a borrow would change the generation.
        next = word - std::min<uint64_t>(_bytesOf(word), bytes);
    } while (!m_word.compare_exchange_weak(word, next));
    if (m_waiting.load() != 0 && _bytesOf(next) < m_cap) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_cv.notify_all();
    }
}

size_t RecvGate::inFlight() const { return static_cast<size_t>(_bytesOf(m_word.load())); }

size_t RecvGate::peak() const { return m_peak.load(); }

}  // namespace svc
}  // namespace nimbra
