#include "nimbra/Data.h"

#include <cstring>
#include <string>
#include <vector>

#include "nimbra/internal/values/DataLoan.h"

namespace nimbra {

struct Data::Block {
    std::vector<unsigned char> content;
    std::string proto;
    // Bytes lent by the library for one listener call; they stand in for content while set.
    const unsigned char* lent = nullptr;
    std::size_t lentSize = 0;

    const unsigned char* bytes() const { return lent != nullptr ? lent : content.data(); }
    std::size_t size() const { return lent != nullptr ? lentSize : content.size(); }
    // A copy owns what it shows, lent or not.
    void copyFrom(const Block& other) {
        if (this == &other) return;
        content.assign(other.bytes(), other.bytes() + other.size());
        proto = other.proto;
        lent = nullptr;
        lentSize = 0;
    }
};

Data::Data(const void* content, int size, const char* proto) : m_block(new Block) {
    if (content != nullptr && size > 0) {
        const auto* bytes = static_cast<const unsigned char*>(content);
        m_block->content.assign(bytes, bytes + size);
    }
    if (proto != nullptr) m_block->proto = proto;
}

Data::Data(const Data& other) : m_block(new Block) { m_block->copyFrom(*other.m_block); }

Data& Data::operator=(const Data& other) {
    if (this != &other) m_block->copyFrom(*other.m_block);
    return *this;
}

Data::~Data() { delete m_block; }

const void* Data::content() const { return m_block->bytes(); }
int Data::size() const { return static_cast<int>(m_block->size()); }
const char* Data::proto() const { return m_block->proto.c_str(); }

bool Data::operator==(const Data& other) const {
    const std::size_t n = m_block->size();
    return n == other.m_block->size() && m_block->proto == other.m_block->proto &&
           (n == 0 || std::memcmp(m_block->bytes(), other.m_block->bytes(), n) == 0);
}
bool Data::operator!=(const Data& other) const { return !(*this == other); }

namespace internal {

void DataLoan::lend(Data& data, const void* bytes, std::size_t size) {
    // Nothing to lend reads as an empty body, as an owned empty one does.
    data.m_block->lent = size > 0 ? static_cast<const unsigned char*>(bytes) : nullptr;
    data.m_block->lentSize = size > 0 ? size : 0;
}

void DataLoan::endLoan(Data& data) {
    data.m_block->lent = nullptr;
    data.m_block->lentSize = 0;
}

}  // namespace internal
}  // namespace nimbra
