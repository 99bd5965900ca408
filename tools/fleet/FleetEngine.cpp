/*
 * Runs all LBS and AP servers of the fleet from one thread that loops over non-blocking sockets.
 * Calls from other threads become jobs in a queue, and a byte sent to a datagram socket of its own
 * ends the loop's wait so that they run soon. Each pass runs jobs and due timers, waits for
 * readiness, accepts and reads, cuts TCP streams into length-prefixed packets for the roles, and
 * writes out what is queued. Events go the other way: emit() stores them under a mutex that
 * waitEvent() sleeps on. start() must open the sockets before the thread exists, and stop() must
 * join it before they are closed.
 */
#include "fleet/FleetEngine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/Clock.h"
#include "fleet/RawFrames.h"
#include "support/TestClock.h"

namespace nimbra {
namespace fleet {

using platform::kInvalidSocket;
using platform::SocketHandle;

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Caps a single send, and is also how many sent bytes flush() lets pile up at the front of a
// buffer before it cuts them off.
constexpr size_t kMaxWrite = 1024 * 1024;
// How long a connection we half-closed waits for the client to close its side.
constexpr uint64_t kFinLingerMicros = 5000000;
// The least time between two trickled bytes: 500 of them take about half a second or more.
constexpr uint64_t kTrickleMicros = 1000;

// The loopback address of the host text, or false for anything that is not loopback.
bool loopbackAddress(const std::string& host, uint16_t port, platform::SockAddr* out) {
    platform::SockAddr a;
    a.port = port;
    if (host == "::1" || host == "[::1]") {
        a.family = platform::Family::V6;
        a.addr[15] = 1;
        *out = a;
        return true;
    }
    const uint32_t v4 = platform::ipv4FromText(host.c_str());
    if (v4 == 0xFFFFFFFFu) return false;
    std::memcpy(a.addr, &v4, 4);
    if (a.addr[0] != 127) return false;
    a.family = platform::Family::V4;
    *out = a;
    return true;
}

// Where the fleet listens: a loopback address, or, for a fleet that runs in a network namespace
// of its own (and only when the calling thread is in fact in one), any numeric address. A name
// is never resolved here.
bool listenAddress(const FleetConfig& config, uint16_t port, platform::SockAddr* out) {
    if (loopbackAddress(config.host, port, out)) return true;
    if (!config.ownNamespace || !platform::inOwnNetworkNamespace() || config.host.empty()) return false;
    // Hex digits, dots and colons let "fe80::1" through and stop "fleet.local" at its first
    // letter. Brackets are refused too, so "[::1]", matched above, is the one bracketed form that
    // works.
    for (char c : config.host)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
    if (config.host.find(':') == std::string::npos) {
        const uint32_t v4 = platform::ipv4FromText(config.host.c_str());
        if (v4 == 0xFFFFFFFFu || v4 == 0) return false;
        platform::SockAddr a;
        a.family = platform::Family::V4;
        a.port = port;
        std::memcpy(a.addr, &v4, 4);
        *out = a;
        return true;
    }
    std::vector<platform::SockAddr> found;
    if (platform::resolveStream(config.host.c_str(), nullptr, &found) != 0 || found.empty() ||
        found.front().family != platform::Family::V6)
        return false;
    bool any = true;  // "::" would listen on every address
    for (uint8_t b : found.front().addr) any = any && b == 0;
    if (any) return false;
    *out = found.front();
    // The lookup was given no port, so the wanted one is filled in here.
    out->port = port;
    return true;
}

}  // namespace

Fleet::Engine::Engine(FleetConfig config)
    : m_config(std::move(config)), m_lbs(*this, m_config.lbs), m_ap(*this, m_config.ap), m_collector(*this) {
    // The mirrors start out equal to the roles' configurations. From then on the roles' belong to
    // the fleet thread, and other threads read and write just the mirrors, under m_mutex.
    m_lbsMirror = m_config.lbs;
    m_apMirror = m_config.ap;
}

Fleet::Engine::~Engine() { stop(); }

// ---- Configurations and commands, from any thread ----

void Fleet::Engine::setLbs(size_t i, const LbsConfig& c) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An unknown index is dropped here, before the job is posted, so the job can index without
        // a check of its own. The mirror changes at once: lbsConfig() returns the new values even
        // while the role still works with the old ones.
        if (i >= m_lbsMirror.size()) return;
        m_lbsMirror[i] = c;
    }
    post([this, i, c] { m_lbs.config(i) = c; });
}

