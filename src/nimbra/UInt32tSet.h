#pragma once
// An ordered set of 32-bit values.
#include <cstdint>

#include "nimbra/Export.h"

namespace nimbra {

class NIMBRA_API UInt32tSet {
public:
    UInt32tSet();
    UInt32tSet(const UInt32tSet& other);
    UInt32tSet& operator=(const UInt32tSet& other);
    ~UInt32tSet();

    void insert(uint32_t value);
    void erase(uint32_t value);
    int count() const;
    // The i-th smallest value; the caller keeps i below count().
    uint32_t valueAt(int i) const;

private:
    struct Block;
    Block* m_block;
};

}  // namespace nimbra
