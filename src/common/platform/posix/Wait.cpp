#include "common/platform/Platform.h"

#include <errno.h>
#include <poll.h>

#include <vector>

namespace nimbra {
namespace platform {

// poll() rather than select(): a descriptor number above FD_SETSIZE would overflow an fd_set.
int waitReady(WaitEntry* entries, size_t count, uint64_t timeoutMicros) {
    thread_local std::vector<pollfd> fds;
    fds.resize(count);
    for (size_t i = 0; i < count; ++i) {
        WaitEntry& e = entries[i];
        e.readable = e.writable = e.invalid = false;
        fds[i].fd = static_cast<int>(e.handle);
        fds[i].events = static_cast<short>((e.wantRead ? POLLIN : 0) | (e.wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    // Round up so that a wait of a few hundred microseconds does not become a busy poll.
    const int timeoutMs = static_cast<int>((timeoutMicros + 999) / 1000);
    const int n = ::poll(fds.data(), static_cast<nfds_t>(count), timeoutMs);
    if (n <= 0) return n < 0 ? -1 : 0;
    // A closed descriptor does not fail poll() as it fails select(): it comes back as POLLNVAL.
    bool anyInvalid = false;
    for (size_t i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) {
            entries[i].invalid = true;
            anyInvalid = true;
        }
    }
    if (anyInvalid) return kWaitBadHandle;
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        WaitEntry& e = entries[i];
        // An error or hang-up (a refused connect among them) is delivered as readable, so the
        // socket's read path finds the error; with write interest it is also writable, as
        // select() would report it.
        if ((r & (POLLIN | POLLERR | POLLHUP)) && e.wantRead) e.readable = true;
        if ((r & (POLLOUT | POLLERR | POLLHUP)) && e.wantWrite) e.writable = true;
        if (e.readable || e.writable) ++ready;
    }
    return ready;
}

}  // namespace platform
}  // namespace nimbra
