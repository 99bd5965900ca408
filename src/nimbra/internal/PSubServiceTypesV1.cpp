/*
 * Writes and reads uid followed by groupApps, where PSubServiceTypes carries appIds. Both methods
 * must keep the same field order.
 */
#include "nimbra/internal/PSubServiceTypesV1.h"

#include "common/Pack.h"
#include "common/Unpack.h"
#include "common/WireElements.h"

namespace nimbra {
namespace protocol {
namespace service {

void PSubServiceTypesV1::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint64(uid);
    TransCommonV3::wirePut(pack, groupApps);
}

void PSubServiceTypesV1::unmarshal(const TransCommonV3::Unpack& unpack) {
    uid = unpack.pop_uint64();
    TransCommonV3::wireGet(unpack, groupApps);
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
