/*
 * Writes and reads the uid followed by the set of application ids; the order in marshal and
 * unmarshal must stay the same.
 */
#include "nimbra/internal/proto/PSubServiceTypes.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace nimbra {
namespace protocol {
namespace service {

void PSubServiceTypes::marshal(TransCommonV3::Pack& pack) const {
    pack.push_uint64(uid);
    pack.push_container(appIds);
}

void PSubServiceTypes::unmarshal(const TransCommonV3::Unpack& unpack) {
    uid = unpack.pop_uint64();
    unpack.pop_container(appIds);
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
