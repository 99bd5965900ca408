// The version and status texts of the flat C interface.
#include "capi/Guard.h"

#ifndef NIMBRA_VERSION_MAJOR
#error "the build gives the library's version"
#endif

namespace {
// As the library's log lines show it (the "sdkVersion" of the init line).
const char* const kVersionText = "1.3.60-289-dev";
}  // namespace

extern "C" {

uint32_t NIMBRA_CALL nimbra_abi_version(void) { return NIMBRA_C_ABI_VERSION; }

uint32_t NIMBRA_CALL nimbra_version(void) {
    return (uint32_t{NIMBRA_VERSION_MAJOR} << 16) | (uint32_t{NIMBRA_VERSION_MINOR} << 8) |
           uint32_t{NIMBRA_VERSION_PATCH};
}

const char* NIMBRA_CALL nimbra_version_text(void) { return kVersionText; }

const char* NIMBRA_CALL nimbra_status_text(nimbra_status status) {
    switch (status) {
        case NIMBRA_OK: return "ok";
        case NIMBRA_E_INVALID_ARG: return "invalid argument";
        case NIMBRA_E_NOT_INITIALIZED: return "not initialized";
        case NIMBRA_E_REENTRANT: return "not allowed from inside a library callback";
        case NIMBRA_E_INIT_FAILED: return "init failed";
        case NIMBRA_E_BUFFER_TOO_SMALL: return "buffer too small";
        case NIMBRA_E_NO_MEMORY: return "out of memory";
        case NIMBRA_E_INTERNAL: return "internal error";
        default: return "unknown status";
    }
}

}  // extern "C"
