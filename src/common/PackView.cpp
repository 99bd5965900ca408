#include "common/PackView.h"

namespace TransCommonV3 {

PackView& PackView::push_varstr(const void* bytes, std::size_t n) {
    if (n > Pack::kMaxVarstr) throw MarshalError("push_varstr: Varstrtoo big", Pack::kVarstrTooBig);
    const std::size_t before = m_pack.buffer().size();
    m_pack.push_varstr(bytes, n);
    if (m_pack.buffer().size() == before) m_pack.setError(Pack::kGrowFailed);
    return *this;
}

PackView& PackView::push_varstr32(const void* bytes, std::size_t n) {
    const std::size_t before = m_pack.buffer().size();
    m_pack.push_varstr32(bytes, n);
    if (m_pack.buffer().size() == before) m_pack.setError(Pack::kGrowFailed);
    return *this;
}

void PackView::push_TLV(uint8_t tag, const Marshallable& value) {
    PackBlockBuffer& buffer = m_pack.buffer();
    const std::size_t start = buffer.size();
    push_uint32(0);
    if (buffer.size() == start) return;  // already marked as a grow failure
    value.marshal(m_pack);
    const std::size_t length = buffer.size() - start;
    if (length > kMaxTLVLength) {
        buffer.resize(start);
        throw MarshalError("push_TLV: value too big", Pack::kGrowFailed);
    }
    m_pack.replace_uint32(start, (static_cast<uint32_t>(tag) << 24) | static_cast<uint32_t>(length));
}

}  // namespace TransCommonV3
