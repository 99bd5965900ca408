#pragma once
// Application-level heartbeat: the ping carries a marshalled APPingContext that the pong echoes.
#include <cstdint>
#include <set>
#include <string>

#include "common/Marshallable.h"
#include "common/VSMarshallable.h"

namespace TransCommonV3 {

// Not versioned: marshalled alone it is exactly the 4 bytes of sendTs.
class APPingContext : public Marshallable {
public:
    void marshal(Pack& pack) const override;
    void unmarshal(const Unpack& unpack) override;

    uint32_t sendTs = 0;
};

class PCS_APPing : public VSMarshallable {
public:
    static constexpr uint32_t kUri = 0x000c1e04;

    void vsMarshal(PackView& pack) const override;
    void vsUnmarshal(UnpackView& unpack) override;

    std::string context;
    uint32_t rtt = 0;  // fields rtt..apIp are one optional group
    uint8_t reserved8a = 0;
    uint8_t reserved8b = 0;
    uint16_t reserved16 = 0;
    uint32_t sdkVersion = 0;
    uint32_t apIp = 0;
};

class PCS_APPong : public VSMarshallable {
public:
    static constexpr uint32_t kUri = 0x000c1f04;

    void vsMarshal(PackView& pack) const override;
    void vsUnmarshal(UnpackView& unpack) override;

    std::set<uint32_t> idSet;
    uint32_t serverTs = 0;  // optional
    std::string context;    // optional
};

}  // namespace TransCommonV3