void Fleet::Engine::setAp(size_t i, const ApConfig& c) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (i >= m_apMirror.size()) return;
        m_apMirror[i] = c;
    }
    post([this, i, c] { m_ap.config(i) = c; });
}

LbsConfig Fleet::Engine::lbsConfig(size_t i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_lbsMirror.size() ? m_lbsMirror[i] : LbsConfig();
}

ApConfig Fleet::Engine::apConfig(size_t i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_apMirror.size() ? m_apMirror[i] : ApConfig();
}

void Fleet::Engine::push(size_t ap, const Push& p, uint64_t conn, uint32_t count) {
    // The job runs after this call has returned, so it captures copies; a reference to the
    // caller's Push could dangle by then.
    post([=] { m_ap.push(ap, conn, p, count); });
}

void Fleet::Engine::forceOut(size_t ap, uint64_t conn, uint32_t code, const std::string& desc) {
    post([=] { m_ap.forceOut(ap, conn, code, desc); });
}

void Fleet::Engine::misbehave(size_t ap, Misbehaviour what, uint64_t conn, const Push& p) {
    post([=] {
        if (what == Misbehaviour::StopPings && ap < m_ap.size()) {
            // Unlike a one-time misbehaviour this is a lasting setting. It is written to the
            // mirror as well, so that apConfig() shows it, and it holds until a setAp() replaces
            // the configuration.
            m_ap.config(ap).answerPings = false;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_apMirror[ap].answerPings = false;
        }
        m_ap.misbehave(ap, conn, what, p);
    });
}

void Fleet::Engine::sendKeyExchange(size_t ap, uint64_t conn) {
    post([=] { m_ap.sendKeyExchange(ap, conn); });
}

void Fleet::Engine::sendRaw(size_t ap, const std::string& bytes, uint64_t conn) {
    post([=] { m_ap.sendRaw(ap, conn, bytes); });
}

void Fleet::Engine::stopAp(size_t ap) {
    // Waiting for the job means that, unless the wait runs out, the port is closed and its
    // connections are reset by the time the caller goes on.
    runAndWait([this, ap] {
        for (Listener& l : m_listeners) {
            if (l.kind != Kind::Ap || l.server != ap || l.handle == kInvalidSocket) continue;
            platform::closeSocket(l.handle);
            // The entry stays in the list with an invalid handle: run() skips it, and reopenAp()
            // looks for just such an entry to fill again.
            l.handle = kInvalidSocket;
        }
        // Reset, as a killed server's connections end; it also leaves no TIME_WAIT on the
        // port, which a listener could not be bound over again.
        for (auto& c : m_conns)
            if (!c->closed && c->kind == Kind::Ap && c->server == ap) closeConn(*c, "ap stopped", true);
    });
}

bool Fleet::Engine::restartAp(size_t ap) {
    // Shared, because runAndWait() may give up while the job is still queued. The job would then
    // write its result to a local variable that is gone.
    auto ok = std::make_shared<std::atomic<bool>>(false);
    if (!runAndWait([this, ap, ok] { ok->store(reopenAp(ap)); })) return false;
    return ok->load();
}

// ---- Events ----

std::vector<FleetEvent> Fleet::Engine::events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

size_t Fleet::Engine::count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_events.begin(), m_events.end(), [&](const FleetEvent& e) { return e.event == name; }));
}

// Hands each stored event out at most once, oldest match first, and also finds events that came
// before the call. The match function runs with m_mutex held, so it must not call events(),
// count() or anything else that takes that lock.
std::optional<FleetEvent> Fleet::Engine::waitEvent(const std::function<bool(const FleetEvent&)>& match,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        for (size_t i = 0; i < m_events.size(); ++i) {
            if (m_taken[i] || !match(m_events[i])) continue;
            m_taken[i] = true;
            return m_events[i];
        }
        // Checked after the scan, so a limit of zero still looks once, and an event that arrives
        // just as the time runs out is still found.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        m_cv.wait_until(lock, deadline);
    }
}

