#pragma once
// Push addressed to a session or broadcast group. Its body is a u16-counted varstr, unlike the
// other pushes.
#include <cstdint>
#include <map>
#include <string>

#include "common/Marshallable.h"
#include "common/Unpack.h"
#include "nimbra/internal/proto/PushProps.h"

namespace nimbra {
namespace protocol {
namespace service {

class PDLServiceMsgBySid : public TransCommonV3::Marshallable, public ReusablePush {
public:
    static constexpr uint32_t kUri = 0x00007058;
    // Keys of props, all decimal text.
    static constexpr uint32_t kPropSeqId = 1;
    static constexpr uint32_t kPropServiceId = 2;
    static constexpr uint32_t kPropUserGroupType = 3;
    static constexpr uint32_t kPropUserGroupId = 4;
    static constexpr uint32_t kPropCrc = 5;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    void clearForReading() override;

    // The body as read: msg, or msgView when readBodyInPlace was set before reading.
    const char* bodyData() const { return readBodyInPlace ? msgView.data : msg.data(); }
    std::size_t bodySize() const { return readBodyInPlace ? msgView.size : msg.size(); }

    uint16_t serviceType = 0;
    uint32_t sid = 0;
    std::string msg;                        // what marshal writes; left empty by an in-place read
    std::map<uint32_t, std::string> props;  // optional

    // Set before reading to leave the body where it lies (see PDLServiceMsgByUid2).
    bool readBodyInPlace = false;
    TransCommonV3::Varstr msgView;
    // An in-place read leaves props empty and reads them here instead, as views of the same bytes.
    PushPropViews propViews;

    // A props text as read, from propViews or props; empty when absent.
    std::string_view prop(uint32_t key) const { return propText(props, propViews, readBodyInPlace, key); }

private:
    PushPropMap m_spareProps;  // nodes of earlier reads, for the next one
};

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
