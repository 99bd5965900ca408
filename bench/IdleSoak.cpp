// IdleSoak: what an established, logged-in link costs when nothing happens, and whether resident
// memory stays flat under a long push stream. The fleet runs as a child process (nimbra-fleet),
// so every figure is the library's (and this driver's main thread, which only sleeps) alone.
//
//  idle: CPU time (user + system) of this process over --idle-seconds of real time after the
//        login, with each thread's run time and wake-ups (context switches) to show who wakes.
//  soak: the fleet pushes --pushes 1 KiB pushes by uid at --push-rate per second; a listener
//        counts them and resident memory (VmRSS) is sampled every --sample-every pushes.
//
// Linux only: the figures come from /proc/self.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
};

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

// utime + stime of a stat line, in clock ticks (USER_HZ, 100 on Linux).
unsigned long long statTicks(const std::string& stat) {
    const size_t close = stat.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return utime + stime;
}

constexpr double kTicksPerSecond = 100.0;

struct ThreadSample {
    unsigned long long runNs = 0;      // schedstat: time on a CPU
    unsigned long long voluntary = 0;  // wake-ups after a wait
    unsigned long long involuntary = 0;
};

std::map<long, ThreadSample> sampleThreads() {
    std::map<long, ThreadSample> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string dir = entry.path().string();
        const long tid = std::strtol(entry.path().filename().c_str(), nullptr, 10);
        ThreadSample s;
        s.runNs = std::strtoull(readText(dir + "/schedstat").c_str(), nullptr, 10);
        const std::string status = "\n" + readText(dir + "/status");
        s.voluntary = statusField(status, "voluntary_ctxt_switches");
        s.involuntary = statusField(status, "nonvoluntary_ctxt_switches");
        out[tid] = s;
    }
    return out;
}

unsigned long long residentKiB() { return statusField("\n" + readText("/proc/self/status"), "VmRSS"); }
long selfPid() { return std::strtol(readText("/proc/self/stat").c_str(), nullptr, 10); }

// ---- the fleet as a child process ----

class FleetProcess {
public:
    // Starts nimbra-fleet with one LBS and one AP on loopback port 0; it ends once the library's
    // AP connection has closed, or after durationS at the latest.
    bool start(const std::string& program, const std::string& extra, unsigned durationS) {
        const std::string cmd = "exec '" + program + "' --lbs 0 --ap 0 --quiet-pushes --until-closed 1 --duration " +
                                std::to_string(durationS) + " " + extra;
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
            while (std::fgets(buf, sizeof buf, m_pipe)) m_lines.fetch_add(1, std::memory_order_relaxed);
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

private:
    static uint16_t portAfter(const std::string& s, const char* key) {
        const size_t at = s.find(key);
        if (at == std::string::npos) return 0;
        return static_cast<uint16_t>(std::strtoul(s.c_str() + at + std::strlen(key), nullptr, 10));
    }
    FILE* m_pipe = nullptr;
    std::thread m_drain;
    std::atomic<unsigned long> m_lines{0};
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

class CountingListener : public nimbra::RkServiceListener {
public:
    void onRecvRaw(uint32_t, const char*, uint32_t) override {}
    void onUidMessage(uint32_t, const nimbra::Message& m) override {
        if (m.body().size() == 1024) m_pushes.fetch_add(1, std::memory_order_relaxed);
        else m_other.fetch_add(1, std::memory_order_relaxed);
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
    const long pid = selfPid();
    FleetProcess fleet;
    if (!fleet.start(o.fleet, "", o.idleSeconds + 60)) {
        std::fprintf(stderr, "idle: the fleet did not start (%s)\n", o.fleet.c_str());
        return 1;
    }
    const auto before = sampleThreads();  // this driver's threads: main and the fleet's event reader
    Provider provider;
    NullCompletion completion;
    if (!loginThrough(fleet.lbsPort(), &provider, &completion)) {
        std::fprintf(stderr, "idle: no login\n");
        nimbra::svc::deinit();
        return 1;
    }
    // Let the login's own work settle before the window opens.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto t0 = sampleThreads();
    const unsigned long long ticks0 = statTicks(readText("/proc/self/stat"));
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    const auto w1 = Clock::now();
    const unsigned long long ticks1 = statTicks(readText("/proc/self/stat"));
    const auto t1 = sampleThreads();
    const bool stillIn = nimbra::svc::state() == nimbra::NIMBRA_LOGGED_IN;
    nimbra::svc::deinit();
    fleet.stop();

    const double wall = std::chrono::duration<double>(w1 - w0).count();
    const double cpu = double(ticks1 - ticks0) / kTicksPerSecond;
    double runSum = 0;
    std::printf("idle: %.1f s of real time, link %s\n", wall, stillIn ? "logged in throughout" : "NOT logged in at the end");
    std::printf("  thread          cpu ms   wakes  wakes/s  (voluntary + involuntary switches)\n");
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
    std::printf("  process CPU (utime+stime): %.2f s = %.3f %% of one core (aim: below 0.5 %%); "
                "threads' run time: %.1f ms = %.3f %%\n",
                cpu, 100.0 * cpu / wall, runSum, 100.0 * runSum / 1e3 / wall);
    return stillIn ? 0 : 1;
}

int runSoak(const Options& o) {
    FleetProcess fleet;
    const unsigned budget = static_cast<unsigned>(o.pushes / std::max<unsigned long>(1, o.pushRate)) * 5 + 60;
    if (!fleet.start(o.fleet,
                     "--push-rate " + std::to_string(o.pushRate) + " --push-kind uid --push-size 1024",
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
        } else if (flag == "--idle-only") {
            o->soak = false;
        } else if (flag == "--soak-only") {
            o->idle = false;
        } else {
            std::fprintf(stderr,
                         "usage: IdleSoak [--fleet PATH] [--idle-seconds 60] [--pushes 1000000] "
                         "[--push-rate 100000] [--sample-every 100000] [--idle-only | --soak-only]\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    int rc = 0;
    if (o.idle) rc |= runIdle(o);
    if (o.soak) rc |= runSoak(o);
    return rc;
}