void Fleet::Engine::emit(FleetEvent e) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Numbered under the lock, so the order of indexes is the order in m_events. The number
        // advances even when events are not kept.
        e.index = m_nextIndex++;
        if (m_config.keepEvents) {
            m_events.push_back(e);
            // Grows in step with m_events; waitEvent() uses one index for both.
            m_taken.push_back(false);
        }
    }
    m_cv.notify_all();
    // The observer runs on the thread that emits, mostly the fleet thread, so a slow one holds up
    // every server.
    if (m_config.onEvent) {
        try {
            m_config.onEvent(e);
        } catch (...) {
            // A throwing observer must not end the fleet thread.
        }
    }
}

FleetEvent Fleet::Engine::connEvent(const char* name, const Conn& c) const {
    FleetEvent e;
    e.event = name;
    e.role = c.kind == Kind::Ap ? "ap" : "lbs";
    e.server = static_cast<int>(c.server);
    e.conn = c.id;
    if (c.kind != Kind::Ap) e.transport = "tcp";
    return e;
}

// ---- The job queue ----

void Fleet::Engine::post(std::function<void()> job) {
    // Jobs posted before start() are kept too: there is no wake socket to write to yet, and the
    // loop runs them in its first pass.
    std::lock_guard<std::mutex> lock(m_jobsMutex);
    m_jobs.push_back(std::move(job));
    wakeLocked();
}

// Not to be called on the fleet thread, for example from the observer: the job could not run until
// the wait had timed out.
bool Fleet::Engine::runAndWait(std::function<void()> job) {
    if (!m_running.load()) return false;
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared between waiter and job, since the job may finish after the waiter has given up and
    // left.
    auto done = std::make_shared<Done>();
    post([job, done] {
        job();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->cv.wait_for(lock, test::scaled(std::chrono::milliseconds(5000)), [&] { return done->done; });
}

void Fleet::Engine::wake() {
    std::lock_guard<std::mutex> lock(m_jobsMutex);
    wakeLocked();
}

// Under m_jobsMutex, which closeAll also takes: a late command never writes to a handle
// number that has been closed and reused.
void Fleet::Engine::wakeLocked() {
    const char b = 1;
    // The socket sends to its own address, which makes it readable in the loop's wait. Should a
    // byte get lost, the job is merely late, because timers() never lets a wait exceed 50 ms.
    if (m_wake != kInvalidSocket) platform::sendDatagram(m_wake, &b, 1, m_wakeAddr);
}

void Fleet::Engine::runJobs() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        // Taken out in one swap so that no lock is held while the jobs run. A job may therefore
        // post another, which runs at the next call.
        jobs.swap(m_jobs);
    }
    for (auto& job : jobs) job();
}

void Fleet::Engine::after(uint64_t dueMicros, std::function<void()> job) {
    m_delayed.push_back({dueMicros, std::move(job)});
}

// ---- Sockets ----

bool Fleet::Engine::listenTcp(const platform::SockAddr& a, SocketHandle* out, uint16_t* port) {
    const SocketHandle h = platform::openStream(a.family);
    if (h == kInvalidSocket) return false;
    platform::SockAddr bound;
    // The address is read back after binding because port 0 lets the system choose; the caller
    // needs the number it chose.
    if (!platform::bindTo(h, a) || !platform::listenOn(h, 128) || !platform::setNonBlocking(h, true) ||
        !platform::localAddress(h, &bound)) {
        platform::closeSocket(h);
        return false;
    }
    *out = h;
    *port = bound.port;
    return true;
}

