// IdleSoak: what an established, logged-in link costs when nothing happens, and whether resident
// memory stays flat under a long push stream. The fleet runs as a child process (nimbra-fleet),
// so every figure is the library's (and this driver's main thread, which only sleeps) alone.
//
//  idle: CPU time (user + system) of this process over --idle-seconds of real time after the
//        login, with each thread's run time and wake-ups (context switches) to show who wakes.
//  soak: the fleet pushes --pushes 1 KiB pushes by uid at --push-rate per second; a listener
//        counts them and resident memory (VmRSS) is sampled every --sample-every pushes.
//  cycles (--cycles N, alone): N rounds of init, login, logout and deinit against one fleet;
//        VmRSS, the heap in use and this process's threads and descriptors are read before the
//        first round, after the first, after --cycle-warmup rounds and every --sample-cycles.
//
// The fleet is either a child started here or, with --lbs-port, one already running on loopback
// (the only way on Windows, where this program runs under Wine and the fleet natively beside it).
// The per-thread figures, soak and cycles come from /proc/self and are Linux only; on Windows the
// idle mode gives the process's CPU time from the system's process times, and --marks prints a
// line (and pauses 1 s) at each point where a reader outside the process should sample its threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#ifndef _WIN32
#include <malloc.h>
#endif
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Platform.h"
#include "nimbra/Svc.h"

#ifndef NIMBRA_FLEET_PROGRAM
#define NIMBRA_FLEET_PROGRAM "nimbra-fleet"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string fleet = NIMBRA_FLEET_PROGRAM;
    unsigned idleSeconds = 60;
    unsigned long pushes = 1000000;
    unsigned long pushRate = 100000;
    unsigned long sampleEvery = 100000;
    bool idle = true;
    bool soak = true;
    unsigned long cycles = 0;  // the cycles mode, alone, when above 0
    unsigned long cycleWarmup = 100;
    unsigned long sampleCycles = 100;
    uint16_t lbsPort = 0;  // a fleet already running; 0: start one
    bool marks = false;
};

// A line for a reader outside the process, given time to sample before the program goes on.
void mark(const Options& o, const char* what) {
    if (!o.marks) return;
    std::printf("mark: %s\n", what);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// CPU seconds of this process so far, every thread together.
double processCpuSeconds() { return static_cast<double>(nimbra::platform::processCpuMicros()) / 1e6; }

// ---- /proc/self readings ----

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of a "Key:   value" line of a status file, 0 when absent.
unsigned long long statusField(const std::string& text, const char* key) {
    const std::string k = std::string("\n") + key + ":";
    const size_t at = text.find(k);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + k.size(), nullptr, 10);
}

struct ThreadSample {
    unsigned long long runNs = 0;      // schedstat: time on a CPU
    unsigned long long voluntary = 0;  // wake-ups after a wait
    unsigned long long involuntary = 0;
};

// This process's threads; empty on Windows, whose per-thread figures are read from outside.
std::map<long, ThreadSample> sampleThreads() {
    std::map<long, ThreadSample> out;
#ifdef _WIN32
    return out;
#endif
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string dir = entry.path().string();
        const long tid = std::strtol(entry.path().filename().string().c_str(), nullptr, 10);
        ThreadSample s;
        s.runNs = std::strtoull(readText(dir + "/schedstat").c_str(), nullptr, 10);
        const std::string status = "\n" + readText(dir + "/status");
        s.voluntary = statusField(status, "voluntary_ctxt_switches");
        s.involuntary = statusField(status, "nonvoluntary_ctxt_switches");
        out[tid] = s;
    }
    return out;
}

#ifndef _WIN32
unsigned long long residentKiB() { return statusField("\n" + readText("/proc/self/status"), "VmRSS"); }

// Entries of a /proc/self directory (threads: task, descriptors: fd); the fd listing's own
// descriptor is counted as well, the same at every reading.
long entriesUnder(const char* dir) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// Bytes the C allocator has handed out and not yet taken back (arenas and large mappings):
// unlike VmRSS, it does not keep pages that were touched once.
unsigned long long heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<unsigned long long>(m.uordblks) + m.hblkhd;
}
#endif

// ---- the fleet as a child process ----

