/*
 * Keeps distinct 32-bit values in ascending order in a vector that each set owns alone. insert and
 * erase find their place by binary search, which relies on that order.
 */
#include "nimbra/UInt32tSet.h"

#include <algorithm>
#include <vector>

namespace nimbra {

// A sorted vector: sets are small and valueAt is read far more often than the set changes.
struct UInt32tSet::Block {
    std::vector<uint32_t> values;
};

UInt32tSet::UInt32tSet() : m_block(new Block) {}
UInt32tSet::UInt32tSet(const UInt32tSet& other) : m_block(new Block(*other.m_block)) {}
UInt32tSet& UInt32tSet::operator=(const UInt32tSet& other) {
    if (this != &other) *m_block = *other.m_block;
    return *this;
}
UInt32tSet::~UInt32tSet() { delete m_block; }

void UInt32tSet::insert(uint32_t value) {
    auto& v = m_block->values;
    auto it = std::lower_bound(v.begin(), v.end(), value);
    // lower_bound gives the first element not below value: 5 goes into {3, 7} just before the 7,
    // and a second 5 is dropped.
    if (it == v.end() || *it != value) v.insert(it, value);
}

void UInt32tSet::erase(uint32_t value) {
    auto& v = m_block->values;
    auto it = std::lower_bound(v.begin(), v.end(), value);
    // Erasing an absent value changes nothing.
    if (it != v.end() && *it == value) v.erase(it);
}

int UInt32tSet::count() const { return static_cast<int>(m_block->values.size()); }
uint32_t UInt32tSet::valueAt(int i) const { return m_block->values[static_cast<size_t>(i)]; }

}  // namespace nimbra
