#pragma once
// A user group: its type and id. Ordered by id, then by type, which is the order sets of groups
// travel in.
#include <cstdint>

#include "common/Marshallable.h"

namespace nimbra {
namespace protocol {
namespace service {

struct UserGroupIdType : TransCommonV3::Marshallable {
    UserGroupIdType() = default;
    UserGroupIdType(uint64_t type, uint64_t id) : userGroupType(type), userGroupId(id) {}

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    bool operator<(const UserGroupIdType& other) const {
        if (userGroupId != other.userGroupId) return userGroupId < other.userGroupId;
        return userGroupType < other.userGroupType;
    }
    bool operator==(const UserGroupIdType& other) const {
        return userGroupId == other.userGroupId && userGroupType == other.userGroupType;
    }

    uint64_t userGroupType = 0;
    uint64_t userGroupId = 0;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
