// nimbra_init, nimbra_deinit and the session's read-outs.
#include <string>

#include "capi/Guard.h"
#include "capi/Hub.h"
#include "capi/Login.h"
#include "nimbra/SDKInitExParam.h"
#include "nimbra/Svc.h"

using namespace nimbra;
using namespace nimbra::capi;

namespace {

const std::size_t kInitParamsFirstSize = NIMBRA_C_FIRST_VERSION_SIZE(nimbra_init_params, ap_test_ip);

nimbra_status initWith(const char* function, bool test, const char* app, const char* version,
                       const nimbra_init_params* params, int32_t* out_count) {
    return guarded(function, [&] {
        refuseInCallback();
        nimbra_init_params p{};
        if (params != nullptr) require(readSized(params, kInitParamsFirstSize, &p));
        SDKInitExParam param;
        param.appFaction = p.app_faction;
        param.terminalType = p.terminal_type;
        param.useIPv6 = p.use_ipv6 != 0;
        param.lbsTestIP = p.lbs_test_ip ? p.lbs_test_ip : "";
        param.lbsTestPort = p.lbs_test_port;
        param.apTestIP = p.ap_test_ip ? p.ap_test_ip : "";
        param.apTestPort = p.ap_test_port;
        // Before init, so that it sees the session from its first state change on: the ends
        // of logins are read from the state changes.
        Hub::instance().attachAsDelegate();
        const int count = test ? svc::initWithTest(app, version, param) : svc::init(app, version, param);
        require(count >= 0, NIMBRA_E_INIT_FAILED);
        if (out_count) *out_count = count;
        return NIMBRA_OK;
    });
}

}  // namespace

extern "C" {

nimbra_status NIMBRA_CALL nimbra_init(const char* app, const char* version, const nimbra_init_params* params,
                                      int32_t* out_count) {
    return initWith("nimbra_init", false, app, version, params, out_count);
}

nimbra_status NIMBRA_CALL nimbra_init_with_test(const char* app, const char* version, const nimbra_init_params* params,
                                                int32_t* out_count) {
    return initWith("nimbra_init_with_test", true, app, version, params, out_count);
}

nimbra_status NIMBRA_CALL nimbra_deinit(int32_t* out_count) {
    return guarded("nimbra_deinit", [&] {
        refuseInCallback();
        const int count = svc::deinit();
        require(count >= 0, NIMBRA_E_NOT_INITIALIZED);
        // The hub has seen the session end on the SDK thread and released the login that had
        // completed; this only makes sure that none outlives the session.
        if (count == 0) Logins::instance().sessionEnded();
        if (out_count) *out_count = count;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_change_network_state(int32_t from, int32_t to) {
    return guarded("nimbra_change_network_state", [&] {
        refuseInCallback();
        // Only "none" is told apart from the rest, so any value is a status.
        svc::changeNetworkState(static_cast<NetworkStatus>(from), static_cast<NetworkStatus>(to));
        return NIMBRA_OK;
    });
}

int32_t NIMBRA_CALL nimbra_state(void) {
    return guardedValue<int32_t>("nimbra_state", NIMBRA_STATE_UNAVAILABLE,
                                 [] { return static_cast<int32_t>(svc::state()); });
}

uint64_t NIMBRA_CALL nimbra_user_id(void) {
    return guardedValue<uint64_t>("nimbra_user_id", 0, [] { return svc::userId(); });
}

uint64_t NIMBRA_CALL nimbra_ferno_id(void) {
    return guardedValue<uint64_t>("nimbra_ferno_id", 0, [] { return svc::fernoId(); });
}

}  // extern "C"
