/*
 * Declares three messages that supply only their body through vsMarshal and vsUnmarshal, leaving
 * the versioned framing to the base class. Their kUri values differ, which tells them apart.
 */
#pragma once
// Logout request and answer, and the AP's forced log-out notice.
#include <cstdint>
#include <string>

#include "common/VSMarshallable.h"

namespace TransCommonV3 {

class PCS_APLogout : public VSMarshallable {
public:
    static constexpr uint32_t kUri = 0x000c2004;

    void vsMarshal(PackView& pack) const override;
    void vsUnmarshal(UnpackView& unpack) override;

    uint32_t appId = 0;
    uint8_t logoutFlag = 0;
};

// Carries the app id alone, with no result code to inspect.
class PCS_APLogoutRes : public VSMarshallable {
public:
    static constexpr uint32_t kUri = 0x000c2104;

    void vsMarshal(PackView& pack) const override;
    void vsUnmarshal(UnpackView& unpack) override;

    uint32_t m_uAppID = 0;
};

// Adds a text and a number to the app id, which the plain answer lacks.
class PCS_APForceOut : public VSMarshallable {
public:
    static constexpr uint32_t kUri = 0x000c2204;

    void vsMarshal(PackView& pack) const override;
    void vsUnmarshal(UnpackView& unpack) override;

    uint32_t appId = 0;
    std::string desc;
    uint32_t code = 0;
    uint32_t reserved = 0;
};

}  // namespace TransCommonV3
