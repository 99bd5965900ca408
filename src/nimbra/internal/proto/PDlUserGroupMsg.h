#pragma once
// Push addressed to a user group.
#include <cstdint>
#include <map>
#include <string>

#include "common/Marshallable.h"
#include "common/Unpack.h"
#include "nimbra/internal/proto/PushProps.h"
#include "nimbra/internal/proto/UserGroupIdType.h"

namespace nimbra {
namespace protocol {
namespace service {

class PDlUserGroupMsg : public TransCommonV3::Marshallable, public ReusablePush {
public:
    static constexpr uint32_t kUri = 0x00082258;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;
    void clearForReading() override;

    // The body as read: msg, or msgView when readBodyInPlace was set before reading.
    const char* bodyData() const { return readBodyInPlace ? msgView.data : msg.data(); }
    std::size_t bodySize() const { return readBodyInPlace ? msgView.size : msg.size(); }

    UserGroupIdType group;
    uint32_t serviceType = 0;
    std::string msg;      // what marshal writes; left empty by an in-place read
    uint64_t ext64a = 0;  // optional
    uint64_t ext64b = 0;  // optional
    uint32_t ext32 = 0;   // optional, with extText
    std::string extText;
    std::map<uint32_t, std::string> props;  // optional; keys as in PDLServiceMsgBySid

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
