/*
 * Writes and reads uid followed by appIds. Nothing on the wire marks the fields, so both methods
 * must keep the same order.
 */
#include "nimbra/internal/PSubServiceTypes.h"

#include "common/Pack.h"
#include "common/Unpack.h"
#include "common/WireElements.h"

namespace nimbra {
namespace protocol {
namespace service {

void PSubServiceTypes::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint64(uid);
    TransCommonV3::wirePut(pack, appIds);
}

void PSubServiceTypes::unmarshal(const TransCommonV3::Unpack& unpack) {
    uid = unpack.pop_uint64();
    TransCommonV3::wireGet(unpack, appIds);
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