bool Fleet::Engine::reopenAp(size_t ap) {
    platform::SockAddr a;
    // Uses the port that start() really got, not the configured one. An AP configured with port 0
    // that was given 40001 comes back on 40001, where clients already look for it.
    if (ap >= m_apPorts.size() || !listenAddress(m_config, m_apPorts[ap], &a)) return false;
    for (Listener& l : m_listeners) {
        if (l.kind != Kind::Ap || l.server != ap || l.handle != kInvalidSocket) continue;
        SocketHandle h = kInvalidSocket;
        uint16_t port = 0;
        if (!listenTcp(a, &h, &port)) return false;
        l.handle = h;
        return true;
    }
    return false;  // not stopped
}

bool Fleet::Engine::start() {
    // An engine starts once: the flag stays set after a failed start and after stop().
    if (m_started) return false;
    m_started = true;
    platform::networkStartup();
    platform::SockAddr base;
    // Only the address matters here; each server puts its own port into a copy.
    bool ok = listenAddress(m_config, 0, &base);
    if (ok) {
        m_wake = platform::openDatagram(base.family);
        ok = m_wake != kInvalidSocket && platform::bindTo(m_wake, base) && platform::setNonBlocking(m_wake, true) &&
             platform::localAddress(m_wake, &m_wakeAddr);
    }
    for (size_t i = 0; ok && i < m_lbs.size(); ++i) {
        SocketHandle udp = kInvalidSocket;
        SocketHandle tcp = kInvalidSocket;
        uint16_t port = 0;
        ok = m_lbs.bind(i, base, &udp, &tcp, &port);
        if (ok) {
            if (udp != kInvalidSocket) m_listeners.push_back({udp, Kind::LbsUdp, i});
            if (tcp != kInvalidSocket) m_listeners.push_back({tcp, Kind::LbsTcp, i});
            // Appended in server order, so the index of a port is the index of its server. The
            // first failure ends both loops through ok.
            m_lbsPorts.push_back(port);
        }
    }
    for (size_t i = 0; ok && i < m_ap.size(); ++i) {
        platform::SockAddr a = base;
        a.port = m_ap.config(i).port;
        SocketHandle h = kInvalidSocket;
        uint16_t port = 0;
        ok = listenTcp(a, &h, &port);
        if (ok) {
            m_listeners.push_back({h, Kind::Ap, i});
            m_apPorts.push_back(port);
        }
    }
    if (ok && m_config.collector) {
        m_collectorPort = m_collector.start(base.family);
        ok = m_collectorPort != 0;
    }
    if (!ok) {
        // Closes whatever was opened before the failure. No thread exists at this point, so a
        // later stop() returns at once.
        closeAll();
        return false;
    }
    FleetEvent ready;
    ready.event = "ready";
    ready.lbsPorts = m_lbsPorts;
    ready.apPorts = m_apPorts;
    ready.collectorPort = m_collectorPort;
    // Emitted before the thread is created, so that it precedes anything the loop emits.
    emit(std::move(ready));
    m_readBuffer.resize(kReadChunk);
    m_running.store(true);
    m_thread = std::thread([this] { run(); });
    return true;
}

void Fleet::Engine::stop() {
    if (!m_thread.joinable()) return;
    // The flag goes first, then the wake, so the loop finds it set when its wait ends. Only after
    // the join may this thread touch the connections and listeners. Connections closed this way
    // get no "close" event.
    m_stop.store(true);
    wake();
    m_thread.join();
    closeAll();
    FleetEvent e;
    e.event = "stop";
    emit(std::move(e));
    m_running.store(false);
}

void Fleet::Engine::closeAll() {
    for (auto& c : m_conns)
        if (c->handle != kInvalidSocket) platform::closeSocket(c->handle);
    m_conns.clear();
    for (Listener& l : m_listeners)
        if (l.handle != kInvalidSocket) platform::closeSocket(l.handle);
    m_listeners.clear();
    m_collector.stop();
    std::lock_guard<std::mutex> lock(m_jobsMutex);
    if (m_wake != kInvalidSocket) platform::closeSocket(m_wake);
    m_wake = kInvalidSocket;
}

