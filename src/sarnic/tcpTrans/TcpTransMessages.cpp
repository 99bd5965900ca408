/*
 * Writes and reads the two messages field by field; the key answer's second string is optional,
 * written when non-empty and read when bytes remain.
 */
#include "sarnic/tcpTrans/TcpTransMessages.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace TcpTransV1 {

void PTcpPing::marshal(TransCommonV3::Pack& pack) const { pack.push_uint32(stamp); }
void PTcpPing::unmarshal(const TransCommonV3::Unpack& unpack) { stamp = unpack.pop_uint32(); }

void ZuPExchangeKeyExtRes::marshal(TransCommonV3::Pack& pack) const {
    pack.push_varstr(key);
    if (!keyExt.empty()) pack.push_varstr32(keyExt);
}

void ZuPExchangeKeyExtRes::unmarshal(const TransCommonV3::Unpack& unpack) {
    key = unpack.pop_varstr();
    // A failed key read can leave bytes behind, so emptiness alone isn't enough.
    if (!unpack.failed() && !unpack.empty()) keyExt = unpack.pop_varstr32();
}

}  // namespace TcpTransV1
