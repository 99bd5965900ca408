// A host that is logged in, with pushes arriving, and returns from main without svc::deinit: the
// library's threads go on while the process runs its exit work, so every object they reach must
// still be there then; the process must end with code 0 and no sanitizer report. The host's own
// exit work (a handler registered before the library is first used, so it runs after the
// library's would) takes a while here, as real hosts' does, with the fleet still pushing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fleet/Fleet.h"
#include "nimbra/Nimbra.h"

namespace {

using namespace nimbra;
using Clock = std::chrono::steady_clock;

constexpr int kScale = NIMBRA_TEST_TIME_SCALE;

struct Token : APLoginTokenProvider {
    APLoginToken getToken() override {
        APLoginToken t;
        t.uid = 1001;
        t.ticket = "exit-ticket";
        return t;
    }
};

struct Counter : RkServiceListener {
    std::atomic<int> pushes{0};
    void onRecvRaw(uint32_t, const char*, uint32_t) override {}
    void onUidMessage(uint32_t, const Message&) override { pushes.fetch_add(1); }
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const Message&) override { pushes.fetch_add(1); }
    void onRpcMessage(uint32_t, const Message&) override { pushes.fetch_add(1); }
};

// Reachable until the end, as a host's long-lived objects are: the library still calls them
// while the process exits, and the fleet keeps pushing.
fleet::Fleet* g_fleet = nullptr;
Counter* g_counter = nullptr;
Token* g_token = nullptr;

// The pushes counted when main returned: the exit work checks that the library went on during
// it, or this program would not show what it is for.
std::atomic<int> g_atReturn{-1};

void hostExitWork() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * kScale));
    if (g_atReturn.load() >= 0 && g_counter->pushes.load() <= g_atReturn.load()) {
        std::fputs("no push arrived during the exit work\n", stderr);
        std::_Exit(2);
    }
}

template <typename Pred> bool waitFor(Pred done, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds * kScale);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

}  // namespace

int main() {
    std::atexit(&hostExitWork);

    fleet::FleetConfig config;
    config.keepEvents = false;
    fleet::ApConfig ap;
    ap.pushRate = 1000;
    ap.pushEvents = false;
    ap.packetEvents = false;
    config.ap.push_back(ap);
    g_fleet = new fleet::Fleet(config);
    if (!g_fleet->start()) return fail("fleet did not start");
    g_counter = new Counter();
    g_token = new Token();

    SDKInitExParam param;
    param.apTestIP = "127.0.0.1";
    param.apTestPort = g_fleet->apPorts().at(0);
    if (svc::initWithTest("exit", "1.0", param) != 1) return fail("init failed");
    svc::service()->addListener(g_counter);
    if (svc::login(1001, g_token, nullptr) == 0) return fail("login refused");
    if (!waitFor([] { return svc::state() == NIMBRA_LOGGED_IN; }, 20)) return fail("not logged in");
    if (!waitFor([] { return g_counter->pushes.load() >= 200; }, 20)) return fail("no pushes");
    g_atReturn.store(g_counter->pushes.load());
    return 0;
}
