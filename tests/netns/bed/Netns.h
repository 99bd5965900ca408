#pragma once
// The network test bed: network namespaces that a test creates for itself, joined by
// point-to-point links that a packet relay carries (delay, jitter, loss, bandwidth, blackhole,
// partition; tests/support/PacketRelay.h). Nothing in a namespace reaches anything outside the
// namespaces of the test: a namespace holds only its loopback and the links' tun devices, and
// each link carries packets only between its two ends.
//
// Names: every namespace is "nbed-<pid>-<n>-<role>", so tests run side by side (ctest -j) and a
// namespace left by a killed test is known by its dead pid and removed by sweepLeftovers(), which
// the bed runs before it creates its first namespace. Everything is removed on every exit path:
// destructors, exit(), and the signals SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT (an
// assertion or the sanitizers' abort).
//
// Addresses (private, and only inside the namespaces): link k (0..254) gives its side a
// 10.231.k.2/24 and fd00:231:k::2/64, its side b 10.231.k.1/24 and fd00:231:k::1/64; either
// family can be left out (v6-only or v4-only links).
//
// Threads: a network namespace belongs to a thread. Sockets and threads are made in the
// namespace of the thread that makes them, and a thread's children start in its namespace. Use
// Inside to move the calling thread in for a scope (the host under test), or runInside() to make a
// server's sockets and threads from a short-lived thread of its own. Objects here are used from
// the thread that made them, except Namespace::runInside, exec and the Link's relay, which are
// safe from any thread.
//
// A machine that cannot run the bed (not root, no /dev/net/tun, no `ip`) is a failure, never a
// skip: the bed's tests begin with ASSERT_TRUE(bedAvailable()), which fails them with the reason.
// scripts/test.sh --no-netns leaves the bed out (ctest -LE netns).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PacketRelay.h"

namespace nimbra {
namespace test {
namespace netns {

// Why the bed cannot run on this machine; empty when it can.
std::string unavailableReason();
// Success, or a failure that names why the bed cannot run here; for ASSERT_TRUE.
::testing::AssertionResult bedAvailable();
// Removes the namespaces (and the processes in them) of bed processes that are gone.
void sweepLeftovers();

// Runs argv (argv[0] found on PATH) and waits for it at most timeoutMs; its exit status, or -1
// when it could not start, was killed or ran out of time (then it is killed). Its standard
// output and error go to *output when given.
int run(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 10000);

// One named network namespace with its loopback up; deleted, with every process spawned in it,
// when the object goes.
class Namespace {
public:
    // `role` is a short word ("client", "server0", ...) for the name.
    explicit Namespace(const std::string& role);
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& name() const { return m_name; }

    // Runs argv inside the namespace (ip netns exec) and waits, as run() does.
    int exec(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 10000) const;
    // Starts argv inside the namespace in the background, its output discarded (or appended to
    // the file logPath); killed when the namespace goes, or when the thread that spawned it ends.
    // Its pid, or -1.
    int spawn(const std::vector<std::string>& argv, const std::string& logPath = std::string());
    // Runs fn on a thread of its own inside the namespace and waits for it; false when the
    // thread could not enter.
    bool runInside(const std::function<void()>& fn) const;
    // The namespace's descriptor (for setns).
    int fd() const { return m_fd; }

private:
    std::string m_name;
    std::string m_error;
    int m_fd = -1;
    int m_slot = -1;  // in the list the signal handler removes
    std::vector<int> m_pids;
};

// The calling thread inside `ns` until this object goes; then back where it was.
class Inside {
public:
    explicit Inside(const Namespace& ns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    bool ok() const { return m_ok; }

private:
    int m_saved = -1;
    bool m_ok = false;
};

struct Addressing {
    bool v4 = true;
    bool v6 = true;
};

// A link between two namespaces: a tun device "nb<k>" in each, with the addresses above and the
// link's subnet routed over it, and a relay thread between the two devices (started at once,
// no conditions set). A namespace may hold several links, each of its own k.
class Link {
public:
    Link(Namespace& a, Namespace& b, uint8_t k, Addressing addressing = Addressing());
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    // Addresses as text, empty for a family the link does not carry.
    std::string v4A() const;
    std::string v4B() const;
    std::string v6A() const;
    std::string v6B() const;
    std::string device() const { return "nb" + std::to_string(m_k); }

    // A-to-B carries what side a sends.
    PacketRelay& relay() { return *m_relay; }

private:
    uint8_t m_k;
    Addressing m_addressing;
    std::string m_error;
    std::unique_ptr<PacketRelay> m_relay;
};

// The usual shape: one client namespace and `servers` server namespaces, server i joined to the
// client by link i (the client is side a).
class Bed {
public:
    explicit Bed(size_t servers, Addressing addressing = Addressing());
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    Namespace& client() { return *m_client; }
    Namespace& server(size_t i) { return *m_servers.at(i); }
    Link& link(size_t i) { return *m_links.at(i); }

private:
    std::string m_error;
    std::unique_ptr<Namespace> m_client;
    std::vector<std::unique_ptr<Namespace>> m_servers;
    std::vector<std::unique_ptr<Link>> m_links;  // destroyed first: relays before namespaces
};

}  // namespace netns
}  // namespace test
}  // namespace nimbra