void Fleet::Engine::run() {
    std::vector<platform::WaitEntry> entries;
    while (!m_stop.load()) {
        // Jobs run before the timers so that a delay they register with after() already counts in
        // the wait computed next.
        runJobs();
        const uint64_t waitMicros = timers(steadyMicros());

        entries.clear();
        platform::WaitEntry w;
        w.handle = m_wake;
        w.wantRead = true;
        entries.push_back(w);
        // Stopped listeners get no entry, so positions must be mapped back. With three listeners,
        // the second stopped, entries[0] is the wake socket, entries[1] and [2] are listeners 0
        // and 2, and connections begin at entries[3].
        std::vector<size_t> polledListeners;
        for (size_t i = 0; i < m_listeners.size(); ++i) {
            if (m_listeners[i].handle == kInvalidSocket) continue;  // a stopped AP
            platform::WaitEntry e;
            e.handle = m_listeners[i].handle;
            e.wantRead = true;
            entries.push_back(e);
            polledListeners.push_back(i);
        }
        const size_t firstConn = entries.size();
        // Plain pointers hold for the whole pass: accepting may move the unique_ptrs but not what
        // they own, and closed connections are erased only at its end.
        std::vector<Conn*> polled;
        for (auto& c : m_conns) {
            // A silent connection is not polled at all. Its bytes stay unread in the kernel, and
            // polling it without reading would end every wait at once.
            if (c->closed || c->silent) continue;
            platform::WaitEntry e;
            e.handle = c->handle;
            e.wantRead = true;
            const bool trickling = !c->trickle.empty() && c->outAt >= c->trickleAfter;
            // While it trickles, the timer decides when to send. Asking for writability would make
            // the wait return immediately over and over, since such a socket is nearly always
            // writable.
            e.wantWrite = !trickling && (c->outAt < c->out.size() || !c->bursts.empty());
            entries.push_back(e);
            polled.push_back(c.get());
        }
        const int r = platform::waitReady(entries.data(), entries.size(), waitMicros);
        // A command made before the client sent its bytes must see those bytes, even when
        // both woke this wait.
        runJobs();
        if (r > 0) {
            if (entries[0].readable) {
                char drain[256];
                // Emptied fully, or a leftover byte would end the next wait for nothing. A job
                // posted since the runJobs() above may lose its byte here, but the next pass runs
                // jobs before it waits.
                while (platform::recvDatagram(m_wake, drain, sizeof drain, nullptr) > 0) {
                }
            }
            for (size_t i = 0; i < polledListeners.size(); ++i) {
                const Listener l = m_listeners[polledListeners[i]];
                // The jobs after the wait may have stopped that AP.
                if (!entries[1 + i].readable || l.handle != entries[1 + i].handle) continue;
                if (l.kind == Kind::LbsUdp)
                    readDatagrams(l);
                else
                    acceptOn(l);
            }
            for (size_t i = 0; i < polled.size(); ++i) {
                Conn& c = *polled[i];
                const platform::WaitEntry& e = entries[firstConn + i];
                if (!c.closed && e.readable) readConn(c);
                if (!c.closed && !c.silent && e.writable) flush(c);
            }
        }
        m_collector.poll();
        // The one place where connections are destroyed while the loop runs. closeConn() only
        // marks them, so references held further up the call chain stay valid.
        m_conns.erase(
            std::remove_if(m_conns.begin(), m_conns.end(), [](const std::unique_ptr<Conn>& c) { return c->closed; }),
            m_conns.end());
    }
}

