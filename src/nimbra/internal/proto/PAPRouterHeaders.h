#pragma once
// Optional headers of a routed envelope: a versioned body holding one TLV section. Each header
// is an owned record that is absent unless it was set or read; absent ones are not written.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Marshallable.h"
#include "common/VSMarshallable.h"

namespace nimbra {
namespace protocol {
namespace service {

struct CRoutingKey : TransCommonV3::Marshallable {
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    uint32_t value = 0;
};

struct CAppUID : TransCommonV3::Marshallable {
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    uint32_t appId = 0;
    uint64_t uid = 0;
};

// Read through the throwing view.
struct CRouteStackInfo : TransCommonV3::Marshallable {
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    std::vector<uint64_t> stackA;
    std::vector<uint64_t> stackB;
};

struct CCompressionInfo : TransCommonV3::Marshallable {
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    uint32_t value = 0;
};

// Read through the throwing view.
struct CClientInfo : TransCommonV3::Marshallable {
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    uint32_t clientIp = 0;
    uint16_t clientPort = 0;
    uint32_t clientFlags = 0;
    std::string clientText;
};

// Read through the throwing view. Keys the library interprets are below.
struct CExtentProp : TransCommonV3::Marshallable {
    static constexpr uint32_t kTraceId = 103;
    static constexpr uint32_t kAckRequested = 0xFFFFFFF0u;  // "1" when an ack is wanted
    static constexpr uint32_t kAckContext = 0xFFFFFFEEu;    // text returned in the ack

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    std::map<uint32_t, std::string> props;
};

struct CClientContext : TransCommonV3::Marshallable {
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    std::string context;
};

class PAPRouterHeaders : public TransCommonV3::VSMarshallable {
public:
    enum Tag : uint8_t {
        kRoutingKey = 1,
        kAppUid = 2,
        kRouteStack = 4,
        kCompression = 5,
        kClientInfo = 6,
        kExtentProp = 7,
        kClientContext = 8,
    };

    void vsMarshal(TransCommonV3::PackView& pack) const override;
    void vsUnmarshal(TransCommonV3::UnpackView& unpack) override;

    std::unique_ptr<CRoutingKey> routingKey;
    std::unique_ptr<CAppUID> appUid;
    std::unique_ptr<CRouteStackInfo> routeStack;
    std::unique_ptr<CCompressionInfo> compression;
    std::unique_ptr<CClientInfo> clientInfo;
    std::unique_ptr<CExtentProp> extentProp;
    std::unique_ptr<CClientContext> clientContext;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
