/*
 * Turns the access point request and its reply into wire bytes and back. The fields carry no tags,
 * so each unmarshal must pop in exactly the order its marshal pushes. The readers accept messages
 * that end early: once the leading fields are read, empty() is asked before further fields or
 * groups of fields. apList() then gives the addresses of a reply as one flat list.
 */
#include "nimbra/internal/PCS_GetAPInfo.h"

#include "common/Pack.h"
#include "common/Unpack.h"
#include "common/WireElements.h"

namespace nimbra {

using TransCommonV3::Pack;
using TransCommonV3::Unpack;
using TransCommonV3::wireGet;
using TransCommonV3::wirePut;

// Each CAPInfo is written as ip, reserved, ports; a change of order here needs the same change in
// unmarshal.
void CAPInfo::marshal(Pack& pack) const {
    pack.push_varstr(ip).push_uint32(reserved);
    wirePut(pack, ports);
}

void CAPInfo::unmarshal(const Unpack& unpack) {
    ip = unpack.pop_varstr();
    reserved = unpack.pop_uint32();
    wireGet(unpack, ports);
}

void PCS_GetAPInfo::marshal(Pack& pack) const {
    pack.push_uint64(uid).push_uint32(appId).push_uint32(reserved1).push_varstr(reserved2);
    pack.push_uint32(sdkVersion).push_varstr(version).push_varstr(appName).push_varstr(reserved3);
    wirePut(pack, reserved4);
    wirePut(pack, reserved5);
    pack.push_uint32(reserved6).push_uint32(reserved7).push_varstr(traceId).push_uint16(reserved8);
}

// uid, appId and reserved1 are read without a presence check. Later fields that the message does
// not hold keep the value they had before the call, so decode into a fresh object.
void PCS_GetAPInfo::unmarshal(const Unpack& unpack) {
    uid = unpack.pop_uint64();
    appId = unpack.pop_uint32();
    reserved1 = unpack.pop_uint32();
    // reserved2 to reserved4 come as one group: only its start is checked, and a message that has
    // reserved2 must hold the rest too.
    if (!unpack.empty()) {
        reserved2 = unpack.pop_varstr();
        sdkVersion = unpack.pop_uint32();
        version = unpack.pop_varstr();
        appName = unpack.pop_varstr();
        reserved3 = unpack.pop_varstr();
        wireGet(unpack, reserved4);
        if (!unpack.empty()) wireGet(unpack, reserved5);
    }
    if (!unpack.empty()) reserved6 = unpack.pop_uint32();
    if (!unpack.empty()) reserved7 = unpack.pop_uint32();
    if (!unpack.empty()) traceId = unpack.pop_varstr();
    if (!unpack.empty()) reserved8 = unpack.pop_uint16();
}

void PCS_GetAPInfoRes::marshal(Pack& pack) const {
    // Only the low 16 bits of ispType are sent, matching the pop_uint16 on the reading side.
    pack.push_uint32(reserved1).push_uint32(reserved2).push_uint16(static_cast<uint16_t>(ispType));
    wirePut(pack, apInfos);
    pack.push_uint32(reserved3).push_uint32(resCode).push_varstr(reserved4);
    pack.push_uint32(reserved5).push_uint32(reserved6).push_varstr(traceId);
    pack.push_uint32(reserved7).push_uint32(reserved8);
    wirePut(pack, serverExtent);
    pack.push_varstr(localIpV6);
    wirePut(pack, groupedApInfos);
}

void PCS_GetAPInfoRes::unmarshal(const Unpack& unpack) {
    reserved1 = unpack.pop_uint32();
    reserved2 = unpack.pop_uint32();
    ispType = unpack.pop_uint16();
    wireGet(unpack, apInfos);
    if (!unpack.empty()) reserved3 = unpack.pop_uint32();
    if (!unpack.empty()) {
        resCode = unpack.pop_uint32();
        reserved4 = unpack.pop_varstr();  // no presence check of its own
    }
    if (!unpack.empty()) reserved5 = unpack.pop_uint32();
    if (!unpack.empty()) reserved6 = unpack.pop_uint32();
    if (!unpack.empty()) traceId = unpack.pop_varstr();
    if (!unpack.empty()) reserved7 = unpack.pop_uint32();
    if (!unpack.empty()) reserved8 = unpack.pop_uint32();
    // These checks are nested because each field can follow only if the one before it was there.
    if (!unpack.empty()) {
        wireGet(unpack, serverExtent);
        if (!unpack.empty()) {
            localIpV6 = unpack.pop_varstr();
            if (!unpack.empty()) wireGet(unpack, groupedApInfos);
        }
    }
}

// The grouped addresses win when there are any: groups of 2 and 3 entries give a list of 5, joined
// in the order of iteration, and apInfos is then ignored. Without groups the result is a copy of
// apInfos.
std::vector<CAPInfo> PCS_GetAPInfoRes::apList() const {
    if (groupedApInfos.empty()) return apInfos;
    std::vector<CAPInfo> list;
    for (const auto& group : groupedApInfos) list.insert(list.end(), group.second.begin(), group.second.end());
    return list;
}

}  // namespace nimbra
