/*
 * Writes and reads the optional headers of a routed envelope and the small records they hold.
 * PAPRouterHeaders walks its owned records, pairing each with a tag, and the records encode only
 * their own fields. No field name or type goes out with those fields, so each marshal and its
 * unmarshal must list them in the same order.
 */
#include "nimbra/internal/proto/PAPRouterHeaders.h"

#include "common/Pack.h"
#include "common/PackView.h"
#include "common/Unpack.h"
#include "common/UnpackView.h"

namespace nimbra {
namespace protocol {
namespace service {

using TransCommonV3::Pack;
using TransCommonV3::PackView;
using TransCommonV3::Unpack;
using TransCommonV3::UnpackView;

void CRoutingKey::marshal(Pack& pack) const { pack.push_uint32(value); }
// Reads straight from the Unpack rather than through the throwing view, so a record cut short
// follows the Unpack rules.
void CRoutingKey::unmarshal(const Unpack& unpack) { value = unpack.pop_uint32(); }

void CAppUID::marshal(Pack& pack) const { pack.push_uint32(appId).push_uint64(uid); }
void CAppUID::unmarshal(const Unpack& unpack) {
    appId = unpack.pop_uint32();
    uid = unpack.pop_uint64();
}

void CRouteStackInfo::marshal(Pack& pack) const {
    PackView view(pack);
    view.push_container(stackA).push_container(stackB);
}
void CRouteStackInfo::unmarshal(const Unpack& unpack) {
    UnpackView view(unpack);
    // Both lists hold 64-bit numbers and nothing in the record names them, so swapping these two
    // reads would go unnoticed.
    view.pop_container(stackA);
    view.pop_container(stackB);
}

void CCompressionInfo::marshal(Pack& pack) const { pack.push_uint32(value); }
void CCompressionInfo::unmarshal(const Unpack& unpack) { value = unpack.pop_uint32(); }

void CClientInfo::marshal(Pack& pack) const {
    PackView view(pack);
    view.push_uint32(clientIp).push_uint16(clientPort).push_uint32(clientFlags).push_varstr(clientText);
}
void CClientInfo::unmarshal(const Unpack& unpack) {
    // The fields are all required here: 4 + 2 + 4 bytes of numbers, then the text.
    UnpackView view(unpack);
    clientIp = view.pop_uint32();
    clientPort = view.pop_uint16();
    clientFlags = view.pop_uint32();
    clientText = view.pop_varstr();
}

void CExtentProp::marshal(Pack& pack) const {
    PackView view(pack);
    view.push_container(props);
}
void CExtentProp::unmarshal(const Unpack& unpack) {
    UnpackView view(unpack);
    view.pop_container(props);
}

void CClientContext::marshal(Pack& pack) const { pack.push_varstr(context); }
void CClientContext::unmarshal(const Unpack& unpack) { context = unpack.pop_varstr(); }

void PAPRouterHeaders::vsMarshal(PackView& pack) const {
    // Each tag must stay paired with the same record as in vsUnmarshal; a header added only here
    // would not reach a field on reading.
    pack.push_TLV(kRoutingKey, routingKey);
    pack.push_TLV(kAppUid, appUid);
    pack.push_TLV(kRouteStack, routeStack);
    pack.push_TLV(kCompression, compression);
    pack.push_TLV(kClientInfo, clientInfo);
    pack.push_TLV(kExtentProp, extentProp);
    pack.push_TLV(kClientContext, clientContext);
    // Ends the section, so it must follow the last header, even when no header was set.
    pack.push_TLV_end();
}

void PAPRouterHeaders::vsUnmarshal(UnpackView& unpack) {
    // A header missing from the packet leaves its pointer null, so callers must test it before
    // use.
    unpack.read_TLV(kRoutingKey, routingKey);
    unpack.read_TLV(kAppUid, appUid);
    unpack.read_TLV(kRouteStack, routeStack);
    unpack.read_TLV(kCompression, compression);
    unpack.read_TLV(kClientInfo, clientInfo);
    unpack.read_TLV(kExtentProp, extentProp);
    unpack.read_TLV(kClientContext, clientContext);
    unpack.TLV_finish();
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
