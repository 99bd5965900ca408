/*
 * Declares the messages that ask LBS for AP hosts and return them. A caller fills PCS_GetAPInfo,
 * reads PCS_GetAPInfoRes and takes the hosts from apList, which chooses between the two lists the
 * answer can hold.
 */
#pragma once
// LBS request for AP endpoints, its answer and the AP host record of the answer's lists.
#include <cstdint>
#include <map>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "common/Marshallable.h"

namespace nimbra {

// Pairs one ip with a list of ports, so a single record can describe several endpoints.
class CAPInfo : public TransCommonV3::Marshallable {
public:
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    std::string ip;
    uint32_t reserved = 0;
    std::vector<uint16_t> ports;
};

class PCS_GetAPInfo : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 29470;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    uint64_t uid = 0;
    uint32_t appId = 0;
    uint32_t reserved1 = 0;
    std::string reserved2;
    uint32_t sdkVersion = 0;
    std::string version;
    std::string appName;
    std::string reserved3;
    // A set, so duplicates collapse; reserved5 is a vector of pairs and can keep repeated numbers
    // and their order.
    std::set<uint32_t> reserved4;
    std::vector<std::pair<uint32_t, std::string>> reserved5;
    // Starts with all bits set, unlike the other numbers of the request, which start at 0.
    uint32_t reserved6 = 0xFFFFFFFFu;
    uint32_t reserved7 = 0;
    std::string traceId;
    uint16_t reserved8 = 0;
};

class PCS_GetAPInfoRes : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 29726;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    // The grouped lists in ascending key order when there are any, apInfos otherwise.
    std::vector<CAPInfo> apList() const;

    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint32_t ispType = 0;  // only the low 16 bits travel
    std::vector<CAPInfo> apInfos;
    uint32_t reserved3 = 0;
    // Stays 0 when the answer ends before it, so 0 does not prove that the field was sent.
    uint32_t resCode = 0;
    std::string reserved4;
    uint32_t reserved5 = 0;
    uint32_t reserved6 = 0;
    std::string traceId;
    uint32_t reserved7 = 0;
    uint32_t reserved8 = 0;
    std::map<std::string, std::string> serverExtent;
    std::string localIpV6;
    // Last on the wire and optional; when it has no keys, apList falls back to apInfos.
    std::map<uint32_t, std::vector<CAPInfo>> groupedApInfos;
};

}  // namespace nimbra
