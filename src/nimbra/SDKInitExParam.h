#pragma once
// The extra parameters of svc::init and svc::initWithTest.
#include <cstdint>
#include <string>

#include "nimbra/Export.h"

namespace nimbra {

struct NIMBRA_API SDKInitExParam {
    uint32_t appFaction = 0;
    // High 32 bits go out as the login's appKey, low 32 bits as terminalTypeLow.
    uint64_t terminalType = 0;
    bool useIPv6 = false;
    std::string reservedText1;  // accepted and not used
    std::string reservedText2;  // accepted and not used
    std::string lbsTestIP;
    uint16_t lbsTestPort = 0;
    std::string apTestIP;
    uint16_t apTestPort = 0;

    SDKInitExParam() = default;
    SDKInitExParam(const SDKInitExParam&) = default;
    SDKInitExParam(SDKInitExParam&&) = default;
    SDKInitExParam& operator=(const SDKInitExParam&) = default;
    SDKInitExParam& operator=(SDKInitExParam&&) = default;
};

}  // namespace nimbra
