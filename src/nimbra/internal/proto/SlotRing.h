#pragma once
// A first-in first-out queue of records in one array that doubles when full and never shrinks,
// so that a queue in steady use allocates nothing: its slots are reused in turn. Owns its
// records. Not thread-safe: the owner's thread, or under the owner's lock.
#include <cstddef>
#include <utility>
#include <vector>

namespace nimbra {
namespace svc {

template <typename T> class SlotRing {
public:
    SlotRing() = default;
    SlotRing(const SlotRing&) = delete;
    SlotRing& operator=(const SlotRing&) = delete;

    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    std::size_t capacity() const { return m_slots.size(); }
    T& front() { return m_slots[m_head]; }
    const T& front() const { return m_slots[m_head]; }
    T& operator[](std::size_t i) { return m_slots[(m_head + i) & (m_slots.size() - 1)]; }
    const T& operator[](std::size_t i) const { return m_slots[(m_head + i) & (m_slots.size() - 1)]; }

    void push_back(T&& value) {
        if (m_count == m_slots.size()) _grow();
        m_slots[(m_head + m_count) & (m_slots.size() - 1)] = std::move(value);
        ++m_count;
    }
    // The first record is reset to a new one (whatever it held is let go now) and leaves.
    void pop_front() {
        m_slots[m_head] = T();
        m_head = (m_head + 1) & (m_slots.size() - 1);
        --m_count;
    }
    void swap(SlotRing& other) {
        m_slots.swap(other.m_slots);
        std::swap(m_head, other.m_head);
        std::swap(m_count, other.m_count);
    }
    void clear() {
        while (m_count != 0) pop_front();
        m_head = 0;
    }

private:
    void _grow() {
        // A power of two, so that an index wraps with a mask.
        std::vector<T> slots(m_slots.empty() ? 8 : 2 * m_slots.size());
        for (std::size_t i = 0; i < m_count; ++i) slots[i] = std::move((*this)[i]);
        m_slots.swap(slots);
        m_head = 0;
    }

    std::vector<T> m_slots;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

}  // namespace svc
}  // namespace nimbra
