#include "SlowResolver.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace unloadtest {
namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
int g_held = 0;
bool g_released = false;
}  // namespace

bool holdIfSlow(const char* host) {
    if (host == nullptr || std::strcmp(host, kSlowHost) != 0) return false;
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_held;
    g_cv.notify_all();
    g_cv.wait_for(lock, std::chrono::minutes(1), [] { return g_released; });
    return true;
}

int held() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_held;
}

void release() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_released = true;
    g_cv.notify_all();
}

}  // namespace unloadtest
