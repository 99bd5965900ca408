#include "common/platform/Platform.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace nimbra {
namespace platform {

SocketHandle openWakeHandle() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

void raiseWakeHandle(SocketHandle h) {
    const uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and that one is readable already.
    const ssize_t n = ::write(static_cast<int>(h), &one, sizeof one);
    (void)n;
}

void clearWakeHandle(SocketHandle h) {
    // One read takes the whole count and resets it; an empty counter refuses (non-blocking).
    uint64_t count = 0;
    const ssize_t n = ::read(static_cast<int>(h), &count, sizeof count);
    (void)n;
}

void closeWakeHandle(SocketHandle h) {
    if (h != kInvalidSocket) ::close(static_cast<int>(h));
}

}  // namespace platform
}  // namespace nimbra
