/*
 * Routes the adapter's thread check to the shared SDK-thread check, passing its own location.
 */
#include "nimbra/internal/link/ConnectionServiceAdatper.h"

namespace nimbra {
namespace svc {

void ConnectionServiceImplAdatper::checkWorkingThread() {
    checkSdkThread(__FILE__, __LINE__, "nimbra::svc::ConnectionServiceImplAdatper::checkWorkingThread");
}

}  // namespace svc
}  // namespace nimbra
