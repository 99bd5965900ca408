/*
 * Writes and reads the log-out messages as plain field lists. The readers make no check for
 * remaining bytes, so all fields are required and their order must match the writers.
 */
#include "nimbra/internal/proto/PCS_APLogout.h"

namespace TransCommonV3 {

void PCS_APLogout::vsMarshal(PackView& pack) const { pack.push_uint32(appId).push_uint8(logoutFlag); }

void PCS_APLogout::vsUnmarshal(UnpackView& unpack) {
    appId = unpack.pop_uint32();
    logoutFlag = unpack.pop_uint8();
}

void PCS_APLogoutRes::vsMarshal(PackView& pack) const { pack.push_uint32(m_uAppID); }

void PCS_APLogoutRes::vsUnmarshal(UnpackView& unpack) { m_uAppID = unpack.pop_uint32(); }

void PCS_APForceOut::vsMarshal(PackView& pack) const {
    pack.push_uint32(appId).push_varstr(desc).push_uint32(code).push_uint32(reserved);
}

void PCS_APForceOut::vsUnmarshal(UnpackView& unpack) {
    appId = unpack.pop_uint32();
    desc = unpack.pop_varstr();
    // The text before it varies in length, so this field has no fixed offset.
    code = unpack.pop_uint32();
    reserved = unpack.pop_uint32();
}

}  // namespace TransCommonV3
