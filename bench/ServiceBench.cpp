// The service facade end to end through the exported API, with one host log sink registered (as a
// host has):
//  - pushes by uid (CRC checked, built as the fleet simulator's AP builds them) from a loopback
//    pusher that answers the key exchange, to a host RkServiceListener that copies each body,
//    beside a plain blocking recv() loop over the same packets from the same kind of pusher; at the
//    default log level (every line delivered) and at the minimum level warning. The heap
//    allocations and mutex locks the SDK thread makes per push are counted too: this program
//    replaces the global operator new and, on Linux, interposes pthread_mutex_lock, counting per
//    thread (on Windows the locks are not counted, and the allocations only where the program's
//    own code makes them: those inside the C++ runtime DLL go to its own operator new);
//  - the round trip of a sendRawBin packet that the fleet simulator's AP echoes back as an unknown
//    uri, beside a plain socket's ping-pong of the same packet with that same AP.
#include <benchmark/benchmark.h>
#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchCpu.h"
#include "BenchFraming.h"
#include "BenchPushPeer.h"
#include "common/platform/Platform.h"
#include "fleet/Fleet.h"
#include "fleet/PushBuilder.h"
#include "nimbra/NimbraLogger.h"
#include "nimbra/Svc.h"
#include "support/FixedTokenProvider.h"

namespace platform = nimbra::platform;

// ---- per-thread counts of heap allocations and mutex locks ----------------------------------

namespace {
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_locks = 0;

void* countedAlloc(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
    ++t_allocations;
    const std::size_t a = static_cast<std::size_t>(align);
#ifdef _WIN32
    // The Windows C runtime has no aligned_alloc; its aligned blocks are freed by _aligned_free.
    if (void* p = _aligned_malloc(size != 0 ? size : 1, a)) return p;
#else
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
#endif
    throw std::bad_alloc();
}
void alignedFree(void* p) {
#ifdef _WIN32
    _aligned_free(p);
#else
    std::free(p);
#endif
}

#ifndef _WIN32
using MutexCall = int (*)(pthread_mutex_t*);
MutexCall nextMutexCall(const char* name) {
    // Resolved once; dlsym takes no pthread mutex of its own.
    return reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, name));
}
#endif
}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++t_allocations;
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    ++t_allocations;
    return std::malloc(size != 0 ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }

#ifndef _WIN32
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    static const MutexCall next = nextMutexCall("pthread_mutex_lock");
    ++t_locks;
    return next(mutex);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    static const MutexCall next = nextMutexCall("pthread_mutex_trylock");
    ++t_locks;
    return next(mutex);
}
#endif

namespace {

// CPU seconds this process has used, every thread together.
double processCpuSeconds() { return static_cast<double>(platform::processCpuMicros()) / 1e6; }

using benchsupport::threadCpuSeconds;

using benchsupport::loopbackV4;
using benchsupport::Peer;
using Clock = std::chrono::steady_clock;

class Provider : public nimbra::test::FixedTokenProvider {
public:
    // The id 77 is repeated in Session's login call and in the uid and session of the pushes
    // below, so these places must change together.
    Provider() : FixedTokenProvider(77, "bench", "") {}
};

// Ignores the completion result; Session learns the outcome of the login by polling the service
// state instead.
class NullCompletion : public nimbra::Completion {
public:
    void onComplete(uint64_t, const nimbra::Code&) override {}
};

// The host's one log sink: takes each line's length, as a sink that copies it out would.
class HostSink : public nimbra::NimbraLogger {
public:
    void log(int, const char* text) override {
        m_lines.fetch_add(1, std::memory_order_relaxed);
        m_bytes.fetch_add(std::strlen(text), std::memory_order_relaxed);
    }
    uint64_t lines() const { return m_lines.load(); }

private:
    std::atomic<uint64_t> m_lines{0};
    std::atomic<uint64_t> m_bytes{0};
};

// Counts pushes (copying each body, as a host would) and raw packets, and wakes a waiter. Each
// push also records the SDK thread's allocation and lock counts, read by the benchmark between
// batches.
class HostListener : public nimbra::RkServiceListener {
public:
    void onRecvRaw(uint32_t, const char* packet, uint32_t length) override {
        m_copy.assign(packet, packet + length);
        bump(m_raw);
    }
    void onUidMessage(uint32_t, const nimbra::Message& m) override {
        const char* p = static_cast<const char*>(m.body().content());
        m_copy.assign(p, p + m.body().size());
        benchmark::DoNotOptimize(m_copy.data());
        if (m_sdkTid.load(std::memory_order_relaxed) == 0) m_sdkTid.store(benchsupport::cpuThreadId());
        m_sdkAllocations.store(t_allocations, std::memory_order_relaxed);
        m_sdkLocks.store(t_locks, std::memory_order_relaxed);
        bump(m_pushes);
    }
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const nimbra::Message&) override {}
    void onRpcMessage(uint32_t, const nimbra::Message&) override {}

