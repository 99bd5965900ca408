#include "nimbra/Data.h"

#include <cstring>
#include <string>
#include <vector>

namespace nimbra {

struct Data::Block {
    std::vector<unsigned char> content;
    std::string proto;
};

Data::Data(const void* content, int size, const char* proto) : m_block(new Block) {
    if (content != nullptr && size > 0) {
        const auto* bytes = static_cast<const unsigned char*>(content);
        m_block->content.assign(bytes, bytes + size);
    }
    if (proto != nullptr) m_block->proto = proto;
}

Data::Data(const Data& other) : m_block(new Block(*other.m_block)) {}

Data& Data::operator=(const Data& other) {
    if (this != &other) *m_block = *other.m_block;
    return *this;
}

Data::~Data() { delete m_block; }

const void* Data::content() const { return m_block->content.data(); }
int Data::size() const { return static_cast<int>(m_block->content.size()); }
const char* Data::proto() const { return m_block->proto.c_str(); }

bool Data::operator==(const Data& other) const {
    return m_block->content == other.m_block->content && m_block->proto == other.m_block->proto;
}
bool Data::operator!=(const Data& other) const { return !(*this == other); }

}  // namespace nimbra
