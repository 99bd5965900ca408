#include "nimbra/internal/proto/PDlUserGroupMsg.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

void PDlUserGroupMsg::marshal(TransCommonV3::Pack& pack) const {
    group.marshal(pack);
    pack.push_uint32(serviceType).push_varstr32(msg);
    pack.push_uint64(ext64a).push_uint64(ext64b).push_uint32(ext32).push_varstr(extText);
    pack.push_container(props);
}

void PDlUserGroupMsg::unmarshal(const TransCommonV3::Unpack& unpack) {
    group.unmarshal(unpack);
    serviceType = unpack.pop_uint32();
    if (readBodyInPlace)
        msgView = unpack.pop_varstr32_ptr();
    else
        msg = unpack.pop_varstr32();
    if (unpack.empty()) return;
    ext64a = unpack.pop_uint64();
    if (unpack.empty()) return;
    ext64b = unpack.pop_uint64();
    if (unpack.empty()) return;
    ext32 = unpack.pop_uint32();
    extText = unpack.pop_varstr();
    if (unpack.empty()) return;
    {
        if (readBodyInPlace) {
            propViews.read(unpack);
        } else {
            readProps(unpack, props, m_spareProps);
        }
    }
}

void PDlUserGroupMsg::clearForReading() {
    group = UserGroupIdType();
    serviceType = 0;
    msg.clear();
    msgView = TransCommonV3::Varstr();
    ext64a = 0;
    ext64b = 0;
    ext32 = 0;
    extText.clear();
    recycleProps(props, m_spareProps);
    propViews.clear();
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
