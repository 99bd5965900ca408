/*
 * Writes and reads the routed envelope and its ack. The header variant runs the base part first
 * and then appends its headers to the same pack, so both directions must keep one field order.
 */
#include "nimbra/internal/proto/PAPRouter.h"

#include "common/Pack.h"
#include "common/PackView.h"
#include "common/UnpackView.h"

namespace nimbra {
namespace protocol {
namespace service {

using TransCommonV3::Pack;
using TransCommonV3::PackView;
using TransCommonV3::Unpack;
using TransCommonV3::UnpackView;

void APRouterBase::marshal(Pack& pack) const {
    PackView view(pack);
    view.push_varstr(routeName).push_uint32(uri).push_uint16(resCode);
    // The view wins over the string: an envelope that was read and is written again sends the
    // received bytes, even if payload was assigned in between.
    view.push_varstr32(payloadData(), payloadSize());
}

void APRouterBase::unmarshal(const Unpack& unpack) {
    UnpackView view(unpack);
    routeName = view.pop_varstr();
    uri = view.pop_uint32();
    resCode = view.pop_uint16();
    payloadView = view.pop_fetch_ptr(true);
}

void PAPRouterHdrBase::marshal(Pack& pack) const {
    // The qualified name matters: a plain marshal call would be virtual and come back here without
    // end.
    APRouterBase::marshal(pack);
    headers.marshal(pack);
}

void PAPRouterHdrBase::unmarshal(const Unpack& unpack) {
    APRouterBase::unmarshal(unpack);
    headers.unmarshal(unpack);
}

void PAPRouterAck::marshal(Pack& pack) const { pack.push_varstr(context); }
void PAPRouterAck::unmarshal(const Unpack& unpack) { context = unpack.pop_varstr(); }

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
