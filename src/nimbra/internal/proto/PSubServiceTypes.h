/*
 * Carries a uid and a set of application ids, with one layout for both requests.
 */
#pragma once
// Broadcast subscription requests by application id.
#include <cstdint>
#include <set>

#include "common/Marshallable.h"

namespace nimbra {
namespace protocol {
namespace service {

class PSubServiceTypes : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 0x0009d058;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    uint64_t uid = 0;
    std::set<uint32_t> appIds;
};

// Inherits the fields and both methods, so a layout change in the base reaches this request too.
class PUnsubServiceTypes : public PSubServiceTypes {
public:
    static constexpr uint32_t kUri = 0x0009d158;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
