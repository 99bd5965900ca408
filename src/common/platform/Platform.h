#pragma once
// The platform layer: the only place that talks to the operating system. Each function has a
// POSIX implementation under posix/ and a Win32 one under win32/, in files of the same name,
// chosen by the build. Callers see plain integers, neutral address records and opaque handles;
// error numbers are the platform's own (Winsock numbers on Windows, errno on POSIX).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbra {
namespace platform {

// ---- Clocks and process (Clock.cpp) ----

// System clock as 100-ns ticks since 1970-01-01 UTC. Not monotonic.
uint64_t systemTicks100ns();
// Monotonic clock in microseconds from an arbitrary origin.
uint64_t steadyRawMicros();

// The operating system's id of this process.
uint32_t processId();

// ---- Sockets (Socket.cpp) ----

// A socket handle; kInvalidSocket when there is none.
using SocketHandle = std::intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

enum class Family : uint8_t { None = 0, V4 = 1, V6 = 2 };

// A neutral socket address: bytes in network order, port in host order.
struct SockAddr {
    Family family = Family::None;
    uint16_t port = 0;
    uint8_t addr[16] = {};  // IPv4 uses the first 4 bytes
    uint32_t scopeId = 0;
};

// The platform's own number for a family (AF_INET, AF_INET6), as log lines show it.
int familyCode(Family family);

// Safe from any thread. Starts the socket library once per process (Winsock 2.2).
bool networkStartup();

// Sockets are created (and accepted) so that child processes of the host do not inherit them.
SocketHandle openStream(Family family);
SocketHandle openDatagram(Family family);
int closeSocket(SocketHandle h);
// Whether a child process started now would inherit the handle.
bool inheritedByChildren(SocketHandle h);

bool setNonBlocking(SocketHandle h, bool on);
bool setReuseAddress(SocketHandle h);
bool setNoDelay(SocketHandle h);
bool setSendBufferSize(SocketHandle h, int bytes);
bool setRecvBufferSize(SocketHandle h, int bytes);
bool sendBufferSize(SocketHandle h, int* bytes);
bool recvBufferSize(SocketHandle h, int* bytes);
// The pending error of the socket (SO_ERROR), 0 when none; -1 when it cannot be read.
int pendingError(SocketHandle h);

bool bindTo(SocketHandle h, const SockAddr& address);
bool listenOn(SocketHandle h, int backlog);
// Returns the new handle or kInvalidSocket; the peer's address is stored when `peer` is set.
SocketHandle acceptFrom(SocketHandle h, SockAddr* peer);
// 0 on immediate success, -1 otherwise (see lastSocketError()).
int connectTo(SocketHandle h, const SockAddr& address);
bool localAddress(SocketHandle h, SockAddr* address);

// Byte counts, or -1 with lastSocketError(). Writes never raise a signal for a closed peer.
long sendSome(SocketHandle h, const void* data, size_t length);
long recvSome(SocketHandle h, void* data, size_t length);
long sendDatagram(SocketHandle h, const void* data, size_t length, const SockAddr& to);
long recvDatagram(SocketHandle h, void* data, size_t length, SockAddr* from);
// Stops both directions without closing the handle.
void shutdownBoth(SocketHandle h);
// Ends the sending direction only: the peer reads an orderly end of stream (FIN) and may go on
// sending.
void shutdownSend(SocketHandle h);
// Closes with a zero linger time, so that the peer sees a reset (RST) instead of an orderly end.
int abortSocket(SocketHandle h);

// The last socket error of the calling thread.
int lastSocketError();
bool isWouldBlock(int error);
// Would-block, interrupted or in-progress: never a failure of the socket.
bool isTransientError(int error);
// The error a wait reports for a handle that is no longer a socket (Winsock WSAEBADF).
int badHandleError();
// A datagram receive error that concerns one datagram only: too large for the buffer, or the
// report of an earlier send refused by its target (Windows delivers both as receive errors).
// The socket stays usable.
bool isDatagramOnlyError(int error);
// The connection-reset number (WSAECONNRESET, ECONNRESET).
int connectionResetError();

// Dotted IPv4 text to a network-order u32; 0xFFFFFFFF when not an address (inet_addr).
uint32_t ipv4FromText(const char* text);
// A network-order u32 as dotted text (inet_ntoa).
std::string ipv4Text(uint32_t address);

// Name resolution for stream sockets with address-config and v4-mapped hints, any family.
// Returns 0 and the addresses in the resolver's order, or the resolver's status. A name under
// the special-use "invalid" domain fails at once with the resolver's "no such name" status and
// sends no query (placeholder host names must never reach a name server).
int resolveStream(const char* host, const char* service, std::vector<SockAddr>* out);
// The same for one family only (Family::None: as above): only that family is asked of the
// resolver, with no address-config hint, so the answer does not depend on the host's addresses.
int resolveStream(const char* host, const char* service, Family family, std::vector<SockAddr>* out);
// True for "invalid" and any name under it ("collector.invalid", "a.b.INVALID."), which never
// resolve. Shared by both backends (NeverResolvedName.cpp).
bool isNeverResolvedName(const char* host);

// ---- Routes (RouteProbe.cpp, shared by both backends) ----

// Whether the host has a route towards `to`: a datagram socket is connected to it, which only
// looks the route up and sends nothing. False for Family::None or when no socket opens.
bool hasRouteTo(const SockAddr& to);
// A documentation-range address of the family (192.0.2.1, 2001:db8::1): it stands for "the
// rest of that family's internet", so a route to it means a default or wide route exists.
SockAddr routeProbeAddress(Family family);
// hasRouteTo(routeProbeAddress(family)): whether this host can reach beyond itself over the family.
bool hasRouteFor(Family family);

// ---- Readiness (Wait.cpp) ----

struct WaitEntry {
    SocketHandle handle = kInvalidSocket;
    bool wantRead = false;
    bool wantWrite = false;
    // Results.
    bool readable = false;
    bool writable = false;
    bool invalid = false;
};
constexpr int kWaitBadHandle = -2;
// Waits up to `timeoutMicros` for readiness of the entries (at most 64 per kind on Windows).
// > 0: some entry is readable or writable; 0: time-out; kWaitBadHandle: some handles are no
// longer valid and are marked `invalid` (no readiness is reported then); -1: other error,
// see lastSocketError(). A failed connect is reported as readable.
int waitReady(WaitEntry* entries, size_t count, uint64_t timeoutMicros);

// ---- Wake-up handle (Wakeup.cpp) ----

// A handle that waitReady polls for reading and that any thread makes readable, to wake an event
// loop: an eventfd on Linux (one system call each way, no network stack). kInvalidSocket where
// the system has none (Windows, whose select() waits on sockets only: the caller keeps a
// loopback socket pair there) or when it cannot be made. Created non-blocking and not inherited.
SocketHandle openWakeHandle();
// Safe from any thread. Makes the handle readable until the next clearWakeHandle.
void raiseWakeHandle(SocketHandle h);
// Takes every raise so far: the handle reads as not readable until the next raise.
void clearWakeHandle(SocketHandle h);
void closeWakeHandle(SocketHandle h);

// ---- Threads and synchronisation (Thread.cpp) ----

struct ThreadImpl;
using ThreadHandle = ThreadImpl*;
// Starts `body(arg)` on a new thread; nullptr when it cannot be created.
ThreadHandle startThread(void (*body)(void*), void* arg);
// For tests, safe from any thread: of the next starts, `after` succeed and the `count` after them
// fail as if the system had refused a thread (startThread returns nullptr). Both 0 clears it.
// Nothing in the library sets it.
void failThreadStartsForTest(int after, int count);
// Whether this start is one that failThreadStartsForTest asked to fail; called by each backend's
// startThread (ThreadStartFault.cpp).
bool takeThreadStartFault();
// Raises the thread's priority one step above normal where the platform lets us.
bool raiseThreadPriority(ThreadHandle thread);
// Waits for the thread to end and releases the handle.
void joinThread(ThreadHandle thread);
// Releases the handle without waiting; the thread runs on by itself.
void detachThread(ThreadHandle thread);
bool isCurrentThread(ThreadHandle thread);
// Safe from any thread. Keeps the module (shared library or program) that holds this code
// loaded until the process ends, whatever the host unloads: for a thread of ours that is left
// running past its owner's bound. True when pinned.
bool pinThisModule();
// A number naming the calling thread, never 0.
uint64_t currentThreadId();

// Auto-reset event, created unsignalled.
struct EventImpl;
using EventHandle = EventImpl*;
EventHandle createEvent();
void setEvent(EventHandle event);
// 0 when signalled within `timeoutMs`, -1 otherwise.
int waitEvent(EventHandle event, uint32_t timeoutMs);
// Safe from any thread. The threads blocked in waitEvent on `event` now. Counted under the
// event's own lock, which the wait gives up only while it sleeps: a set after this reads 1
// wakes a waiter that was blocked, not one that has yet to look. For tests.
int eventWaiters(EventHandle event);
void destroyEvent(EventHandle event);

// Recursive lock with the semantics of a Win32 critical section.
struct CriticalSectionImpl;
CriticalSectionImpl* createCriticalSection();
void enterCriticalSection(CriticalSectionImpl* cs);
void leaveCriticalSection(CriticalSectionImpl* cs);
void deleteCriticalSection(CriticalSectionImpl* cs);

// A short sleep on a waitable timer.
void sleepMillis(uint32_t ms);

// One pause of the core inside a spin: tells the core it is a spin (less power, no memory
// order hazard on leaving it) without giving the core up.
inline void cpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// ---- Network adapters (Adapters.cpp) ----

struct AdapterHardware {
    uint32_t type = 0;  // 6 = Ethernet
    std::vector<uint8_t> address;
};
enum class AdapterListStatus { Ok, FirstAllocFailed, ResizeAllocFailed, Failed };
// The machine's adapters with their hardware addresses, loopback excluded.
AdapterListStatus listAdapters(std::vector<AdapterHardware>* out);
constexpr uint32_t kAdapterTypeEthernet = 6;

// ---- Process resources (Resources.cpp), for the tests' teardown checks ----

// Open descriptors (POSIX) or handles (Windows) of this process; -1 when unknown.
int openHandleCount();
// Threads of this process; -1 when unknown.
int threadCount();
// CPU time this process has used so far, user and system together, in microseconds; -1 when
// unknown.
int64_t processCpuMicros();
// Whether the calling thread is in a network namespace other than the machine's initial one
// (Linux: a named one, under /run/netns); false where there are none or it cannot be told. The
// fleet simulator asks it before it listens on an address that is not loopback.
bool inOwnNetworkNamespace();

}  // namespace platform
}  // namespace nimbra
