#include "common/PackBuffer.h"

#include "common/MarshalError.h"

namespace TransCommonV3 {

PackBuffer::PackBuffer() : m_header(m_buffer, 0), m_body(m_buffer, kHeaderSize) { reset(); }

void PackBuffer::reset() {
    // Cuts off the old body but keeps the storage for the next packet.
    m_buffer.resize(kHeaderSize);
    m_header.clearError();
    m_body.clearError();
    m_thrown = nullptr;
    resCode = kDefaultResCode;
}

void PackBuffer::marshal(uint32_t packetUri, const Marshallable& message) {
    uri = packetUri;
    try {
        message.marshal(m_body);
    } catch (const MarshalError& e) {
        m_thrown = e.what();
        m_body.setError(e.packError() != Pack::kNoError ? e.packError() : uint8_t{Pack::kGrowFailed});
    }
}

bool PackBuffer::finish() {
    if (m_body.failed() || m_header.failed()) return false;
    if (!m_header.replace_uint32(0, length) || !m_header.replace_uint32(4, uri) || !m_header.replace_uint16(8, resCode))
        return false;
    length = static_cast<uint32_t>(packetSize());
    return m_header.replace_uint32(0, length);
}

}  // namespace TransCommonV3
