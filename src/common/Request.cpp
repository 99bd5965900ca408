#include "common/Request.h"

namespace TransCommonV3 {

std::string uriText(uint32_t uri) { return "uri(" + std::to_string(uri >> 8) + "|" + std::to_string(uri & 255) + ")"; }

Request::HeadStatus Request::readHead() {
    length = up.pop_uint32();
    uri = up.pop_uint32();
    resCode = up.pop_uint16();
    if (up.failed()) return kIncomplete;
    if (length < kSize) return kMalformed;
    if (m_available < length) return kIncomplete;
    // The body reader ends with this packet, so a message's optional trailing fields never
    // reach into the packet behind it.
    up = Unpack(m_packet + kSize, length - kSize);
    return kComplete;
}

}  // namespace TransCommonV3