    bool waitPushes(uint64_t n) { return wait(m_pushes, n); }
    bool waitRaw(uint64_t n) { return wait(m_raw, n); }
    uint64_t pushes() const { return m_pushes.load(); }
    uint64_t raw() const { return m_raw.load(); }
    // The SDK thread's counts as of the last push.
    uint64_t sdkAllocations() const { return m_sdkAllocations.load(); }
    uint64_t sdkLocks() const { return m_sdkLocks.load(); }
    // The SDK thread's id, once a push has come.
    long sdkTid() const { return m_sdkTid.load(); }

private:
    // Counts one arrival and compares the new total with the target. Both counters share that
    // target, so an arrival of the other kind may wake the waiter early; its predicate then looks
    // at its own counter and goes back to sleep.
    void bump(std::atomic<uint64_t>& counter) {
        const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        // The empty critical section cannot be entered while a waiter is between checking its
        // predicate and going to sleep, since the waiter holds the mutex for that stretch. Without
        // it the notification could fall into that gap and be lost.
        if (n >= m_target.load(std::memory_order_relaxed)) {
            { std::lock_guard<std::mutex> lock(m_mutex); }
            m_cv.notify_all();
        }
    }
    // Waits for a running total, not for a number of new arrivals: with 500 already counted and
    // 100 expected, n is 600. Arrivals that come before the call still count, because the
    // predicate is tested before sleeping. Returns false if the total is not reached within 30
    // seconds. One target serves both counters, so only one wait may run at a time.
    bool wait(std::atomic<uint64_t>& counter, uint64_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_target.store(n);
        const bool ok = m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return counter.load() >= n; });
        // Back to the largest value, so that arrivals between waits skip the mutex and the
        // notification.
        m_target.store(~0ull);
        return ok;
    }

    std::vector<char> m_copy;
    std::atomic<uint64_t> m_pushes{0};
    std::atomic<uint64_t> m_raw{0};
    std::atomic<uint64_t> m_sdkAllocations{0};
    std::atomic<uint64_t> m_sdkLocks{0};
    std::atomic<long> m_sdkTid{0};
    std::atomic<uint64_t> m_target{~0ull};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// The library initialised against a loopback AP that only answers the key exchange and pushes
