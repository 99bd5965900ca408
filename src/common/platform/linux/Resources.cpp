#include "common/platform/Platform.h"

#include <dirent.h>
#include <sys/resource.h>

namespace nimbra {
namespace platform {
namespace {
// Entries of a /proc folder, without "." and ".." (and the descriptor of the listing itself).
int countEntries(const char* path, bool selfDescriptor) {
    DIR* d = opendir(path);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
    }
    closedir(d);
    return selfDescriptor ? n - 1 : n;
}
}  // namespace

int openHandleCount() { return countEntries("/proc/self/fd", true); }
int threadCount() { return countEntries("/proc/self/task", false); }

int64_t processCpuMicros() {
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0) return -1;
    auto micros = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    return micros(u.ru_utime) + micros(u.ru_stime);
}

}  // namespace platform
}  // namespace nimbra
