/*
 * Writes and reads the heartbeat and its echo. The context travels as an opaque string in both
 * messages; APPingContext encodes what goes inside it.
 */
#include "nimbra/internal/proto/PCS_APPing.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace TransCommonV3 {

void APPingContext::marshal(Pack& pack) const { pack.push_uint32(sendTs); }

void APPingContext::unmarshal(const Unpack& unpack) { sendTs = unpack.pop_uint32(); }

void PCS_APPing::vsMarshal(PackView& pack) const {
    pack.push_varstr(context).push_uint32(rtt);
    pack.push_uint8(reserved8a).push_uint8(reserved8b).push_uint16(reserved16);
    pack.push_uint32(sdkVersion).push_uint32(apIp);
}

void PCS_APPing::vsUnmarshal(UnpackView& unpack) {
    context = unpack.pop_varstr();
    // A ping may hold the context alone. Once more bytes follow, all 16 of the group are needed: 4
    // + 1 + 1 + 2 + 4 + 4.
    if (unpack.empty()) return;
    rtt = unpack.pop_uint32();
    reserved8a = unpack.pop_uint8();
    reserved8b = unpack.pop_uint8();
    reserved16 = unpack.pop_uint16();
    sdkVersion = unpack.pop_uint32();
    apIp = unpack.pop_uint32();
}

void PCS_APPong::vsMarshal(PackView& pack) const {
    pack.push_container(idSet).push_uint32(serverTs).push_varstr(context);
}

void PCS_APPong::vsUnmarshal(UnpackView& unpack) {
    unpack.pop_container(idSet);
    if (!unpack.empty()) serverTs = unpack.pop_uint32();
    // The context comes last, so a pong that echoes it must also carry serverTs.
    if (!unpack.empty()) context = unpack.pop_varstr();
}

}  // namespace TransCommonV3