// Runs what is due and returns how long the loop may wait.
uint64_t Fleet::Engine::timers(uint64_t now) {
    // The collector is polled once a pass, so its presence shortens the longest wait from 50 ms to
    // 20 ms.
    uint64_t wait = m_collector.present() ? 20000 : 50000;
    // Tells whether a time has come and, if not, shortens the wait to reach it: with 3000
    // microseconds to go, a wait of 50000 becomes 3000.
    auto due = [&](uint64_t at) {
        if (at <= now) return true;
        wait = std::min(wait, at - now);
        return false;
    };
    for (size_t i = 0; i < m_delayed.size();) {
        if (due(m_delayed[i].due)) {
            // Moved out and erased before it runs, because the job may call after() and so
            // reallocate the list. The next entry slides into place i, which is why i stays.
            const std::function<void()> run = std::move(m_delayed[i].run);
            m_delayed.erase(m_delayed.begin() + static_cast<std::ptrdiff_t>(i));
            run();
        } else {
            ++i;
        }
    }
    for (auto& cp : m_conns) {
        Conn& c = *cp;
        if (c.closed || c.silent) continue;
        if (c.kind == Kind::Ap) m_ap.tick(c, now, &wait);
        if (!c.trickle.empty() && c.outAt >= c.trickleAfter && due(c.trickleDue)) {
            const long n = platform::sendSome(c.handle, c.trickle.data() + c.trickleAt, 1);
            // Only a byte that was really sent moves the position; otherwise the same byte is
            // tried again a millisecond later.
            if (n == 1 && ++c.trickleAt == c.trickle.size()) {
                c.trickle.clear();
                c.trickleAt = 0;
            }
            c.trickleDue = now + kTrickleMicros;
            // Called for its effect on the wait, so that the loop wakes for the next byte.
            if (!c.trickle.empty()) due(c.trickleDue);
        }
        if (c.finSent && due(c.finAt + kFinLingerMicros)) closeConn(c, "fin");
        // With nothing left to send, the loop asks for no writability, so the pending half-close
        // has to be carried out from here.
        if (c.finPending && !c.finSent && c.outAt >= c.out.size() && c.trickle.empty()) flush(c);
        if (c.outAt < c.out.size() || !c.bursts.empty()) flush(c);
    }
    return wait;
}

void Fleet::Engine::acceptOn(const Listener& l) {
    // At most 16 a pass, so that a rush of clients cannot starve the others; the rest stay in the
    // backlog and make the listener readable again.
    for (int i = 0; i < 16; ++i) {
        platform::SockAddr peer;
        const SocketHandle h = platform::acceptFrom(l.handle, &peer);
        if (h == kInvalidSocket) return;
        platform::setNonBlocking(h, true);
        platform::setNoDelay(h);
        // Room for several batches in the kernel, so that a flood needs fewer wake-ups.
        if (l.kind == Kind::Ap) platform::setSendBufferSize(h, 4 * 1024 * 1024);
        std::unique_ptr<Conn> c(new Conn());
        // Ids start at 1; the LBS role's events use 0 for a request without a connection.
        c->id = m_nextConn++;
        c->kind = l.kind;
        c->server = l.server;
        c->handle = h;
        c->peer = peer;
        Conn& ref = *c;
        m_conns.push_back(std::move(c));
        FleetEvent e = connEvent("accept", ref);
        e.code = peer.port;
        emit(std::move(e));
        if (l.kind == Kind::Ap) m_ap.onAccept(ref);
    }
}

void Fleet::Engine::readDatagrams(const Listener& l) {
    for (int i = 0; i < 64; ++i) {
        platform::SockAddr from;
        const long n = platform::recvDatagram(l.handle, m_readBuffer.data(), m_readBuffer.size(), &from);
        if (n <= 0) return;
        const std::string datagram(m_readBuffer.data(), static_cast<size_t>(n));
        m_lbs.onRequest(l.server, "udp", datagram, nullptr, &from);
    }
}

void Fleet::Engine::readConn(Conn& c) {
    // Bounds one connection to 8 reads of 256 KiB, 2 MiB a pass.
    for (int round = 0; round < 8 && !c.closed; ++round) {
        const long n = platform::recvSome(c.handle, m_readBuffer.data(), m_readBuffer.size());
        if (n < 0) {
            const int err = platform::lastSocketError();
            if (platform::isTransientError(err)) return;
            closeConn(c, "error " + std::to_string(err));
            return;
        }
        if (n == 0) {
            closeConn(c, c.finSent ? "fin" : "peer");
            return;
        }
        if (c.finSent) continue;  // half-closed by us: what still comes is not looked at
        c.in.append(m_readBuffer.data(), static_cast<size_t>(n));
        size_t at = 0;
        // The length counts the whole packet, itself included. With 50 bytes buffered and packets
        // of 30 and 40, the first is handled and the other 20 bytes wait for the next read. The
        // state is tested each time because handling a packet may close or silence the connection.
        while (!c.closed && !c.silent && c.in.size() - at >= 4) {
            const uint32_t length = readU32(c.in.data() + at);
            if (length < 10) {
                FleetEvent e = connEvent("malformed", c);
                e.length = length;
                e.text = "framed length below the header";
                emit(std::move(e));
                closeConn(c, "malformed");
                return;
            }
            if (c.in.size() - at < length) break;
            const std::string packet = c.in.substr(at, length);
            at += length;
            if (c.kind == Kind::Ap)
                m_ap.onPacket(c, packet);
            else
                m_lbs.onRequest(c.server, "tcp", packet, &c, nullptr);
        }
        c.in.erase(0, at);
        // A read that did not fill the buffer took all there was, so another would most likely
        // find nothing.
        if (static_cast<size_t>(n) < m_readBuffer.size()) return;
    }
}

