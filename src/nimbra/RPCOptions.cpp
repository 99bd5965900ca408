/*
 * Keeps a list of intervals in an owned block that is cloned on copy; the setters replace the
 * whole list.
 */
#include "nimbra/RPCOptions.h"

#include <cstddef>
#include <vector>

namespace nimbra {

// The header's extern declaration gives this const external linkage; without it the constant would
// be local to this source.
const int kDefaultTimeoutInterval = 10;

struct RPCOptions::Block {
    std::vector<int> intervals;
};

// The inner braces make a list of one element, 10, not ten zeros.
RPCOptions::RPCOptions() : m_block(new Block{{kDefaultTimeoutInterval}}) {}
RPCOptions::RPCOptions(const RPCOptions& other) : m_block(new Block(*other.m_block)) {}

RPCOptions& RPCOptions::operator=(const RPCOptions& other) {
    if (this != &other) *m_block = *other.m_block;
    return *this;
}

RPCOptions::~RPCOptions() { delete m_block; }

void RPCOptions::setTimeoutInterval(int interval) { m_block->intervals.assign(1, interval); }

void RPCOptions::setTimeoutIntervals(int count, const int* intervals) {
    // Cleared first, so a null array or a count of 0 or less leaves no intervals.
    m_block->intervals.clear();
    if (count > 0 && intervals != nullptr) m_block->intervals.assign(intervals, intervals + count);
}

int RPCOptions::numberOfTimeoutIntervals() const { return static_cast<int>(m_block->intervals.size()); }
int RPCOptions::timeoutIntervalAt(int i) const { return m_block->intervals[static_cast<size_t>(i)]; }

}  // namespace nimbra
