// A discovery start that fails half-way because the process is out of descriptors: the failure
// is logged at error level, stop returns at once, and the next reload (or the paced retry on the
// SDK thread) starts discovery once descriptors are back. Linux only: each case lowers the
// descriptor limit with setrlimit in a forked child, so the test process keeps its own.
#if defined(__linux__)

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/SelectorEPoll.h"
#include "common/WindowPipe.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/SdkThread.h"
#include "DiscoveryFixture.h"

using namespace std::chrono_literals;

namespace nimbra {
namespace test {
namespace {

// What a child reports through a pipe, as it goes: progress lines, failed checks, then "ok".
class ChildReport {
public:
    explicit ChildReport(int fd) : m_fd(fd) {}
    void step(const std::string& what) { write("step: " + what); }
    // Reports a failure at once (a later step may hang); true when `ok`.
    bool check(bool ok, const std::string& what) {
        if (!ok) {
            write("failed: " + what);
            m_failed = true;
        }
        return ok;
    }
    void finish() {
        if (!m_failed) write("ok");
    }

private:
    void write(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(m_fd, text.data(), text.size()) < 0) _exit(3);
    }
    int m_fd;
    bool m_failed = false;
};

// Runs `body` in a forked child within `limit` (scaled) and returns "ok", or its failed checks
// followed by the step at which it crashed or hung (then it is killed).
std::string inChild(const std::function<void(ChildReport&)>& body, std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        ChildReport report(fds[1]);
        body(report);
        report.finish();
        _exit(0);  // no destructors of the forked copy of the test process
    }
    ::close(fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
        } else {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    int status = 0;
    if (!ended) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    for (size_t pos = 0, next; pos < text.size(); pos = next + 1) {
        next = text.find('\n', pos);
        if (next == std::string::npos) next = text.size();
        lines.push_back(text.substr(pos, next - pos));
    }
    const bool exited = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (exited && !lines.empty() && lines.back() == "ok") return "ok";
    std::string summary;
    std::string lastStep = "(no step)";
    for (const std::string& line : lines) {
        if (line.compare(0, 6, "step: ") == 0)
            lastStep = line.substr(6);
        else
            summary += line + "; ";
    }
    if (!ended) return summary + "hung at " + lastStep;
    if (!exited) return summary + "ended abnormally at " + lastStep;
    return summary;
}

// Lowers the descriptor limit so that exactly `spare` more descriptors can be opened; lifts it
// again (closing its fillers) on lift() or when it goes.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 2;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        // Fill every free number below the limit, then free `spare` of them again.
        for (int fd; m_set && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_fillers.push_back(fd);
        for (int i = 0; i < spare && !m_fillers.empty(); ++i) {
            ::close(m_fillers.back());
            m_fillers.pop_back();
        }
    }
    ~DescriptorLimit() { lift(); }
    bool set() const { return m_set; }
    void lift() {
        for (int fd : m_fillers) ::close(fd);
        m_fillers.clear();
        if (m_set) ::setrlimit(RLIMIT_NOFILE, &m_saved);
        m_set = false;
    }

private:
    rlimit m_saved{};
    bool m_set = false;
    std::vector<int> m_fillers;
};

int errorLines(const LogCapture& logs, const std::string& needle) {
    int n = 0;
    for (const LogCapture::Line& line : logs.matching(needle)) n += line.level == 4 ? 1 : 0;
    return n;
}

enum class Retry { StopOnly, Reload, PacedOnTheSdkThread };

struct Case {
    const char* name;
    int spare;  // 0: the pipe's handle fails (its first end, for the socket pair)
    Retry retry;
};

// One case, in the child.
void failedStart(const Case& c, ChildReport& r) {
    LbsFleet lbs;
    const uint16_t port = lbs.start();
    if (!r.check(port != 0, "the LBS could not start")) return;
    svc::ZuEstablishmentRecordBuilder builder;
    RecordingCallback callback;
    FakeProxy proxy{{"127.0.0.1"}};
    std::unique_ptr<SdkThread> sdk;
    if (c.retry == Retry::PacedOnTheSdkThread) sdk.reset(new SdkThread);
    auto onSdk = [&](const std::function<void()>& job) {
        if (sdk)
            sdk->run(job);
        else
            job();
    };
    LogCapture logs;
    {
        // The undefined-behaviour sanitizer checks a virtual call of a type pair it has not met
        // before with a pipe of its own, which an exhausted process cannot make: a first run
        // with descriptors to spare (and the log capture in place) lets it meet the pairs of a
        // start, a reload and a stop.
        LBSServiceImpl warm;
        onSdk([&] { warm.start(loopbackAdapter(&builder, port, &proxy), &callback); });
        waitUntil([&] { return callback.count() >= 1; });
        onSdk([&] {
            warm.reload(false);
            warm.stop();
        });
    }
    const size_t warmUpdates = callback.count();
    const ResourceSnapshot before;
    {
        LBSServiceImpl service;
        auto adapter = loopbackAdapter(&builder, port, &proxy);
        logs.clear();
        DescriptorLimit limit(c.spare);
        if (!r.check(limit.set(), "setrlimit failed")) return;
        r.step("start out of descriptors");
        onSdk([&] { service.start(adapter, &callback); });
        r.check(errorLines(logs, "init ap thread failed") == 1, "the failed start was not logged at error level");

        if (c.retry == Retry::StopOnly) {
            r.step("stop after the failed start");
            const auto begin = std::chrono::steady_clock::now();
            onSdk([&] { service.stop(); });
            r.check(std::chrono::steady_clock::now() - begin < scaled(2000ms), "stop did not return at once");
            limit.lift();
        } else {
            if (c.retry == Retry::Reload) {
                // Still out of descriptors: the retry fails again, logged again.
                r.step("reload out of descriptors");
                service.reload(false);
                r.check(errorLines(logs, "init ap thread failed") == 2, "the reload did not retry the start");
            }
            limit.lift();
            r.step("retry with descriptors back");
            if (c.retry == Retry::Reload) {
                service.reload(false);
            } else {
                // The paced retry falls due one second after the failure.
                advanceClock(1100ms);
            }
            r.check(waitUntil([&] { return callback.count() > warmUpdates; }), "discovery did not run after the retry");
            r.step("stop after the retry");
            onSdk([&] { service.stop(); });
        }
    }
    sdk.reset();
    r.step("teardown");
    // A half-made pipe left nothing open behind it.
    r.check(before.handlesBack(), "descriptors were left open");
    r.check(before.threadsBack(), "threads were left running");
}

TEST(DiscoveryStartFault, AStartOutOfDescriptorsIsLoggedStopsAtOnceAndIsRetried) {
    // The discovery loop's pipe is one wake-up handle here (an eventfd): it is made or not. The
    // half-made socket pair, which Windows uses, is the case below.
    const Case cases[] = {
        {"no descriptor, stop", 0, Retry::StopOnly},
        {"no descriptor, reload", 0, Retry::Reload},
        {"no descriptor, paced retry", 0, Retry::PacedOnTheSdkThread},
    };
    // A forked child has only the forking thread: fork before this process starts any.
    ASSERT_LE(platform::threadCount(), 2);
    for (const Case& c : cases) {
        EXPECT_EQ(inChild([&](ChildReport& r) { failedStart(c, r); }, 20000ms), "ok") << c.name;
    }
}

// Fault: a socket pair whose second end cannot be made (out of descriptors after the first) kept
// the first open and polled, lost to every later init.
TEST(DiscoveryStartFault, AHalfMadeSocketPairKeepsNothingOpen) {
    ASSERT_LE(platform::threadCount(), 2);
    EXPECT_EQ(inChild(
                  [](ChildReport& r) {
                      {
                          // Made once with descriptors to spare, for the sanitizer's first look at
                          // its virtual calls (see the warm-up above).
                          TransCommonV3::SelectorEPoll sel;
                          TransCommonV3::WindowPipe warm;
                          if (!r.check(warm.init(&sel, TransCommonV3::WindowPipe::Kind::SocketPair), "no pipe")) return;
                      }
                      const ResourceSnapshot before;
                      {
                          TransCommonV3::SelectorEPoll sel;
                          TransCommonV3::WindowPipe pipe;
                          {
                              DescriptorLimit limit(1);
                              if (!r.check(limit.set(), "setrlimit failed")) return;
                              r.step("init out of descriptors after the first end");
                              r.check(!pipe.init(&sel, TransCommonV3::WindowPipe::Kind::SocketPair),
                                      "the half-made pipe reported success");
                              r.check(!pipe.valid(), "the half-made pipe reads as valid");
                          }
                          r.step("init with descriptors back");
                          r.check(pipe.init(&sel, TransCommonV3::WindowPipe::Kind::SocketPair),
                                  "the pipe could not be made afterwards");
                      }
                      r.check(before.handlesBack(), "descriptors were left open");
                  },
                  20000ms),
              "ok");
}

}  // namespace
}  // namespace test
}  // namespace nimbra

#endif  // __linux__
