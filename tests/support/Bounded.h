#pragma once
// Runs a step that could hang (a deadlock, a join that never returns) on a thread of its own.
// A hung thread can be neither joined nor cancelled, so a step that outlives its limit fails the
// test by ending the process at once, with its name on standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "support/TestClock.h"

namespace nimbra {
namespace test {

template <typename Step> void endsWithin(std::chrono::milliseconds limit, const char* what, Step step) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread runner([done, &step] {
        step();
        done->store(true);
    });
    if (!waitUntil([&] { return done->load(); }, limit)) {
        std::fprintf(stderr, "HANG: %s did not end within %lld ms\n", what,
                     static_cast<long long>(scaled(limit).count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    runner.join();
}

}  // namespace test
}  // namespace nimbra
