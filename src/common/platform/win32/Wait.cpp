#include "common/platform/Platform.h"

#include <winsock2.h>
#include <windows.h>

namespace nimbra {
namespace platform {
namespace {

// A zero-time select() on the handle alone: fails when the handle is no longer a socket.
bool handleInvalid(SOCKET s, bool forWrite) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval zero{0, 0};
    const int r = forWrite ? ::select(0, nullptr, &set, nullptr, &zero) : ::select(0, &set, nullptr, nullptr, &zero);
    if (r >= 0) return false;
    const int err = WSAGetLastError();
    return err == WSAEBADF || err == WSAENOTSOCK;
}

}  // namespace

// The caller keeps at most 64 handles per kind of readiness: an fd_set holds FD_SETSIZE (64)
// handles. FD_SET ignores a handle beyond that, so nothing overflows even if it did not.
int waitReady(WaitEntry* entries, size_t count, uint64_t timeoutMicros) {
    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    for (size_t i = 0; i < count; ++i) {
        WaitEntry& e = entries[i];
        e.readable = e.writable = e.invalid = false;
        const SOCKET s = static_cast<SOCKET>(e.handle);
        if (e.wantRead) FD_SET(s, &readSet);
        if (e.wantWrite) {
            FD_SET(s, &writeSet);
            // A failed non-blocking connect shows up in the exception set, never in the
            // write set; without it a refused connect would go unnoticed.
            FD_SET(s, &exceptSet);
        }
    }
    timeval tv;
    tv.tv_sec = static_cast<long>(timeoutMicros / 1000000u);
    tv.tv_usec = static_cast<long>(timeoutMicros % 1000000u);
    // The first argument is ignored by Winsock.
    const int n = ::select(0, &readSet, &writeSet, &exceptSet, &tv);
    if (n == 0) return 0;
    if (n < 0) {
        const int err = WSAGetLastError();
        // A closed handle makes select() fail as a whole (WSAENOTSOCK in practice, WSAEBADF in
        // the documentation); probe each handle alone to find the culprits.
        if (err != WSAEBADF && err != WSAENOTSOCK) return -1;
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
            const SOCKET s = static_cast<SOCKET>(entries[i].handle);
            if ((entries[i].wantRead && handleInvalid(s, false)) || (entries[i].wantWrite && handleInvalid(s, true))) {
                entries[i].invalid = true;
                any = true;
            }
        }
        if (!any) {
            WSASetLastError(err);
            return -1;
        }
        return kWaitBadHandle;
    }
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        WaitEntry& e = entries[i];
        const SOCKET s = static_cast<SOCKET>(e.handle);
        if (e.wantRead && FD_ISSET(s, &readSet)) e.readable = true;
        if (e.wantWrite && FD_ISSET(s, &exceptSet)) e.readable = true;  // the failed connect
        if (e.wantWrite && FD_ISSET(s, &writeSet)) e.writable = true;
        if (e.readable || e.writable) ++ready;
    }
    return ready;
}

}  // namespace platform
}  // namespace nimbra
