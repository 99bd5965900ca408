#include "SlowResolver.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace unloadtest {
namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int held = 0;
    bool released = false;
};

// Never destroyed: the thread the library leaves behind may still resolve while the program
// exits.
Gate& gate() {
    static Gate* const g = new Gate();
    return *g;
}

}  // namespace

bool holdIfSlow(const char* host) {
    if (host == nullptr || std::strcmp(host, kSlowHost) != 0) return false;
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    ++g.held;
    g.cv.notify_all();
    g.cv.wait_for(lock, std::chrono::minutes(1), [&] { return g.released; });
    return true;
}

int held() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.held;
}

void release() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.released = true;
    g.cv.notify_all();
}

}  // namespace unloadtest
