#include "common/VSMarshallable.h"

namespace TransCommonV3 {

void VSMarshallable::marshal(Pack& pack) const {
    PackView view(pack);
    viewMarshal(view);
}

void VSMarshallable::unmarshal(const Unpack& unpack) {
    UnpackView view(unpack);
    viewUnmarshal(view);
}

void VSMarshallable::viewMarshal(PackView& pack) const {
    const std::size_t headerPos = pack.bufferSize();
    pack.push_uint32(0);
    if (pack.bufferSize() == headerPos) return;  // the Pack is marked; nothing to frame
    vsMarshal(pack);
    const std::size_t bodyLength = pack.bufferSize() - headerPos - 4;
    if (bodyLength > kMaxBodyLength) {
        // The length would not fit its 28 bits; refuse the packet rather than frame it wrongly.
        pack.pack().buffer().resize(headerPos);
        pack.pack().setError(Pack::kGrowFailed);
        return;
    }
    pack.pack().replace_uint32(headerPos,
                               static_cast<uint32_t>(bodyLength) | (static_cast<uint32_t>(m_version & 15) << 28));
}

void VSMarshallable::viewUnmarshal(UnpackView& unpack) {
    if (unpack.remaining() >= 4 && (unpack.peek_uint32() & kMaxBodyLength) > unpack.remaining() - 4)
        throw MarshalError("VS: not enough data");
    const uint32_t vs = unpack.pop_uint32();  // throws for a short header
    const std::size_t bodyLength = vs & kMaxBodyLength;
    m_version = static_cast<uint8_t>(vs >> 28);
    m_bytesBeyondBody = static_cast<uint32_t>(unpack.remaining() - bodyLength);
    Unpack body(unpack.data(), bodyLength);
    UnpackView bodyView(body);
    vsUnmarshal(bodyView);
    if (body.failed()) unpack.unpack().setError(body.error());
    unpack.skip(bodyLength);
}

}  // namespace TransCommonV3
