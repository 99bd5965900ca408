#include "common/platform/Platform.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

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

bool inOwnNetworkNamespace() {
    struct stat mine {};
    if (stat("/proc/thread-self/ns/net", &mine) != 0) return false;
    auto same = [&mine](const std::string& path) {
        struct stat other {};
        return stat(path.c_str(), &other) == 0 && other.st_ino == mine.st_ino && other.st_dev == mine.st_dev;
    };
    // The initial namespace is process 1's, where its entry can be read (not in every container).
    if (same("/proc/1/ns/net")) return false;
    // A namespace made for a test is a named one (ip netns), which the initial one never is.
    DIR* d = opendir("/run/netns");
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (same(std::string("/run/netns/") + e->d_name)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace platform
}  // namespace nimbra
