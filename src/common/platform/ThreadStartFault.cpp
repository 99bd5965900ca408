#include "common/platform/Platform.h"

#include <mutex>

namespace nimbra {
namespace platform {

namespace {
// One lock for both counts, so that a start never sees one half of a new setting.
std::mutex& faultLock() {
    static std::mutex* lock = new std::mutex();  // never destroyed: threads may start at exit
    return *lock;
}
int g_after = 0;
int g_count = 0;
}  // namespace

void failThreadStartsForTest(int after, int count) {
    std::lock_guard<std::mutex> guard(faultLock());
    g_after = after > 0 ? after : 0;
    g_count = count > 0 ? count : 0;
}

bool takeThreadStartFault() {
    std::lock_guard<std::mutex> guard(faultLock());
    if (g_count == 0) return false;
    if (g_after > 0) {
        --g_after;
        return false;
    }
    --g_count;
    return true;
}

}  // namespace platform
}  // namespace nimbra