class FleetProcess {
public:
    // Starts nimbra-fleet with one LBS and one AP on loopback port 0; it ends once `closings` AP
    // connections of the library have closed, or after durationS at the latest.
    bool start(const std::string& program, const std::string& extra, unsigned durationS, unsigned long closings = 1) {
        const std::string cmd = "exec '" + program + "' --lbs 0 --ap 0 --quiet-pushes --until-closed " +
                                std::to_string(closings) + " --duration " + std::to_string(durationS) + " " + extra;
        m_pipe = popen(cmd.c_str(), "r");
        if (!m_pipe) return false;
        char line[4096];
        if (!std::fgets(line, sizeof line, m_pipe)) return false;
        const std::string ready = line;
        m_lbsPort = portAfter(ready, "\"lbs\":[");
        m_apPort = portAfter(ready, "\"ap\":[");
        // Drain the event lines so that the fleet never blocks on a full pipe.
        m_drain = std::thread([this] {
            char buf[4096];
            while (std::fgets(buf, sizeof buf, m_pipe)) {
                m_lines.fetch_add(1, std::memory_order_relaxed);
                if (std::strncmp(buf, kApClose, sizeof kApClose - 1) == 0) m_apCloses.fetch_add(1);
            }
        });
        return m_lbsPort != 0 && m_apPort != 0;
    }
    // Waits for the fleet to end (the library must have closed its connection first).
    int stop() {
        if (!m_pipe) return -1;
        if (m_drain.joinable()) m_drain.join();
        const int rc = pclose(m_pipe);
        m_pipe = nullptr;
        return rc;
    }
    ~FleetProcess() { stop(); }
    uint16_t lbsPort() const { return m_lbsPort; }
    // AP connections the fleet has seen closed.
    unsigned long apCloses() const { return m_apCloses.load(); }

private:
    static constexpr char kApClose[] = "{\"event\":\"close\",\"role\":\"ap\"";
    static uint16_t portAfter(const std::string& s, const char* key) {
        const size_t at = s.find(key);
        if (at == std::string::npos) return 0;
        return static_cast<uint16_t>(std::strtoul(s.c_str() + at + std::strlen(key), nullptr, 10));
    }
    FILE* m_pipe = nullptr;
    std::thread m_drain;
    std::atomic<unsigned long> m_lines{0};
    std::atomic<unsigned long> m_apCloses{0};
    uint16_t m_lbsPort = 0;
    uint16_t m_apPort = 0;
};

// ---- the library, logged in ----

class Provider : public nimbra::APLoginTokenProvider {
public:
    nimbra::APLoginToken getToken() override {
        nimbra::APLoginToken t;
        t.uid = 77;
        t.ticket = "soak";
        return t;
    }
};

class NullCompletion : public nimbra::Completion {
public:
    void onComplete(uint64_t, const nimbra::Code&) override {}
};

// Remembers the code of the one login it is handed, for a driver thread that waits for it.
class WaitingCompletion : public nimbra::Completion {
public:
    void onComplete(uint64_t, const nimbra::Code& code) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_code = static_cast<int>(code.value());
        m_cv.notify_all();
    }
    // The login's code, or -1 when none came within the limit.
    int wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, limit, [this] { return m_code != -1; });
        return m_code;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_code = -1;
};

class CountingListener : public nimbra::RkServiceListener {
public:
    void onRecvRaw(uint32_t, const char*, uint32_t) override {}
    void onUidMessage(uint32_t, const nimbra::Message& m) override {
        if (m.body().size() == 1024)
            m_pushes.fetch_add(1, std::memory_order_relaxed);
        else
            m_other.fetch_add(1, std::memory_order_relaxed);
    }
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const nimbra::Message&) override {}
    void onRpcMessage(uint32_t, const nimbra::Message&) override {}
    unsigned long long pushes() const { return m_pushes.load(std::memory_order_relaxed); }
    unsigned long long other() const { return m_other.load(std::memory_order_relaxed); }

private:
    std::atomic<unsigned long long> m_pushes{0};
    std::atomic<unsigned long long> m_other{0};
};

