#pragma once
// Login request and answer of the AP session. The request's versioned body (LoginAuthInfo)
// holds fields 1-11; the request appends fields 12-23 after that body.
#include <cstdint>
#include <map>
#include <string>

#include "common/Pack.h"
#include "common/Unpack.h"
#include "common/VSMarshallable.h"

namespace TransCommonV3 {

class LoginAuthInfo : public VSMarshallable {
public:
    void vsMarshal(PackView& pack) const override;
    void vsUnmarshal(UnpackView& unpack) override;

    std::string strAccount;
    std::string tokenStr4;
    uint32_t isMobile = 0;
    uint32_t ext32a = 0;
    uint32_t ext32b = 0;
    std::string appName;
    std::string strCliInfo;
    std::string version;  // optional on reading
    uint64_t appKey = 0;  // optional, with terminalTypeLow
    uint64_t terminalTypeLow = 0;
    std::string pid;  // optional on reading
};

class PCS_APLogin : public LoginAuthInfo {
public:
    static constexpr uint32_t kUri = 0x000bd604;

    void marshal(Pack& pack) const override;
    // The versioned part throws the view texts; fields 12-23 follow the Unpack rules.
    void unmarshal(const Unpack& unpack) override;

    uint32_t appId = 0;
    uint64_t uid = 0;
    bool callbackDone = false;
    std::string ticket;
    std::string tokenStr2;
    std::string traceId;
    std::string extStr1;  // optional, with extStr2
    std::string extStr2;
    std::string extStr3;      // optional
    uint8_t ext8 = 0;         // optional
    uint32_t sdkVersion = 0;  // optional
    uint32_t appFaction = 0;  // optional
};

class PCS_APLoginRes : public VSMarshallable {
public:
    static constexpr uint32_t kUri = 0x000bd704;

    void vsMarshal(PackView& pack) const override;
    void vsUnmarshal(UnpackView& unpack) override;

    uint32_t rescode = 300;
    std::string traceId;
    uint32_t m_uClientIp = 0;  // optional, with m_uClientPort
    uint16_t m_uClientPort = 0;
    uint8_t m_compressMode = 0;   // optional
    std::string m_strClientIpV6;  // optional, with extProps
    std::map<std::string, std::string> extProps;
};

}  // namespace TransCommonV3
