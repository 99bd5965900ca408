#pragma once
// An owned byte payload with an optional protocol tag.
#include "nimbra/Export.h"

namespace nimbra {

namespace internal {
struct DataLoan;
}

class NIMBRA_API Data {
public:
    // Copies `size` bytes of `content` and the tag; a negative size counts as 0.
    Data(const void* content = nullptr, int size = 0, const char* proto = nullptr);
    Data(const Data& other);
    Data& operator=(const Data& other);
    ~Data();

    const void* content() const;
    int size() const;
    // The tag, or "" when none was given.
    const char* proto() const;

    // Equal sizes, equal tags as text and equal bytes.
    bool operator==(const Data& other) const;
    bool operator!=(const Data& other) const;

private:
    friend struct internal::DataLoan;
    struct Block;
    Block* m_block;
};

}  // namespace nimbra