void Fleet::Engine::flush(Conn& c) {
    if (c.closed || c.silent) return;
    for (int round = 0; round < 64 && !c.closed; ++round) {
        if (c.outAt == c.out.size() && c.trickle.empty()) {
            // Everything is out: start again at the front, keeping the capacity.
            c.out.clear();
            c.outAt = 0;
            c.trickleAfter = 0;
        }
        m_ap.refill(c);
        // A trickle is spliced into the output at trickleAfter. With 300 bytes in out and
        // trickleAfter at 100, this sends the first 100, timers() then sends the trickle byte by
        // byte, and the other 200 follow once it is empty.
        const size_t limit = c.trickle.empty() ? c.out.size() : std::min(c.out.size(), c.trickleAfter);
        if (c.outAt >= limit) break;
        const size_t n = std::min(limit - c.outAt, kMaxWrite);
        const long sent = platform::sendSome(c.handle, c.out.data() + c.outAt, n);
        if (sent < 0) {
            const int err = platform::lastSocketError();
            if (platform::isTransientError(err)) break;
            closeConn(c, "error " + std::to_string(err));
            return;
        }
        c.outAt += static_cast<size_t>(sent);
        // A partial send means the kernel's buffer is full; the loop goes on when the socket is
        // writable again.
        if (static_cast<size_t>(sent) < n) break;
    }
    if (c.outAt == c.out.size() && c.trickle.empty()) {
        c.out.clear();
        c.outAt = 0;
        c.trickleAfter = 0;
    } else if (c.outAt > kMaxWrite) {
        c.out.erase(0, c.outAt);
        // An offset into out, so it moves with the bytes cut off the front: with outAt 1500000 and
        // trickleAfter 1600000, it becomes 100000.
        c.trickleAfter = c.trickleAfter > c.outAt ? c.trickleAfter - c.outAt : 0;
        c.outAt = 0;
    }
    // The half-close must come after the last byte, as nothing can be sent once it is done. finAt
    // then starts the linger that timers() watches.
    if (c.finPending && !c.finSent && c.out.empty() && c.trickle.empty() && c.bursts.empty()) {
        platform::shutdownSend(c.handle);
        c.finSent = true;
        c.finAt = steadyMicros();
    }
}

void Fleet::Engine::closeConn(Conn& c, const std::string& reason, bool abortive) {
    if (c.closed) return;
    c.closed = true;
    if (abortive)
        platform::abortSocket(c.handle);
    else
        platform::closeSocket(c.handle);
    // Cleared so that closeAll() does not close the same number again, which the system may have
    // given to another socket by then.
    c.handle = kInvalidSocket;
    FleetEvent e = connEvent("close", c);
    e.text = reason;
    emit(std::move(e));
}

Conn* Fleet::Engine::openConn(uint64_t id) {
    Conn* found = nullptr;
    // Closed connections stay in the list until the end of the pass, so they have to be skipped.
    for (auto& c : m_conns)
        if (c->id == id && !c->closed) found = c.get();
    return found;
}

SocketHandle Fleet::Engine::listenerHandle(Kind kind, size_t server) const {
    SocketHandle h = kInvalidSocket;
    for (const Listener& l : m_listeners)
        if (l.kind == kind && l.server == server) h = l.handle;
    return h;
}

}  // namespace fleet
}  // namespace nimbra
