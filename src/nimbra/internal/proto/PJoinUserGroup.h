/*
 * Carries one uid, a set of groups and an extend text; both requests share these fields and their
 * layout.
 */
#pragma once
// Requests to join and leave user groups.
#include <cstdint>
#include <set>
#include <string>

#include "common/Marshallable.h"
#include "nimbra/internal/proto/UserGroupIdType.h"

namespace nimbra {
namespace protocol {
namespace service {

class PJoinUserGroup : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 0x0009ce58;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    uint64_t uid = 0;
    std::set<UserGroupIdType> groups;
    std::string extend;
};

// Differs from the join request only in kUri, which hides the base constant and is not virtual.
class PLeaveUserGroup : public PJoinUserGroup {
public:
    static constexpr uint32_t kUri = 0x0009cf58;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
