/*
 * Writes and reads a group as two 64-bit numbers, type before id, although the ordering of groups
 * compares the id first.
 */
#include "nimbra/internal/proto/UserGroupIdType.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

void UserGroupIdType::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint64(userGroupType).push_uint64(userGroupId);
}

void UserGroupIdType::unmarshal(const TransCommonV3::Unpack& unpack) {
    userGroupType = unpack.pop_uint64();
    userGroupId = unpack.pop_uint64();
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
