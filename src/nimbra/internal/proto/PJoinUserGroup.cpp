/*
 * Writes and reads uid, groups and extend in one fixed order; unlike in the pushes, unmarshal
 * treats no field as optional, so both methods must change together.
 */
#include "nimbra/internal/proto/PJoinUserGroup.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

void PJoinUserGroup::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint64(uid);
    pack.push_container(groups);
    pack.push_varstr(extend);
}

void PJoinUserGroup::unmarshal(const TransCommonV3::Unpack& unpack) {
    uid = unpack.pop_uint64();
    unpack.pop_container(groups);
    extend = unpack.pop_varstr();
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
