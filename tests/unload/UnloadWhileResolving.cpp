// A host that loads the library itself, inits, deinits and unloads it while the discovery's DNS
// thread is still inside a slow resolver: deinit leaves that thread to end by itself, and when
// the resolver returns it runs the library's code again. The library must still be there then;
// the host goes on and exits with 0.
//
// The library loaded is a build of the shared library whose built-in LBS host name is the slow
// resolver's name (the shipped names never reach a resolver); argv[1] is its path.
#include <chrono>
#include <cstdio>
#include <thread>

#include "HostLibrary.h"
#include "SlowResolver.h"
#include "nimbra/SDKInitExParam.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kScale = NIMBRA_TEST_TIME_SCALE;

// The entry functions by their mangled names: the host does not link the library.
constexpr const char* kInitWithTest = "_ZN6nimbra3svc12initWithTestEPKcS2_RKNS_14SDKInitExParamE";
constexpr const char* kDeinit = "_ZN6nimbra3svc6deinitEv";
using InitWithTest = int (*)(const char*, const char*, const nimbra::SDKInitExParam&);
using Deinit = int (*)();

int fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: unload_while_resolving <library>");
    void* library = unloadtest::loadLibrary(argv[1]);
    if (library == nullptr) return fail("the library did not load");
    auto initWithTest = reinterpret_cast<InitWithTest>(unloadtest::findSymbol(library, kInitWithTest));
    auto deinit = reinterpret_cast<Deinit>(unloadtest::findSymbol(library, kDeinit));
    if (initWithTest == nullptr || deinit == nullptr) return fail("entry functions not found");
    if (!unloadtest::replaceResolver(library)) return fail("the library's resolver could not be replaced");

    // No test addresses: discovery resolves the built-in test LBS name on its DNS thread.
    if (initWithTest("unload", "1.0", nimbra::SDKInitExParam()) != 1) return fail("init failed");
    const auto deadline = Clock::now() + std::chrono::seconds(20 * kScale);
    while (unloadtest::held() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (unloadtest::held() == 0) return fail("discovery never resolved the LBS name");

    if (deinit() != 0) return fail("deinit did not end the session");
    if (!unloadtest::unloadLibrary(library)) return fail("the library did not unload");
    // The resolver answers; the DNS thread goes on in the library's code and ends.
    unloadtest::release();
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * kScale));
    std::puts("the host went on after the unload");
    return 0;
}
