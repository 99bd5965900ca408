#include "nimbra/internal/proto/PDLServiceMsgBySid.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

void PDLServiceMsgBySid::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint16(serviceType).push_uint32(sid).push_varstr(msg);
    pack.push_container(props);
}

void PDLServiceMsgBySid::unmarshal(const TransCommonV3::Unpack& unpack) {
    serviceType = unpack.pop_uint16();
    sid = unpack.pop_uint32();
    if (readBodyInPlace)
        msgView = unpack.pop_varstr_ptr();
    else
        msg = unpack.pop_varstr();
    if (!unpack.empty()) {
        if (readBodyInPlace) {
            propViews.read(unpack);
        } else {
            readProps(unpack, props, m_spareProps);
        }
    }
}

void PDLServiceMsgBySid::clearForReading() {
    serviceType = 0;
    sid = 0;
    msg.clear();
    msgView = TransCommonV3::Varstr();
    recycleProps(props, m_spareProps);
    propViews.clear();
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
