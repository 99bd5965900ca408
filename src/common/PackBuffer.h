#pragma once
// Builds one packet: a 10-byte header (u32 length, u32 uri, u16 resCode) and the body a message
// marshals. Owns its buffer; reused by a sender from one packet to the next.
#include <cstddef>
#include <cstdint>

#include "common/Marshallable.h"
#include "common/Pack.h"

namespace TransCommonV3 {

class PackBuffer {
public:
    static constexpr std::size_t kHeaderSize = 10;
    static constexpr uint16_t kDefaultResCode = 200;

    PackBuffer();
    PackBuffer(const PackBuffer&) = delete;
    PackBuffer& operator=(const PackBuffer&) = delete;

    // Exactly the 10 header bytes, both error codes cleared, resCode 200.
    void reset();
    // A MarshalError thrown by a writer view (an oversized varstr or TLV element) does not leave
    // here: it marks the body Pack (5 for the varstr, 2 for the element) so that finish() refuses
    // the packet, and its text is kept as thrownText().
    void marshal(uint32_t uri, const Marshallable& message);
    const char* thrownText() const { return m_thrown; }
    // Writes the header; false when either Pack failed or a header field cannot be written.
    bool finish();

    const char* data() const { return m_buffer.data(); }
    std::size_t bodySize() const { return m_buffer.size() - kHeaderSize; }
    std::size_t packetSize() const { return kHeaderSize + bodySize(); }

    Pack& headerPack() { return m_header; }
    Pack& bodyPack() { return m_body; }

    uint32_t length = 0;
    uint32_t uri = 0;
    uint16_t resCode = kDefaultResCode;

private:
    PackBlockBuffer m_buffer;
    Pack m_header;
    Pack m_body;
    const char* m_thrown = nullptr;
};

}  // namespace TransCommonV3
