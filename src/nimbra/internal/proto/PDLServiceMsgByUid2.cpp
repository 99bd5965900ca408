#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

void PDLServiceMsgByUid2::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint16(svcType).push_uint32(uid).push_varstr32(msg);
    pack.push_uint64(suid).push_uint64(seq).push_uint32(reserved32);
    pack.push_container(props);
    pack.push_uint64(uid64).push_uint64(suid_new);
}

void PDLServiceMsgByUid2::unmarshal(const TransCommonV3::Unpack& unpack) {
    svcType = unpack.pop_uint16();
    uid = unpack.pop_uint32();
    if (readBodyInPlace)
        msgView = unpack.pop_varstr32_ptr();
    else
        msg = unpack.pop_varstr32();
    if (unpack.empty()) {
        suid = uid;
        return;
    }
    suid = unpack.pop_uint64();
    uid64 = uid;
    suid_new = suid;
    if (unpack.empty()) return;
    seq = unpack.pop_uint64();
    if (unpack.empty()) return;
    reserved32 = unpack.pop_uint32();
    if (unpack.empty()) return;
    {
        if (readBodyInPlace) {
            propViews.read(unpack);
        } else {
            readProps(unpack, props, m_spareProps);
        }
    }
    // uid64 falls back to uid only while props is absent too.
    if (unpack.empty()) {
        uid64 = 0;
        return;
    }
    uid64 = unpack.pop_uint64();
    suid_new = unpack.pop_uint64();
}

void PDLServiceMsgByUid2::clearForReading() {
    svcType = 0;
    uid = 0;
    msg.clear();
    msgView = TransCommonV3::Varstr();
    suid = 0;
    seq = 0;
    reserved32 = 0;
    recycleProps(props, m_spareProps);
    propViews.clear();
    uid64 = 0;
    suid_new = 0;
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
