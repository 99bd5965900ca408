/*
 * Builds throwaway network namespaces by driving the `ip` command, joins them with pairs of tun
 * devices, and takes them down again even when a signal ends the process. Each Namespace that is
 * created gets an entry in a fixed registry, which the signal handler and the exit hook empty. A
 * Link opens one tun device inside each of its two namespaces and hands both descriptors to a
 * relay that carries packets between them. Commands that are waited for go through run(), which
 * collects their output under a deadline. A Bed creates the client first, then each server
 * followed by its link.
 */
#include "netns/bed/Netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace nimbra {
namespace test {
namespace netns {

namespace {

// The Namespace constructor writes this prefix directly before the pid, and sweepLeftovers() reads
// the pid directly after it, so the two must agree on the layout.
constexpr const char* kPrefix = "nbed-";
constexpr const char* kNetnsDir = "/run/netns/";

// What the signal handler must remove when the process dies early. Fixed arrays of plain
// characters and pids, because a handler may not allocate or lock.
constexpr int kMaxNamespaces = 32;
constexpr int kMaxPids = 64;
// A pid of 0 marks a free pid slot. nsPath[i] means something only while nsUsed[i] is true.
struct Registry {
    std::atomic<bool> nsUsed[kMaxNamespaces];
    char nsPath[kMaxNamespaces][96];
    std::atomic<pid_t> pids[kMaxPids];
};
// Static storage is zeroed before any code runs, so every slot starts out free.
Registry g_registry;
std::mutex g_registryMutex;

// Runs both in the signal handler and at exit. Each exchange claims its entry, so a pid or path is
// handled once even if a signal arrives during the exit run. Processes are killed before the
// namespaces they live in are detached and their names unlinked.
void removeEverything() {
    for (auto& p : g_registry.pids) {
        const pid_t pid = p.exchange(0);
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    for (int i = 0; i < kMaxNamespaces; ++i) {
        if (!g_registry.nsUsed[i].exchange(false)) continue;
        ::umount2(g_registry.nsPath[i], MNT_DETACH);
        ::unlink(g_registry.nsPath[i]);
    }
}

// Restricted to what may run at any interrupted point: atomic exchanges and plain system calls,
// with no lock and no allocation.
extern "C" void onFatalSignal(int sig) {
    removeEverything();
    ::raise(sig);  // the handler was reset on entry: the default action follows
}

void installCleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = onFatalSignal;
        // SA_RESETHAND restores the default action on entry, and SA_NODEFER leaves the signal
        // unblocked, so the raise() in the handler ends the process with the original signal.
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) ::sigaction(sig, &sa, nullptr);
        std::atexit(removeEverything);
        // Comes after the handlers are in place, since the sweep starts child processes of its
        // own. It must not construct a Namespace: that would enter this call_once again from
        // inside itself.
        sweepLeftovers();
    });
}

int registerNamespace(const std::string& name) {
    // The lock keeps two threads from picking the same free slot; the signal handler reads the
    // slots without it.
    std::lock_guard<std::mutex> g(g_registryMutex);
    for (int i = 0; i < kMaxNamespaces; ++i) {
        if (g_registry.nsUsed[i].load()) continue;
        std::snprintf(g_registry.nsPath[i], sizeof g_registry.nsPath[i], "%s%s", kNetnsDir, name.c_str());
        // Set only after the path is complete, so a signal arriving in between never makes the
        // handler act on a half-written path.
        g_registry.nsUsed[i].store(true);
        return i;
    }
    return -1;
}

void unregisterNamespace(int slot) {
    if (slot >= 0) g_registry.nsUsed[slot].store(false);
}

void registerPid(pid_t pid) {
    for (auto& p : g_registry.pids) {
        // A failed exchange overwrites the expected value with what the slot held, so it has to be
        // reset for each slot.
        pid_t empty = 0;
        if (p.compare_exchange_strong(empty, pid)) return;
    }
}

