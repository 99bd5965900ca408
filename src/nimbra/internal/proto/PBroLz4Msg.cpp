/*
 * Carries one compressed block behind a 32-bit field; reading keeps a pointer and size instead of
 * copying the block.
 */
#include "nimbra/internal/proto/PBroLz4Msg.h"

#include "common/Pack.h"

namespace nimbra {
namespace protocol {
namespace service {

void PBroLz4Msg::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint32(reserved32).push_varstr32(data.data, data.size);
}

void PBroLz4Msg::unmarshal(const TransCommonV3::Unpack& unpack) {
    reserved32 = unpack.pop_uint32();
    data = unpack.pop_varstr32_ptr();
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
