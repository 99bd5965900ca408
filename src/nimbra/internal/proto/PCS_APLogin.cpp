/*
 * Writes and reads the AP login request and its answer. Writers send the full field list, while
 * readers accept a message that ends early at certain points. A field that is not there keeps the
 * value the object already held, so read into a fresh object to get the defaults.
 */
#include "nimbra/internal/proto/PCS_APLogin.h"

namespace TransCommonV3 {

void LoginAuthInfo::vsMarshal(PackView& pack) const {
    pack.push_varstr(strAccount).push_varstr(tokenStr4);
    pack.push_uint32(isMobile).push_uint32(ext32a).push_uint32(ext32b);
    pack.push_varstr(appName).push_varstr(strCliInfo).push_varstr(version);
    pack.push_uint64(appKey).push_uint64(terminalTypeLow);
    pack.push_varstr(pid);
}

void LoginAuthInfo::vsUnmarshal(UnpackView& unpack) {
    strAccount = unpack.pop_varstr();
    tokenStr4 = unpack.pop_varstr();
    isMobile = unpack.pop_uint32();
    ext32a = unpack.pop_uint32();
    ext32b = unpack.pop_uint32();
    appName = unpack.pop_varstr();
    strCliInfo = unpack.pop_varstr();
    // From here on the body may end between groups. Presence is judged only by bytes being left,
    // so a later field cannot come without the earlier ones.
    if (!unpack.empty()) version = unpack.pop_varstr();
    // One check covers both numbers: a body with just 8 bytes left passes it and then fails at the
    // second pop.
    if (!unpack.empty()) {
        appKey = unpack.pop_uint64();
        terminalTypeLow = unpack.pop_uint64();
    }
    if (!unpack.empty()) pid = unpack.pop_varstr();
}

void PCS_APLogin::marshal(Pack& pack) const {
    // Without the qualification this virtual call would recurse into itself.
    LoginAuthInfo::marshal(pack);
    pack.push_uint32(appId).push_uint64(uid).push_uint8(callbackDone ? 1 : 0);
    pack.push_varstr(ticket).push_varstr(tokenStr2).push_varstr(traceId);
    pack.push_varstr(extStr1).push_varstr(extStr2).push_varstr(extStr3);
    pack.push_uint8(ext8).push_uint32(sdkVersion).push_uint32(appFaction);
}

void PCS_APLogin::unmarshal(const Unpack& unpack) {
    LoginAuthInfo::unmarshal(unpack);
    appId = unpack.pop_uint32();
    uid = unpack.pop_uint64();
    // Writing sends 0 or 1, but reading takes other nonzero bytes as true as well.
    callbackDone = unpack.pop_uint8() != 0;
    ticket = unpack.pop_varstr();
    tokenStr2 = unpack.pop_varstr();
    traceId = unpack.pop_varstr();
    if (!unpack.empty()) {
        extStr1 = unpack.pop_varstr();
        extStr2 = unpack.pop_varstr();
        // A request may end after extStr2; the checks below then find nothing left and the
        // defaults stay.
        if (!unpack.empty()) extStr3 = unpack.pop_varstr();
    }
    if (!unpack.empty()) ext8 = unpack.pop_uint8();
    if (!unpack.empty()) sdkVersion = unpack.pop_uint32();
    if (!unpack.empty()) appFaction = unpack.pop_uint32();
}

void PCS_APLoginRes::vsMarshal(PackView& pack) const {
    pack.push_uint32(rescode).push_varstr(traceId);
    pack.push_uint32(m_uClientIp).push_uint16(m_uClientPort);
    pack.push_uint8(m_compressMode);
    pack.push_varstr(m_strClientIpV6).push_container(extProps);
}

void PCS_APLoginRes::vsUnmarshal(UnpackView& unpack) {
    rescode = unpack.pop_uint32();
    traceId = unpack.pop_varstr();
    if (!unpack.empty()) {
        m_uClientIp = unpack.pop_uint32();
        m_uClientPort = unpack.pop_uint16();
    }
    if (!unpack.empty()) m_compressMode = unpack.pop_uint8();
    if (!unpack.empty()) {
        m_strClientIpV6 = unpack.pop_varstr();
        // No check of its own: an answer with the IPv6 text must also carry this container, even
        // if it is empty.
        unpack.pop_container(extProps);
    }
}

}  // namespace TransCommonV3
