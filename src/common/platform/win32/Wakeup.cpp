#include "common/platform/Platform.h"

namespace nimbra {
namespace platform {

// select() waits on sockets only, and Windows has no socket-like event: the caller keeps its
// loopback socket pair.
SocketHandle openWakeHandle() { return kInvalidSocket; }
void raiseWakeHandle(SocketHandle) {}
void clearWakeHandle(SocketHandle) {}
void closeWakeHandle(SocketHandle) {}

}  // namespace platform
}  // namespace nimbra
