/*
 * Writes and reads the uid followed by the map from group to application ids, both fields being
 * expected when read.
 */
#include "nimbra/internal/proto/PSubServiceTypesV1.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

void PSubServiceTypesV1::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint64(uid);
    pack.push_container(groupApps);
}

void PSubServiceTypesV1::unmarshal(const TransCommonV3::Unpack& unpack) {
    uid = unpack.pop_uint64();
    unpack.pop_container(groupApps);
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
