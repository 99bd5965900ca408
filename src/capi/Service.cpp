// The service facade: raw packets, the access point, subscriptions.
#include <cstring>
#include <string>

#include "capi/Guard.h"
#include "capi/Groups.h"
#include "nimbra/IPEndPoint.h"
#include "nimbra/Svc.h"

using namespace nimbra;
using namespace nimbra::capi;

namespace {

const uint32_t kHeaderSize = 10;

uint32_t headerLength(const void* packet) {
    const unsigned char* p = static_cast<const unsigned char*>(packet);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void requireSession() { require(svc::state() != NIMBRA_UNAVAILABLE, NIMBRA_E_NOT_INITIALIZED); }

}  // namespace

extern "C" {

nimbra_status NIMBRA_CALL nimbra_send_raw(const void* packet, uint32_t len, uint32_t uri, const char* callee) {
    return guarded("nimbra_send_raw", [&] {
        refuseInCallback();
        // The access point reads its stream by the header's length: anything else is not one packet.
        require(packet != nullptr && len >= kHeaderSize && headerLength(packet) == len);
        requireSession();
        svc::service()->sendRawBin(packet, len, uri, callee ? callee : "");
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_ap_endpoint(char* buf, uint32_t size, uint16_t* port, uint32_t* type) {
    return guarded("nimbra_ap_endpoint", [&] {
        require(buf != nullptr || size == 0);
        const IPEndPoint ap = svc::service()->getApEndPoint();
        const std::string address = ap.address();
        if (port) *port = ap.port();
        if (type) *type = ap.type();
        if (address.size() >= size) {
            if (size > 0) buf[0] = '\0';
            return NIMBRA_E_BUFFER_TOO_SMALL;
        }
        std::memcpy(buf, address.c_str(), address.size() + 1);
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_subscribe(const nimbra_groups* groups, uint64_t* out_id) {
    return guarded("nimbra_subscribe", [&] {
        refuseInCallback();
        require(groups != nullptr);
        requireSession();
        const uint64_t id = svc::service()->subscribe(groups->groups);
        if (out_id) *out_id = id;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_unsubscribe(const nimbra_groups* groups, uint64_t* out_id) {
    return guarded("nimbra_unsubscribe", [&] {
        refuseInCallback();
        require(groups != nullptr);
        requireSession();
        const uint64_t id = svc::service()->unsubscribe(groups->groups);
        if (out_id) *out_id = id;
        return NIMBRA_OK;
    });
}

}  // extern "C"
