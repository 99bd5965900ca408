#include "nimbra/internal/session/HostCall.h"

#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {
namespace svc {
void logHostException(const char* what, const char* reason) {
    log::Record("SVC-Runtime", "callHost").msg("host callback ").msg(what).msg(" threw: ").msg(reason).error();
}

}  // namespace svc
}  // namespace nimbra
