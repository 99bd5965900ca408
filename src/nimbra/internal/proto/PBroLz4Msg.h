#pragma once
// LZ4-compressed envelope: one block of the AP's compressed stream. The data read points into
// the received packet, which must outlive the message. The library only reads it; writing
// exists for peers and tests.
#include <cstdint>

#include "common/Marshallable.h"
#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

class PBroLz4Msg : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 0x00100858;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    uint32_t reserved32 = 0;
    TransCommonV3::Varstr data;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
