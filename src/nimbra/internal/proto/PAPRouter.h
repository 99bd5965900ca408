#pragma once
// The routed envelope: routing name, the inner message's uri and result code, its body as the
// payload, then the optional headers. A read payload points into the received packet, which must
// outlive the envelope.
#include <cstdint>
#include <string>

#include "common/Marshallable.h"
#include "common/Unpack.h"
#include "nimbra/internal/proto/PAPRouterHeaders.h"

namespace nimbra {
namespace protocol {
namespace service {

// Written and read through the throwing views.
class APRouterBase : public TransCommonV3::Marshallable {
public:
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    // The payload to write: the view when one is set, the string otherwise.
    const char* payloadData() const { return payloadView.data ? payloadView.data : payload.data(); }
    std::size_t payloadSize() const { return payloadView.data ? payloadView.size : payload.size(); }

    std::string routeName;
    uint32_t uri = 0;
    uint16_t resCode = 200;
    std::string payload;
    TransCommonV3::Varstr payloadView;  // set by reading
};

class PAPRouterHdrBase : public APRouterBase {
public:
    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    PAPRouterHeaders headers;
};

class PAPRouter : public PAPRouterHdrBase {
public:
    static constexpr uint32_t kUri = 0x0007d00b;
};

// Its inner payload is always read as a PDLServiceMsgByRpc.
class PAPRouterRsp : public PAPRouter {
public:
    static constexpr uint32_t kUri = 0x0007d50b;
};

class PAPRouterAck : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 0x0007d20b;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    std::string context;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