// Initialises the library against the fleet's LBS and logs in; false unless LOGGED_IN within 20 s.
bool loginThrough(uint16_t lbsPort, Provider* provider, NullCompletion* completion) {
    nimbra::SDKInitExParam param;
    param.lbsTestIP = "127.0.0.1";
    param.lbsTestPort = lbsPort;
    if (nimbra::svc::initWithTest("soak", "1.0", param) != 1) return false;
    nimbra::svc::login(77, provider, completion);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (nimbra::svc::state() != nimbra::NIMBRA_LOGGED_IN && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nimbra::svc::state() == nimbra::NIMBRA_LOGGED_IN;
}

int runIdle(const Options& o) {
    const long pid = static_cast<long>(nimbra::platform::processId());
    FleetProcess fleet;
    uint16_t lbsPort = o.lbsPort;
    if (lbsPort == 0) {
        if (!fleet.start(o.fleet, "", o.idleSeconds + 60)) {
            std::fprintf(stderr, "idle: the fleet did not start (%s)\n", o.fleet.c_str());
            return 1;
        }
        lbsPort = fleet.lbsPort();
    }
    // This driver's threads: main and the fleet's event reader (under Wine also Wine's own).
    mark(o, "before init");
    const auto before = sampleThreads();
    Provider provider;
    NullCompletion completion;
    if (!loginThrough(lbsPort, &provider, &completion)) {
        std::fprintf(stderr, "idle: no login\n");
        nimbra::svc::deinit();
        return 1;
    }
    // Let the login's own work settle before the window opens.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Read before the window: on Windows the thread listing is a request to the system of its own.
    const int threads = nimbra::platform::threadCount();
    mark(o, "window open");
    const auto t0 = sampleThreads();
    const double cpu0 = processCpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    const auto w1 = Clock::now();
    const double cpu1 = processCpuSeconds();
    const auto t1 = sampleThreads();
    mark(o, "window closed");
    const bool stillIn = nimbra::svc::state() == nimbra::NIMBRA_LOGGED_IN;
    nimbra::svc::deinit();
    // The library's threads have ended: what is left is the driver's (and Wine's).
    mark(o, "after deinit");
    fleet.stop();

    const double wall = std::chrono::duration<double>(w1 - w0).count();
    const double cpu = cpu1 - cpu0;
    double runSum = 0;
    std::printf("idle: %.1f s of real time, link %s\n", wall,
                stillIn ? "logged in throughout" : "NOT logged in at the end");
    std::printf("  %d threads in the process at the window's open\n", threads);
    if (!t1.empty()) std::printf("  thread          cpu ms   wakes  wakes/s  (voluntary + involuntary switches)\n");
    for (const auto& [tid, end] : t1) {
        const auto start = t0.find(tid);
        if (start == t0.end()) continue;
        const double ms = double(end.runNs - start->second.runNs) / 1e6;
        const unsigned long long wakes =
            (end.voluntary - start->second.voluntary) + (end.involuntary - start->second.involuntary);
        runSum += ms;
        const char* who = tid == pid ? "main (sleeps)" : before.count(tid) ? "fleet reader" : "library";
        std::printf("  %-7ld %-14s %8.2f %7llu %8.2f\n", tid, who, ms, wakes, double(wakes) / wall);
    }
    std::printf(
        "  process CPU (user + system): %.3f s = %.3f %% of one core (aim: below 0.5 %%); "
        "threads' run time: %.1f ms = %.3f %%\n",
        cpu, 100.0 * cpu / wall, runSum, 100.0 * runSum / 1e3 / wall);
    return stillIn ? 0 : 1;
}

#ifndef _WIN32
int runSoak(const Options& o) {
    FleetProcess fleet;
    const unsigned budget = static_cast<unsigned>(o.pushes / std::max<unsigned long>(1, o.pushRate)) * 5 + 60;
    if (!fleet.start(o.fleet, "--push-rate " + std::to_string(o.pushRate) + " --push-kind uid --push-size 1024",
                     budget + 30)) {
        std::fprintf(stderr, "soak: the fleet did not start (%s)\n", o.fleet.c_str());
        return 1;
    }
    CountingListener listener;
    Provider provider;
    NullCompletion completion;
    if (!loginThrough(fleet.lbsPort(), &provider, &completion)) {
        std::fprintf(stderr, "soak: no login\n");
        nimbra::svc::deinit();
        return 1;
    }
    nimbra::svc::service()->addListener(&listener);
    std::printf("soak: %lu pushes of 1 KiB at %lu/s, VmRSS every %lu\n", o.pushes, o.pushRate, o.sampleEvery);
    std::printf("  pushes      VmRSS KiB   s\n");
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(budget);
    unsigned long long rss = residentKiB(), firstSample = 0, lowAfterFirst = ~0ull, highAfterFirst = 0;
    std::printf("  %9llu %11llu %5.1f\n", listener.pushes(), rss, 0.0);
    unsigned long long next = o.sampleEvery;
    while (next <= o.pushes && Clock::now() < deadline) {
        if (listener.pushes() >= next) {
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            rss = residentKiB();
            if (firstSample == 0) firstSample = rss;
            lowAfterFirst = std::min(lowAfterFirst, rss);
            highAfterFirst = std::max(highAfterFirst, rss);
            std::printf("  %9llu %11llu %5.1f\n", next, rss, s);
            std::fflush(stdout);
            next += o.sampleEvery;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const unsigned long long got = listener.pushes();
    const unsigned long long other = listener.other();
    const bool stillIn = nimbra::svc::state() == nimbra::NIMBRA_LOGGED_IN;
    nimbra::svc::deinit();
    fleet.stop();
    std::printf("  received %llu pushes of 1 KiB (%llu others), link %s\n", got, other,
                stillIn ? "logged in throughout" : "NOT logged in at the end");
    if (firstSample != 0)
        std::printf("  VmRSS from the first sample on: %llu..%llu KiB (spread %llu KiB; aim: flat after warm-up)\n",
                    lowAfterFirst, highAfterFirst, highAfterFirst - lowAfterFirst);
    return got >= o.pushes && stillIn ? 0 : 1;
}

// One reading of what the process holds, for the cycles mode.
struct Holding {
    unsigned long long rssKiB = 0;
    unsigned long long heapBytes = 0;
    long threads = 0;
    long fds = 0;
};

Holding holding() {
    return Holding{residentKiB(), heapInUse(), entriesUnder("/proc/self/task"), entriesUnder("/proc/self/fd")};
}

int runCycles(const Options& o) {
    FleetProcess fleet;
    // Each round makes one AP connection; the fleet ends once the connection of one more round,
    // after the measured ones, has closed, so that it is there for every reading.
    const unsigned long rounds = o.cycles + 1;
    const unsigned budget = static_cast<unsigned>(std::min<unsigned long>(rounds * 2 + 120, 7 * 24 * 3600));
    if (!fleet.start(o.fleet, "", budget, rounds)) {
        std::fprintf(stderr, "cycles: the fleet did not start (%s)\n", o.fleet.c_str());
        return 1;
    }
    Provider provider;
    nimbra::SDKInitExParam param;
    param.lbsTestIP = "127.0.0.1";
    param.lbsTestPort = fleet.lbsPort();
    std::printf("cycles: %lu rounds of init, login, logout, deinit; warm-up %lu, a reading every %lu\n", o.cycles,
                o.cycleWarmup, o.sampleCycles);
    std::printf("  rounds   VmRSS KiB   heap bytes  threads  fds      s\n");
    const auto start = Clock::now();
    auto print = [&](unsigned long round, const Holding& h, const char* note) {
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("  %6lu %11llu %12llu %8ld %4ld %6.1f%s\n", round, h.rssKiB, h.heapBytes, h.threads, h.fds, s,
                    note);
        std::fflush(stdout);
    };
    // Threads here: main and the fleet's event reader; descriptors: the standard three, the pipe
    // from the fleet and the listing's own.
    const Holding first = holding();
    print(0, first, "");
    Holding afterFirst, warm, measured;
    unsigned long done = 0;
    const char* failure = nullptr;
    for (unsigned long round = 1; round <= rounds; ++round) {
        WaitingCompletion completion;
        if (nimbra::svc::initWithTest("cycles", "1.0", param) != 1) {
            failure = "init did not count 1";
            break;
        }
        nimbra::svc::login(77, &provider, &completion);
        if (completion.wait(std::chrono::seconds(20)) != 200) failure = "no login within 20 s";
        if (!failure && nimbra::svc::logout() == 0) failure = "logout refused";
        if (nimbra::svc::deinit() != 0 && !failure) failure = "deinit did not count 0";
        // The fleet has seen this round's connection go before the next round opens one.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (fleet.apCloses() < round && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!failure && fleet.apCloses() != round) failure = "not exactly one AP connection per round";
        if (failure) break;
        if (round == rounds) break;  // the fleet's last round
        done = round;
        if (round == 1 || round == o.cycleWarmup || round % o.sampleCycles == 0 || round == o.cycles) {
            const Holding h = holding();
            if (round == 1) afterFirst = h;
            if (round == o.cycleWarmup) warm = h;
            measured = h;
            print(round, h, "");
        }
    }
    // With its last connection closed the fleet ends by itself: its reader and pipe go with it.
    fleet.stop();
    const Holding last = holding();
    print(failure ? done : rounds, last, "  (one more round, then the fleet ended)");
    if (failure) std::printf("  stopped after %lu rounds: %s\n", done, failure);
    if (done > o.cycleWarmup && warm.rssKiB != 0) {
        const double span = double(done - o.cycleWarmup);
        std::printf("  from round %lu to %lu: VmRSS %+lld KiB, heap %+lld bytes (%.1f bytes a round)\n", o.cycleWarmup,
                    done, static_cast<long long>(measured.rssKiB) - static_cast<long long>(warm.rssKiB),
                    static_cast<long long>(measured.heapBytes) - static_cast<long long>(warm.heapBytes),
                    (double(measured.heapBytes) - double(warm.heapBytes)) / span);
    }
    // What the library keeps from its first round on (process-wide objects) is not left behind.
    const bool nothingLeft = !failure && last.threads == first.threads - 1 && last.fds == afterFirst.fds - 1;
    std::printf(
        "  threads: %ld before, %ld at the end without the fleet's reader; descriptors: %ld after round 1, "
        "%ld at the end without the fleet's pipe: %s\n",
        first.threads, last.threads, afterFirst.fds, last.fds, nothingLeft ? "none left behind" : "LEFT BEHIND");
    return !failure && nothingLeft ? 0 : 1;
}
#endif

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto num = [&](unsigned long* out) {
            if (!v) return false;
            char* end = nullptr;
            *out = std::strtoul(v, &end, 10);
            ++i;
            return *end == '\0' && *out > 0;
        };
        unsigned long n = 0;
        if (flag == "--fleet" && v) {
            o->fleet = v;
            ++i;
        } else if (flag == "--idle-seconds" && num(&n)) {
            o->idleSeconds = static_cast<unsigned>(std::min<unsigned long>(n, 3600));
        } else if (flag == "--pushes" && num(&n)) {
            o->pushes = n;
        } else if (flag == "--push-rate" && num(&n)) {
            o->pushRate = n;
        } else if (flag == "--sample-every" && num(&n)) {
            o->sampleEvery = n;
        } else if (flag == "--cycles" && num(&n)) {
            o->cycles = n;
        } else if (flag == "--cycle-warmup" && num(&n)) {
            o->cycleWarmup = n;
        } else if (flag == "--sample-cycles" && num(&n)) {
            o->sampleCycles = n;
        } else if (flag == "--lbs-port" && num(&n) && n <= 65535) {
            o->lbsPort = static_cast<uint16_t>(n);
        } else if (flag == "--marks") {
            o->marks = true;
        } else if (flag == "--idle-only") {
            o->soak = false;
        } else if (flag == "--soak-only") {
            o->idle = false;
        } else {
            std::fprintf(stderr,
                         "usage: IdleSoak [--fleet PATH] [--idle-seconds 60] [--pushes 1000000] "
                         "[--push-rate 100000] [--sample-every 100000] [--idle-only | --soak-only]\n"
                         "       IdleSoak [--fleet PATH] --cycles N [--cycle-warmup 100] [--sample-cycles 100]\n"
                         "       IdleSoak --lbs-port PORT [--idle-seconds 60] [--marks] --idle-only\n"
                         "  (on Windows only the last)\n");
            return false;
        }
    }
#ifdef _WIN32
    const bool linuxOnly = o->soak || o->cycles > 0;
#else
    const bool linuxOnly = false;
#endif
    if (linuxOnly || (o->lbsPort != 0 && (o->soak || o->cycles > 0))) {
        std::fprintf(stderr, "%s\n",
                     linuxOnly ? "soak and cycles read /proc: on Windows only --lbs-port PORT --idle-only"
                               : "--lbs-port: the idle mode only (--idle-only); soak and cycles start their own fleet");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    int rc = 0;
#ifndef _WIN32
    if (o.cycles > 0) return runCycles(o);
    if (o.idle) rc |= runIdle(o);
    if (o.soak) rc |= runSoak(o);
#else
    rc = runIdle(o);
#endif
    return rc;
}