// (the baseline's own kind of sender, so that both paths get the same bytes the same way), resting
// anonymous (a push needs no login), with a host listener.
class PushSession {
public:
    explicit PushSession(Peer& ap) {
        nimbra::SDKInitExParam param;
        param.apTestIP = "127.0.0.1";
        param.apTestPort = ap.port();
        if (nimbra::svc::initWithTest("bench", "1.0", param) != 1) return;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (nimbra::svc::state() != nimbra::NIMBRA_ANONYMOUS && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (nimbra::svc::state() != nimbra::NIMBRA_ANONYMOUS) return;
        nimbra::svc::service()->addListener(&listener);
        m_ready = true;
    }
    ~PushSession() { nimbra::svc::deinit(); }
    bool ready() const { return m_ready; }
    HostListener listener;

private:
    bool m_ready = false;
};

// One fleet AP, the library initialised against it and logged in, with a host listener.
class Session {
public:
    // Any failed step returns early and leaves m_ready false, so callers have to check ready()
    // before using the service. The fleet starts first because its AP port is needed for the
    // library's parameters.
    explicit Session(bool echo) {
        nimbra::fleet::FleetConfig config;
        nimbra::fleet::ApConfig ap;
        ap.echoUnknown = echo;
        ap.pushEvents = false;
        ap.packetEvents = false;
        config.ap.push_back(ap);
        config.keepEvents = false;
        m_fleet = std::make_unique<nimbra::fleet::Fleet>(config);
        if (!m_fleet->start()) return;
        nimbra::SDKInitExParam param;
        param.apTestIP = "127.0.0.1";
        param.apTestPort = m_fleet->apPorts().at(0);
        if (nimbra::svc::initWithTest("bench", "1.0", param) != 1) return;
        nimbra::svc::login(77, &m_provider, &m_completion);
        // The login is given ten seconds, polled every millisecond; the state is read once more
        // after the loop to tell success from a timeout.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (nimbra::svc::state() != nimbra::NIMBRA_LOGGED_IN && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (nimbra::svc::state() != nimbra::NIMBRA_LOGGED_IN) return;
        nimbra::svc::service()->addListener(&listener);
        m_ready = true;
    }
    // Runs after an early return in the constructor too. The library is shut down while the fleet,
    // the provider, the completion and the listener it was given pointers to still exist, as
    // members are destroyed only after this body.
    ~Session() {
        nimbra::svc::deinit();
        m_fleet->stop();
    }
    bool ready() const { return m_ready; }
    nimbra::fleet::Fleet& fleet() { return *m_fleet; }
    HostListener listener;

private:
    std::unique_ptr<nimbra::fleet::Fleet> m_fleet;
    Provider m_provider;
    NullCompletion m_completion;
    bool m_ready = false;
};

HostSink& hostSink() {
    static HostSink* const sink = new HostSink();
    return *sink;
}

// Args: body size, the host's minimum log level (0: every line; 3: warnings and errors).
void BM_PushesToHostListener(benchmark::State& state) {
    nimbra::addNimbraLogger(&hostSink());
    nimbra::setNimbraLogLevel(static_cast<int>(state.range(1)));
    nimbra::fleet::Push push;
    push.kind = nimbra::fleet::PushKind::ByUid;
    push.size = static_cast<uint32_t>(state.range(0));
    push.svcType = 7;
    push.uid = 77;
    nimbra::fleet::PushBuilder builder;
    builder.startSession(77);
    uint32_t crc = 0;
    const std::string packet = builder.build(push, &crc);  // what the fleet's AP sends, CRC included
    Peer basePeer(packet, false), libPeer(packet, true);
    const platform::SocketHandle h = platform::openStream(platform::Family::V4);
    platform::connectTo(h, loopbackV4(basePeer.port()));
    benchsupport::BlockingCutter baseline(h);

    PushSession session(libPeer);
    if (!session.ready()) state.SkipWithError("no session with the AP");
    const uint32_t perBatch = static_cast<uint32_t>(basePeer.packetsPerBatch());
    // Counted from the second batch on: the first warms every buffer up.
    uint64_t countedPushes = 0, allocations = 0, locks = 0, batches = 0;
    // CPU time: the whole process while the library's batches run, the SDK thread alone, and the
    // whole process through all batches (the rest is the baseline's).
    double libraryCpu = 0, sdkCpu = 0;
    const uint64_t linesBefore = hostSink().lines();
    double allCpu = 0;
    benchsupport::runPairedBatches(
        state, basePeer, baseline,
        [&] {
            if (!session.ready()) return false;
            const uint64_t want = session.listener.pushes() + perBatch;
            const uint64_t allocationsBefore = session.listener.sdkAllocations();
            const uint64_t locksBefore = session.listener.sdkLocks();
            const double cpuBefore = processCpuSeconds();
            const double sdkBefore = threadCpuSeconds(session.listener.sdkTid());
            libPeer.push();
            if (!session.listener.waitPushes(want)) return false;
            if (batches++ > 0) {
                countedPushes += perBatch;
                allocations += session.listener.sdkAllocations() - allocationsBefore;
                locks += session.listener.sdkLocks() - locksBefore;
                libraryCpu += processCpuSeconds() - cpuBefore;
                sdkCpu += threadCpuSeconds(session.listener.sdkTid()) - sdkBefore;
            } else {
                allCpu = -processCpuSeconds();  // counted from the end of the first batch on
            }
            return true;
        },
        "the pushes did not all arrive");
    allCpu += processCpuSeconds();
    if (countedPushes > 0) {
        state.counters["sdk_allocs_per_push"] = static_cast<double>(allocations) / static_cast<double>(countedPushes);
#ifndef _WIN32
        state.counters["sdk_locks_per_push"] = static_cast<double>(locks) / static_cast<double>(countedPushes);
#endif
        const double pushes = static_cast<double>(countedPushes);
        state.counters["library_cpu_us_per_push"] = libraryCpu * 1e6 / pushes;
        state.counters["sdk_cpu_us_per_push"] = sdkCpu * 1e6 / pushes;
        // The baseline's batches of the same iterations: all batches from the second one's
        // baseline on, less the library's.
        state.counters["baseline_cpu_us_per_push"] = (allCpu - libraryCpu) * 1e6 / pushes;
    }
    const uint64_t pushed = batches * perBatch;
    if (pushed > 0)
        state.counters["lines_per_push"] =
            static_cast<double>(hostSink().lines() - linesBefore) / static_cast<double>(pushed);
    platform::closeSocket(h);
    nimbra::setNimbraLogLevel(0);
    nimbra::removeNimbraLogger(&hostSink());
}

// A loopback peer that sends back whatever it reads.
// Reads exactly `length` bytes; false when the peer closed or failed first.
bool recvExact(platform::SocketHandle h, char* out, size_t length) {
    size_t got = 0;
    while (got < length) {
        const long n = platform::recvSome(h, out + got, length - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Reads one framed packet whole (its header's first four bytes give its length).
bool recvPacket(platform::SocketHandle h, std::string* packet) {
    char header[10];
    if (!recvExact(h, header, sizeof header)) return false;
    const uint32_t length = benchsupport::le32(header);
    if (length < sizeof header) return false;
    packet->assign(header, sizeof header);
    packet->resize(length);
    return recvExact(h, &(*packet)[sizeof header], length - sizeof header);
}

// Takes its argument by value so that sorting leaves the caller's samples in order. For an even
// count it returns the upper middle value: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_RawRoundTrip(benchmark::State& state) {
    const uint32_t uri = 0x00AB1258;  // unknown to the AP and to the library
    const std::string packet = benchsupport::frame(uri, std::string(static_cast<size_t>(state.range(0)), 'r'));
    std::vector<double> base, lib;
    {
        Session session(true);
        if (!session.ready()) {
            state.SkipWithError("no session with the fleet");
            return;
        }
        // The plain socket's round trip goes to the same echo as the library's: the fleet's AP,
        // which answers a new connection's key exchange and echoes an unknown uri to anyone.
        const platform::SocketHandle h = platform::openStream(platform::Family::V4);
        platform::connectTo(h, loopbackV4(session.fleet().apPorts().at(0)));
        platform::setNoDelay(h);
        std::string answer;
        if (!recvPacket(h, &answer)) state.SkipWithError("no key exchange from the fleet");
        std::vector<char> buf(packet.size());
        for (auto _ : state) {
            auto t0 = Clock::now();
            benchsupport::sendAll(h, packet.data(), packet.size());
            const bool echoed = recvExact(h, buf.data(), buf.size());
            auto t1 = Clock::now();
            const uint64_t want = session.listener.raw() + 1;
            nimbra::svc::service()->sendRawBin(packet.data(), static_cast<uint32_t>(packet.size()), uri, "bench");
            const bool ok = session.listener.waitRaw(want);
            auto t2 = Clock::now();
            if (!ok || !echoed) {
                state.SkipWithError("an echo did not come back");
                break;
            }
            base.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            lib.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        }
        platform::closeSocket(h);
    }
    if (!base.empty()) {
        state.counters["baseline_median_us"] = median(base);
        state.counters["library_median_us"] = median(lib);
        state.counters["ratio"] = median(lib) / median(base);
    }
}

}  // namespace

BENCHMARK(BM_PushesToHostListener)
    ->ArgNames({"body", "minLevel"})
    ->ArgsProduct({{16, 1024, 16384}, {0, 3}})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RawRoundTrip)->Arg(64)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
