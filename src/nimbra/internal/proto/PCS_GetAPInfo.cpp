/*
 * Writes and reads the LBS request for AP endpoints and its answer, and picks the host list to use
 * from the answer. Writers send all fields; readers accept messages that stop early and leave the
 * remaining fields as they were. The optional fields are recognised only by bytes being left, so
 * new ones belong at the end of a message.
 */
#include "nimbra/internal/proto/PCS_GetAPInfo.h"

#include "common/Pack.h"
#include "common/Unpack.h"

namespace nimbra {

using TransCommonV3::Pack;
using TransCommonV3::Unpack;

void CAPInfo::marshal(Pack& pack) const {
    pack.push_varstr(ip).push_uint32(reserved);
    pack.push_container(ports);
}

void CAPInfo::unmarshal(const Unpack& unpack) {
    ip = unpack.pop_varstr();
    reserved = unpack.pop_uint32();
    // Host records sit back to back inside a container, so an empty() check here would tell about
    // the whole message and not this record. A field added to the record therefore cannot be made
    // optional that way.
    unpack.pop_container(ports);
}

void PCS_GetAPInfo::marshal(Pack& pack) const {
    pack.push_uint64(uid).push_uint32(appId).push_uint32(reserved1).push_varstr(reserved2);
    pack.push_uint32(sdkVersion).push_varstr(version).push_varstr(appName).push_varstr(reserved3);
    pack.push_container(reserved4);
    pack.push_container(reserved5);
    pack.push_uint32(reserved6).push_uint32(reserved7).push_varstr(traceId).push_uint16(reserved8);
}

void PCS_GetAPInfo::unmarshal(const Unpack& unpack) {
    uid = unpack.pop_uint64();
    appId = unpack.pop_uint32();
    reserved1 = unpack.pop_uint32();
    // This check covers the fields up to reserved4 as one group; only reserved5 may be missing
    // from its end.
    if (!unpack.empty()) {
        reserved2 = unpack.pop_varstr();
        sdkVersion = unpack.pop_uint32();
        version = unpack.pop_varstr();
        appName = unpack.pop_varstr();
        reserved3 = unpack.pop_varstr();
        unpack.pop_container(reserved4);
        if (!unpack.empty()) unpack.pop_container(reserved5);
    }
    // When absent, the field keeps its initial 0xFFFFFFFF and does not become 0.
    if (!unpack.empty()) reserved6 = unpack.pop_uint32();
    if (!unpack.empty()) reserved7 = unpack.pop_uint32();
    if (!unpack.empty()) traceId = unpack.pop_varstr();
    if (!unpack.empty()) reserved8 = unpack.pop_uint16();
}

void PCS_GetAPInfoRes::marshal(Pack& pack) const {
    // The cast drops the high half: an ispType of 0x10002 is sent as 2 and read back as 2.
    pack.push_uint32(reserved1).push_uint32(reserved2).push_uint16(static_cast<uint16_t>(ispType));
    pack.push_container(apInfos);
    pack.push_uint32(reserved3).push_uint32(resCode).push_varstr(reserved4);
    pack.push_uint32(reserved5).push_uint32(reserved6).push_varstr(traceId);
    pack.push_uint32(reserved7).push_uint32(reserved8);
    pack.push_container(serverExtent);
    pack.push_varstr(localIpV6);
    pack.push_container(groupedApInfos);
}

void PCS_GetAPInfoRes::unmarshal(const Unpack& unpack) {
    reserved1 = unpack.pop_uint32();
    reserved2 = unpack.pop_uint32();
    ispType = unpack.pop_uint16();
    unpack.pop_container(apInfos);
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
    if (!unpack.empty()) {
        unpack.pop_container(serverExtent);
        if (!unpack.empty()) {
            localIpV6 = unpack.pop_varstr();
            // The last three fields are nested because each can be present only when the one
            // before it is.
            if (!unpack.empty()) unpack.pop_container(groupedApInfos);
        }
    }
}

std::vector<CAPInfo> PCS_GetAPInfoRes::apList() const {
    // A single group is enough to set apInfos aside, even if that group's list is empty; the two
    // sources are not merged.
    if (groupedApInfos.empty()) return apInfos;
    std::vector<CAPInfo> list;
    // Groups {1: [A, B], 2: [C]} give A, B, C. A host listed in two groups appears twice.
    for (const auto& group : groupedApInfos) list.insert(list.end(), group.second.begin(), group.second.end());
    return list;
}

}  // namespace nimbra