void unregisterPid(pid_t pid) {
    for (auto& p : g_registry.pids) {
        pid_t mine = pid;
        if (p.compare_exchange_strong(mine, 0)) return;
    }
}

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// The result borrows the characters of argv's strings, so argv must outlive it unchanged. The
// closing null pointer is the end mark that posix_spawnp needs.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Runs `ip` with the arguments; an error text naming the command and its output, or empty.
std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = run(argv, &out);
    if (rc == 0) return std::string();
    return "`" + joined(argv) + "` failed (" + std::to_string(rc) + "): " + out;
}

// Numbers the namespaces of this process, so two with the same role still get different names.
std::atomic<int> g_nextNamespace{0};

// The two tun devices of a link, read and written by the relay's thread.
class TunPorts : public PacketPorts {
public:
    // Takes over both descriptors and closes them on destruction. The index is the side: 0 for the
    // link's a, 1 for its b.
    TunPorts(int a, int b) : m_fd{a, b} {}
    ~TunPorts() override {
        ::close(m_fd[0]);
        ::close(m_fd[1]);
    }
    // Returns the side a packet came from, or -1 on timeout, on a poll error, or when neither read
    // gave data.
    int receive(std::string* packet, int timeoutMs) override {
        pollfd p[2] = {{m_fd[0], POLLIN, 0}, {m_fd[1], POLLIN, 0}};
        if (::poll(p, 2, timeoutMs) <= 0) return -1;
        // Take turns, so a flood one way never starves the other.
        for (int n = 0; n < 2; ++n) {
            // With m_turn 0 and both devices readable, side 0 is read and m_turn becomes 1, so the
            // next call tries side 1 first.
            const int side = (m_turn + n) % 2;
            if (!(p[side].revents & POLLIN)) continue;
            // One read of a tun device yields one packet, and an IP packet without jumbo options
            // is at most 65535 bytes, so none is cut short. The string is shrunk to the real
            // length afterwards.
            packet->resize(65536);
            const ssize_t got = ::read(m_fd[side], &(*packet)[0], packet->size());
            if (got <= 0) continue;
            packet->resize(static_cast<size_t>(got));
            m_turn = 1 - side;
            return side;
        }
        return -1;
    }
    void send(int side, const std::string& packet) override {
        // A full device queue drops the packet, as a congested link would.
        (void)!::write(m_fd[side], packet.data(), packet.size());
    }

private:
    int m_fd[2];
    int m_turn = 0;
};

}  // namespace

// Checks the three things the bed depends on and reports the first that is lacking. If `ip` cannot
// be started, the text from run() says why.
std::string unavailableReason() {
    if (::geteuid() != 0)
        return "not running as root (euid " + std::to_string(::geteuid()) +
               "): creating network namespaces and tun devices needs it";
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    ::close(fd);
    std::string out;
    if (run({"ip", "-V"}, &out) != 0) return "the `ip` command (iproute2) does not run: " + out;
    return std::string();
}

