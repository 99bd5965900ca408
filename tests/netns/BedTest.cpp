// The bed itself, with no library in it: links carry both families between namespaces with the
// relay's conditions on them, a namespace reaches nothing but its links, and nothing of a test is
// left behind, whichever way it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netns/bed/Netns.h"

namespace {

using namespace nimbra::test;
using namespace nimbra::test::netns;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Text with a colon is taken as IPv6, anything else as IPv4. The port comes in host order and is
// converted here. The length handed back is that of the family's own structure, which bind and
// connect expect, not that of sockaddr_storage.
sockaddr_storage address(const std::string& ip, uint16_t port, socklen_t* length) {
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    if (ip.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        *length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        *length = sizeof(sockaddr_in6);
    }
    return s;
}

// A listening socket made inside `ns` on ip, any port.
int listenIn(Namespace& ns, const std::string& ip, uint16_t* port) {
    int fd = -1;
    // A socket belongs to the network namespace it was created in, so only the creation has to
    // happen inside. The descriptor is handed out through the capture and used from outside
    // afterwards.
    ns.runInside([&] {
        socklen_t len = 0;
        // Port 0 lets the kernel choose a free port. The getsockname call below overwrites the
        // address with the bound one, and the port is read back from there.
        sockaddr_storage a = address(ip, 0, &len);
        fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        // The kernel finishes handshakes for the backlog by itself, so a client can complete its
        // connect before accept is called.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        *port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    });
    return fd;
}

// A connect from inside `ns`, waited for at most limitMs; the socket, or -1.
int connectFrom(Namespace& ns, const std::string& ip, uint16_t port, int limitMs) {
    int fd = -1;
    ns.runInside([&] {
        socklen_t len = 0;
        sockaddr_storage a = address(ip, port, &len);
        // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can
        // bound the wait. The socket stays non-blocking for the caller, which is why sendAll has
        // to expect EAGAIN.
        fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            fd = -1;
            return;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t el = sizeof err;
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded. A
        // timeout makes poll return 0 and takes the same path, so a silent peer and a refused
        // connect both give -1.
        if (::poll(&p, 1, limitMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
            ::close(fd);
            fd = -1;
        }
    });
    return fd;
}

// A TCP connection across link 0 of `bed`, from its client namespace to its first server's v4
// address: the listener, both ends, closed when it goes. ok() is false when any step failed.
struct Connection {
    // Each step needs the one before it. A failed step leaves the later descriptors at -1, which
    // ok() reports and the destructor skips.
    explicit Connection(Bed& bed) {
        uint16_t port = 0;
        listener = listenIn(bed.server(0), bed.link(0).v4B(), &port);
        if (listener < 0) return;
        client = connectFrom(bed.client(), bed.link(0).v4B(), port, 1000);
        // This accept has no time limit, but it runs only after the client's connect succeeded,
        // when the connection is already waiting in the backlog.
        if (client >= 0) served = ::accept(listener, nullptr, nullptr);
    }
    ~Connection() {
        for (const int fd : {served, client, listener})
            if (fd >= 0) ::close(fd);
    }
    // A copy would close the same three descriptors a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool ok() const { return listener >= 0 && client >= 0 && served >= 0; }
    int listener = -1;
    int client = -1;
    int served = -1;
};

// Reads until `want` bytes came, the peer closed or limitMs passed; the bytes read.
size_t readFor(int fd, size_t want, int limitMs) {
    // The bytes are counted and thrown away. The result can exceed `want` if the peer sent more,
    // because recv takes whatever fits the buffer.
    const auto start = Clock::now();
    size_t got = 0;
    char buffer[65536];
    while (got < want && msSince(start) < limitMs) {
        pollfd p{fd, POLLIN, 0};
        // Short slices of 20 ms bring the loop back to its time check even when nothing arrives.
        if (::poll(&p, 1, 20) != 1) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// True means that the kernel took every byte into the send buffer, not that the peer received any.
// A send into a cut link can therefore still succeed.
bool sendAll(int fd, const std::string& bytes, int limitMs) {
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < bytes.size() && msSince(start) < limitMs) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) return false;
        if (n > 0) sent += static_cast<size_t>(n);
    }
    return sent == bytes.size();
}

// Named namespaces appear as entries of /run/netns; those starting with "nbed-" are taken as the
// bed's. A directory that cannot be opened counts as no namespaces.
std::vector<std::string> bedNamespaces() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/run/netns");
    if (!dir) return names;
    for (int i = 0; i < 4096; ++i) {
        dirent* e = ::readdir(dir);
        if (!e) break;
        if (std::strncmp(e->d_name, "nbed-", 5) == 0) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

bool exists(const std::string& name) {
    for (const auto& n : bedNamespaces())
        if (n == name) return true;
    return false;
}

bool ownedByDeadProcess(const std::string& name) {
    // The process id follows the five characters of "nbed-", and strtol stops at the next dash:
    // "nbed-1234-0-killed" gives 1234. The name must have that prefix.
    const long pid = std::strtol(name.c_str() + 5, nullptr, 10);
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone means it is
    // gone; EPERM would mean it lives under another user. An unreadable number gives 0 and is
    // rejected, since kill would take 0 as the caller's own process group.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

TEST(NetnsBed, ConnectTimeFollowsTheLinkDelayInBothFamilies) {
    ASSERT_TRUE(bedAvailable());
    const auto started = Clock::now();
    Bed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    struct Case {
        const char* name;
        uint32_t delayMs;
        bool blackhole;
        long minMs, maxMs;  // the connect's time; -1: it must not complete
    };
    // A connect needs the SYN to cross and the SYN-ACK to come back, so 40 ms each way gives at
    // least 80 ms. The upper bounds leave room for a busy machine.
    const Case cases[] = {
        {"no condition", 0, false, 0, 150},
        {"40 ms each way", 40, false, 80, 400},
        {"blackholed toward the server", 0, true, -1, -1},
    };
    for (const bool v6 : {false, true}) {
        const std::string server = v6 ? bed.link(0).v6B() : bed.link(0).v4B();
        uint16_t port = 0;
        const int listener = listenIn(bed.server(0), server, &port);
        ASSERT_GE(listener, 0) << server;
        for (const Case& c : cases) {
            LinkCondition cond;
            cond.delayMs = c.delayMs;
            // The relay is shared by all cases, so both directions are set anew each time. The
            // blackhole is added afterwards and only from client to server: the SYN is dropped and
            // the connect runs into its 700 ms limit.
            bed.link(0).relay().setBoth(cond);
            cond.blackhole = c.blackhole;
            bed.link(0).relay().setCondition(Direction::AtoB, cond);
            const auto t = Clock::now();
            const int fd = connectFrom(bed.client(), server, port, 700);
            const long ms = msSince(t);
            if (c.minMs < 0) {
                EXPECT_LT(fd, 0) << c.name << " " << server;
            } else {
                EXPECT_GE(fd, 0) << c.name << " " << server;
                EXPECT_GE(ms, c.minMs) << c.name << " " << server;
                EXPECT_LE(ms, c.maxMs) << c.name << " " << server;
                std::printf("[bed] %s over %s: connect in %ld ms\n", c.name, server.c_str(), ms);
            }
            if (fd >= 0) ::close(fd);
        }
        ::close(listener);
    }
    const auto syns = bed.link(0).relay().counters(Direction::AtoB);
    // The counters cover the whole test: three connects in each of two families make at least 6
    // SYNs, and one blackholed case per family at least 2 dropped packets.
    EXPECT_GE(syns.tcpSyns, 6u);
    EXPECT_GE(syns.blackholed, 2u);
    std::printf("[bed] duration %ld ms\n", msSince(started));
}

TEST(NetnsBed, APartitionStallsAConnectionWithoutAResetAndTheHealResumesIt) {
    ASSERT_TRUE(bedAvailable());
    Bed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Connection conn(bed);
    ASSERT_TRUE(conn.ok());
    const int client = conn.client;
    const int served = conn.served;

    bed.link(0).relay().setPartitioned(true);
    // The 1000 bytes fit in the send buffer, so this succeeds although the link is cut.
    ASSERT_TRUE(sendAll(client, std::string(1000, 'x'), 1000));
    // A reset would end this read early and leave the connection dead, and the full read after the
    // heal would then fail.
    EXPECT_EQ(readFor(served, 1000, 600), 0u) << "bytes crossed the partition";
    bed.link(0).relay().setPartitioned(false);
    // The client's retransmission carries them (its first back-off is within about a second).
    EXPECT_EQ(readFor(served, 1000, 5000), 1000u);
    EXPECT_GE(bed.link(0).relay().counters(Direction::AtoB).blackholed, 1u);
}

TEST(NetnsBed, TheBandwidthLimitPacesABulkTransfer) {
    ASSERT_TRUE(bedAvailable());
    Bed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    LinkCondition cond;
    cond.rateBitsPerSec = 8000000;  // 1 MB/s
    cond.delayMs = 5;
    // Set before the connection is made, so the handshake already passes under the same limit.
    bed.link(0).relay().setBoth(cond);
    Connection conn(bed);
    ASSERT_TRUE(conn.ok());
    const int client = conn.client;
    const int served = conn.served;
    const size_t total = 1000000;
    const auto t = Clock::now();
    // Writer and reader must run together: once the socket buffers are full, sending goes on only
    // as the other end reads. No ASSERT may stand between here and the join, because its early
    // return would destroy a running thread and terminate the program.
    std::thread writer([&] { sendAll(client, std::string(total, 'y'), 10000); });
    const size_t got = readFor(served, total, 10000);
    const long ms = msSince(t);
    writer.join();
    EXPECT_EQ(got, total);
    // Headers add a few per cent; the queue's tail drops cost TCP some more.
    EXPECT_GE(ms, 900);
    // At 1,000,000 bytes a second the payload alone takes about 1000 ms. The lower bound allows 10
    // per cent less, the upper one leaves time for retransmissions.
    EXPECT_LE(ms, 4000);
    std::printf("[bed] 1 MB at 8 Mbit/s in %ld ms; queued at most %llu packets\n", ms,
                static_cast<unsigned long long>(bed.link(0).relay().counters(Direction::AtoB).maxQueued));
}

TEST(NetnsBed, ANamespaceReachesNothingButItsLinks) {
    ASSERT_TRUE(bedAvailable());
    Bed bed(2);
    ASSERT_TRUE(bed.ok()) << bed.error();
    std::string links, routes4, routes6;
    ASSERT_EQ(bed.client().exec({"ip", "-o", "link", "show"}, &links), 0) << links;
    ASSERT_EQ(bed.client().exec({"ip", "-4", "route", "show"}, &routes4), 0) << routes4;
    ASSERT_EQ(bed.client().exec({"ip", "-6", "route", "show"}, &routes6), 0) << routes6;
    // Devices: loopback and the two links only.
    int devices = 0;
    // With -o each device is one line, such as "2: nb0: <...". The name lies between the first ":
    // " and the next colon; the search then jumps to the line's end, so later colons in the line
    // are not taken for devices.
    for (size_t at = 0; (at = links.find(": ", at)) != std::string::npos; at = links.find('\n', at)) {
        const std::string dev = links.substr(at + 2, links.find(':', at + 2) - at - 2);
        EXPECT_TRUE(dev == "lo" || dev == "nb0" || dev == "nb1") << dev;
        ++devices;
    }
    EXPECT_EQ(devices, 3) << links;
    // No default route in either family: what is not a link's subnet is unreachable.
    EXPECT_EQ(routes4.find("default"), std::string::npos) << routes4;
    EXPECT_EQ(routes6.find("default"), std::string::npos) << routes6;
    // Finding the second link's own subnets also shows that the tables were really listed, so the
    // missing default route is not just missing output.
    EXPECT_NE(routes4.find("10.231.1.0/24 dev nb1"), std::string::npos) << routes4;
    EXPECT_NE(routes6.find("fd00:231:1::/64 dev nb1"), std::string::npos) << routes6;
}

TEST(NetnsBed, AV6OnlyLinkCarriesNoIPv4) {
    ASSERT_TRUE(bedAvailable());
    Addressing v6only;
    v6only.v4 = false;
    Bed bed(1, v6only);
    ASSERT_TRUE(bed.ok()) << bed.error();
    EXPECT_EQ(bed.link(0).v4B(), "");
    std::string routes4;
    ASSERT_EQ(bed.client().exec({"ip", "-4", "route", "show"}, &routes4), 0);
    EXPECT_EQ(routes4, "");
    uint16_t port = 0;
    const int listener = listenIn(bed.server(0), bed.link(0).v6B(), &port);
    ASSERT_GE(listener, 0);
    // The IPv6 connect shows that the link itself works, so the absence of IPv4 is not that of a
    // dead link.
    const int fd = connectFrom(bed.client(), bed.link(0).v6B(), port, 1000);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    ::close(listener);
}

TEST(NetnsBed, NothingIsLeftBehindHoweverATestEnds) {
    ASSERT_TRUE(bedAvailable());
    std::string name;
    {
        // The inner scope makes the destructor run before the check that follows it. The name is
        // copied out because the bed is gone by then.
        Bed bed(1);
        ASSERT_TRUE(bed.ok()) << bed.error();
        name = bed.server(0).name();
        EXPECT_TRUE(exists(name));
        // The process is still sleeping when the bed is destroyed, so the cleanup has to manage
        // with a namespace in use.
        EXPECT_GT(bed.server(0).spawn({"sleep", "30"}), 0);
    }
    EXPECT_FALSE(exists(name)) << "the destructor left " << name;

    // A test that aborts: the signal handler removes its namespaces.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Namespace ns("aborts");
        // A failed setup exits normally, which the parent's check for SIGABRT reports. _exit skips
        // the exit handlers inherited from the parent.
        if (!ns.ok()) ::_exit(1);
        std::abort();
    }
    int status = 0;
    // Reaping matters for the last part too: an unreaped child still exists for kill, and
    // ownedByDeadProcess would call it alive.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    // The child's process id limits the check to its own namespaces, so beds of other running
    // processes do not disturb it. The closing dash keeps id 123 from matching 1234.
    const std::string prefix = "nbed-" + std::to_string(child) + "-";
    for (const auto& n : bedNamespaces()) EXPECT_NE(n.compare(0, prefix.size(), prefix), 0) << "abort left " << n;

    // A test that was killed outright: the next bed sweeps what it left.
    const std::string stale = "nbed-" + std::to_string(child) + "-0-killed";
    // Created with the ip tool directly, so no destructor or signal handler in this process knows
    // of it; only its name ties it to the dead child.
    ASSERT_EQ(run({"ip", "netns", "add", stale}), 0);
    ASSERT_TRUE(ownedByDeadProcess(stale));
    sweepLeftovers();
    EXPECT_FALSE(exists(stale)) << "the sweep left " << stale;
}

}  // namespace
