#pragma once
// Push addressed to the user, and the two pushes that share its layout.
#include <cstdint>
#include <map>
#include <string>

#include "common/Marshallable.h"
#include "common/Unpack.h"
#include "nimbra/internal/proto/PushProps.h"

namespace nimbra {
namespace protocol {
namespace service {

class PDLServiceMsgByUid2 : public TransCommonV3::Marshallable, public ReusablePush {
public:
    static constexpr uint32_t kUri = 0x00013958;
    static constexpr uint32_t kPropCrc = 1;
    static constexpr uint32_t kPropTraceId = 2;

    void marshal(TransCommonV3::Pack& pack) const override;
    // Fields after msg are optional. A body ending after msg leaves suid = uid and uid64 and
    // suid_new 0; once suid is present, suid_new defaults to suid, and uid64 to uid unless props
    // is present (then 0).
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    void clearForReading() override;

    // The body as read: msg, or msgView when readBodyInPlace was set before reading.
    const char* bodyData() const { return readBodyInPlace ? msgView.data : msg.data(); }
    std::size_t bodySize() const { return readBodyInPlace ? msgView.size : msg.size(); }

    uint16_t svcType = 0;
    uint32_t uid = 0;
    std::string msg;  // what marshal writes; left empty by an in-place read
    uint64_t suid = 0;
    uint64_t seq = 0;
    uint32_t reserved32 = 0;
    std::map<uint32_t, std::string> props;
    uint64_t uid64 = 0;
    uint64_t suid_new = 0;

    // Set before reading to leave the body where it lies instead of copying it into msg: msgView
    // then points into the reader's bytes, which must outlive this object. The AP link reads
    // pushes so, since it keeps the packet until the listeners have returned.
    bool readBodyInPlace = false;
    TransCommonV3::Varstr msgView;
    // An in-place read leaves props empty and reads them here instead, as views of the same bytes.
    PushPropViews propViews;

    // A props text as read, from propViews or props; empty when absent.
    std::string_view prop(uint32_t key) const { return propText(props, propViews, readBodyInPlace, key); }

private:
    PushPropMap m_spareProps;  // nodes of earlier reads, for the next one
};

class PDLServiceMsgByUidTL : public PDLServiceMsgByUid2 {
public:
    static constexpr uint32_t kUri = 0x0001f758;
};

// Also the decoded form of the payload of every PAPRouterRsp.
class PDLServiceMsgByRpc : public PDLServiceMsgByUid2 {
public:
    static constexpr uint32_t kUri = 0x00004b58;
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
