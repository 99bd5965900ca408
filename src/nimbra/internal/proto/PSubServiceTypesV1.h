/*
 * Carries a uid and, for each user group, a set of application ids. The map is ordered by
 * UserGroupIdType's own comparison, by id first.
 */
#pragma once
// Subscription requests for application ids within user groups.
#include <cstdint>
#include <map>
#include <set>

#include "common/Marshallable.h"
#include "nimbra/internal/proto/UserGroupIdType.h"

namespace nimbra {
namespace protocol {
namespace service {

class PSubServiceTypesV1 : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 0x0009d858;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    uint64_t uid = 0;
    std::map<UserGroupIdType, std::set<uint32_t>> groupApps;
};

// Only kUri tells this request from the subscribing one; fields and layout are inherited.
class PUnsubServiceTypesV1 : public PSubServiceTypesV1 {
public:
    static constexpr uint32_t kUri = 0x0009d958;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