::testing::AssertionResult bedAvailable() {
    const std::string reason = unavailableReason();
    if (reason.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the network test bed cannot run here: " << reason
                                         << " (scripts/test.sh --no-netns leaves the bed out)";
}

void sweepLeftovers() {
    DIR* dir = ::opendir(kNetnsDir);
    if (!dir) return;
    // Names are collected first and deleted after closedir(), so the directory does not change
    // while it is being read.
    std::vector<std::string> stale;
    const size_t prefixLength = std::strlen(kPrefix);
    for (int i = 0; i < 4096; ++i) {
        dirent* e = ::readdir(dir);
        if (!e) break;
        const std::string name = e->d_name;
        if (name.compare(0, prefixLength, kPrefix) != 0) continue;
        // For "nbed-4312-0-client" strtol stops at the second dash and gives 4312. A name without
        // a number there gives 0 and is left alone.
        const long pid = std::strtol(name.c_str() + prefixLength, nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 only tests for existence. EPERM also means the process exists, so just names
        // whose pid is gone go on the list.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // its owner lives
        stale.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale) {
        std::string pids;
        run({"ip", "netns", "pids", name}, &pids);
        std::istringstream in(pids);
        // `ip netns pids` prints one pid per line. Values of 1 and below are skipped, because
        // kill() gives 0 and negative numbers the meaning of whole process groups, and 1 is init.
        for (long pid = 0; in >> pid;)
            if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        run({"ip", "netns", "del", name});
    }
}

int run(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
    int fds[2];
    // Both ends close on exec, so the child keeps only the copies that dup2 makes as its output
    // and error. The parent closes its own write end right after the spawn; otherwise the read
    // below would never see the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args = cArgs(argv);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        // posix_spawnp returns the error number instead of setting errno.
        if (output) *output = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    registerPid(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        // Recomputed on every pass, so output arriving in pieces or an interrupted poll does not
        // extend the limit: with 10000 ms and first output after 3000, the next poll waits at most
        // 7000.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;  // every writer has closed: the command has ended
        // Past 64 KiB the output is still read but thrown away, so a talkative command does not
        // block on a full pipe. The last piece may carry the text up to 4095 bytes over that mark.
        if (out.size() < 65536) out.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    // Must come before waitpid(), which has no time limit and would otherwise wait for a command
    // that may never end.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    // The pipe has closed, so the command is ending; a child of it holding the pipe is not waited.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unregisterPid(pid);
    if (output) *output = out;
    if (timedOut) {
        if (output) *output += "\n(killed after " + std::to_string(timeoutMs) + " ms)";
        return -1;
    }
    // A command ended by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Namespace::Namespace(const std::string& role) {
    installCleanup();
    // With pid 4312, the second namespace of the process and role "client", the name is
    // "nbed-4312-1-client".
    m_name = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(g_nextNamespace.fetch_add(1)) + "-" + role;
    m_error = ip({"netns", "add", m_name});
    if (!ok()) return;
    // Registered only once the namespace exists, and before the steps that can still fail, so a
    // signal during those steps removes it too.
    m_slot = registerNamespace(m_name);
    m_fd = ::open((kNetnsDir + m_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = "cannot open " + (kNetnsDir + m_name) + ": " + std::strerror(errno);
        return;
    }
    m_error = ip({"-n", m_name, "link", "set", "lo", "up"});
}

// Children are killed and reaped first, then the descriptor, which also keeps the namespace alive,
// is closed, and then the name is deleted. The registry slot is freed last, so a signal in the
// middle still finds the path.
Namespace::~Namespace() {
    for (pid_t pid : m_pids) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        unregisterPid(pid);
    }
    if (m_fd >= 0) ::close(m_fd);
    if (m_slot >= 0 || !m_name.empty()) ip({"netns", "del", m_name});
    unregisterNamespace(m_slot);
}

int Namespace::exec(const std::vector<std::string>& argv, std::string* output, int timeoutMs) const {
    std::vector<std::string> full{"ip", "netns", "exec", m_name};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full, output, timeoutMs);
}

// setpriv and `ip netns exec` each replace themselves with the next program, so the pid returned
// is the command's own. Nobody waits for it here; the destructor kills and reaps it through
// m_pids.
int Namespace::spawn(const std::vector<std::string>& argv, const std::string& logPath) {
    // setpriv asks the kernel to kill the child when the spawning thread ends, so a test that
    // dies leaves no server behind even before the sweep.
    std::vector<std::string> full{"setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", m_name};
    full.insert(full.end(), argv.begin(), argv.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (logPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
        // Append mode lets several spawned commands share one log without overwriting each other.
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args = cArgs(full);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    registerPid(pid);
    m_pids.push_back(pid);
    return pid;
}

bool Namespace::runInside(const std::function<void()>& fn) const {
    bool entered = false;
    // The caller's own thread never changes namespace. Capturing by reference is sound because
    // join() comes before the return. An exception leaving fn would terminate the process, as it
    // would be uncaught on this thread.
    std::thread t([&] {
        Inside in(*this);
        entered = in.ok();
        if (entered) fn();
    });
    t.join();
    return entered;
}

Inside::Inside(const Namespace& ns) {
    // thread-self, not self: /proc/self shows the main thread's namespace, while setns() moves
    // just the calling thread. For the same reason the object must be destroyed on the thread that
    // made it.
    m_saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    m_ok = m_saved >= 0 && ns.fd() >= 0 && ::setns(ns.fd(), CLONE_NEWNET) == 0;
}

Inside::~Inside() {
    if (m_saved < 0) return;
    if (m_ok) ::setns(m_saved, CLONE_NEWNET);
    ::close(m_saved);
}

Link::Link(Namespace& a, Namespace& b, uint8_t k, Addressing addressing) : m_k(k), m_addressing(addressing) {
    // The early returns in this constructor leave m_relay null, so relay() may be used only when
    // ok() holds.
    if (!a.ok() || !b.ok()) {
        m_error = "link " + device() + ": a namespace is missing: " + a.error() + b.error();
        return;
    }
    const std::string dev = device();
    int fd[2] = {-1, -1};
    Namespace* sides[2] = {&a, &b};
    for (int s = 0; s < 2; ++s) {
        int err = 0;
        // A tun device appears in the namespace of the thread that creates it, hence the detour
        // through runInside(). The descriptor belongs to the whole process and keeps working after
        // that thread ends.
        const bool entered = sides[s]->runInside([&] {
            fd[s] = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd[s] < 0) {
                // errno is per thread, so the value is carried out in a variable for the message
                // built on the calling thread.
                err = errno;
                return;
            }
            ifreq ifr;
            std::memset(&ifr, 0, sizeof ifr);
            // IFF_NO_PI leaves out the extra header before each packet, so what is read from one
            // device can be written unchanged to the other.
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev.c_str());
            if (::ioctl(fd[s], TUNSETIFF, &ifr) != 0) {
                err = errno;
                ::close(fd[s]);
                fd[s] = -1;
            }
        });
        if (!entered || fd[s] < 0) {
            m_error = "cannot create tun " + dev + " in " + sides[s]->name() + ": " +
                      (entered ? std::strerror(err) : "cannot enter the namespace");
            if (fd[0] >= 0) ::close(fd[0]);
            return;
        }
    }
    const char* ends[2] = {"2", "1"};
    for (int s = 0; s < 2 && ok(); ++s) {
        const std::string& ns = sides[s]->name();
        m_error = ip({"-n", ns, "link", "set", dev, "up"});
        if (ok() && m_addressing.v4)
            m_error = ip({"-n", ns, "addr", "add", "10.231." + std::to_string(k) + "." + ends[s] + "/24", "dev", dev});
        if (ok() && m_addressing.v6)
            m_error = ip({"-n", ns, "-6", "addr", "add", "fd00:231:" + std::to_string(k) + "::" + ends[s] + "/64",
                          "dev", dev, "nodad"});
    }
    // The relay owns the devices from here: they vanish when it closes them.
    m_relay.reset(new PacketRelay(std::unique_ptr<PacketPorts>(new TunPorts(fd[0], fd[1])), 1000u + k));
    // Also reached when an `ip` step above failed: the relay then still owns the descriptors, and
    // ok() stays false.
    m_relay->start();
}

Link::~Link() {
    if (m_relay) m_relay->stop();
}

// These four rebuild the text that the constructor assigned, so the address pattern must be
// changed in both places.
std::string Link::v4A() const { return m_addressing.v4 ? "10.231." + std::to_string(m_k) + ".2" : std::string(); }
std::string Link::v4B() const { return m_addressing.v4 ? "10.231." + std::to_string(m_k) + ".1" : std::string(); }
std::string Link::v6A() const { return m_addressing.v6 ? "fd00:231:" + std::to_string(m_k) + "::2" : std::string(); }
std::string Link::v6B() const { return m_addressing.v6 ? "fd00:231:" + std::to_string(m_k) + "::1" : std::string(); }

// Stops at the first failure and copies its text. Servers and links after that point do not exist,
// and server(i) or link(i) throws for them through at().
Bed::Bed(size_t servers, Addressing addressing) {
    m_client.reset(new Namespace("client"));
    if (!m_client->ok()) {
        m_error = m_client->error();
        return;
    }
    for (size_t i = 0; i < servers; ++i) {
        m_servers.emplace_back(new Namespace("server" + std::to_string(i)));
        if (!m_servers.back()->ok()) {
            m_error = m_servers.back()->error();
            return;
        }
        m_links.emplace_back(new Link(*m_client, *m_servers.back(), static_cast<uint8_t>(i), addressing));
        if (!m_links.back()->ok()) {
            m_error = m_links.back()->error();
            return;
        }
    }
}

}  // namespace netns
}  // namespace test
}  // namespace nimbra
