/*
 * Plays LBS and AP servers on loopback sockets, driven by one thread, and records what they
 * receive and do as events. start() binds the sockets, emits ready and launches the thread, whose
 * loop runs posted jobs, due timers and ready sockets. Bytes from a connection are cut into
 * packets by their length field and handed to the LBS or AP handler; replies gather in the
 * connection's output and flush() writes them. Commands from other threads are posted as jobs, so
 * connections and listeners need no lock while the loop runs; a mutex guards the events and the
 * configuration copies that callers read.
 */
#include "fleet/Fleet.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/Clock.h"
#include "common/Pack.h"
#include "common/Unpack.h"
#include "common/platform/Platform.h"
#include "fleet/PushBuilder.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "nimbra/internal/proto/PCS_GetAPInfo.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"
#include "sarnic/tcpTrans/TcpTransMessages.h"
#include "support/HttpCollector.h"
#include "support/TestClock.h"

namespace nimbra {
namespace fleet {

namespace svc = nimbra::protocol::service;
using platform::SocketHandle;
using platform::kInvalidSocket;

namespace {

constexpr uint32_t kAppId = 259;
// Also the yardstick in readConn(): a read that fills less than this is taken to have emptied the
// socket.
constexpr size_t kReadChunk = 256 * 1024;
// Output a connection may hold before rate pushes wait for the client to read.
constexpr size_t kRateBacklog = 4 * 1024 * 1024;
// Output topped up from a running burst before each write.
constexpr size_t kBurstBatch = 1024 * 1024;
// Caps one send call. flush() also uses it as the amount of written data that may pile up at the
// front of a connection's output before it is cut away.
constexpr size_t kMaxWrite = 1024 * 1024;
// How long a connection we half-closed waits for the client to close its side.
constexpr uint64_t kFinLingerMicros = 5000000;
// Gap between two bytes of a trickled packet, so 100 bytes take about a tenth of a second or
// longer.
constexpr uint64_t kTrickleMicros = 1000;
// Still positive when read as a signed 32-bit number, so a client sees a huge packet rather than a
// negative length.
constexpr uint32_t kHugeLength = 0x7FFFFFF0u;

std::string jsonEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    static const char* hex = "0123456789abcdef";
    // Has to be unsigned: with a signed char, 0xff would be negative, fall under the 0x20 test and
    // index hex out of range.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string portList(const std::vector<uint16_t>& ports) {
    std::string s = "[";
    for (size_t i = 0; i < ports.size(); ++i) s += (i ? "," : "") + std::to_string(ports[i]);
    return s + "]";
}

// Little-endian, built byte by byte so that neither alignment nor the host's byte order matters:
// 0A 00 00 00 gives 10. The caller must have checked that four bytes are there.
uint32_t readU32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Ten bytes: length, uri and result code, each little-endian. The length is written as given and
// not checked against anything, which is what lets callers announce 0, 5 or 0x7FFFFFF0. For an
// honest packet it must include these ten bytes.
std::string header(uint32_t length, uint32_t uri, uint16_t resCode = 200) {
    std::string h(10, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(uri >> (8 * i));
    h[8] = static_cast<char>(resCode & 0xFF);
    h[9] = static_cast<char>(resCode >> 8);
    return h;
}

// Deterministic noise: the same garbage in every run, so a failure can be replayed.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // An xorshift generator stays at zero forever once its state is zero, so a zero seed is
    // replaced by a constant.
    uint32_t x = seed ? seed : 0x9E3779B9u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The names end up in the text of push and burst events, where tests may compare
// them.
const char* kindName(PushKind k) {
    switch (k) {
    case PushKind::ByUid: return "uid";
    case PushKind::ByUidTL: return "uid-tl";
    case PushKind::ByRpc: return "rpc";
    case PushKind::BySid: return "sid";
    case PushKind::UserGroup: return "user-group";
    case PushKind::Router: return "router";
    case PushKind::RouterAck: return "router-ack";
    case PushKind::RouterRsp: return "router-rsp";
    case PushKind::Lz4: return "lz4";
    case PushKind::Unknown: return "unknown";
    }
    return "?";
}

const char* misbehaviourName(Misbehaviour m) {
    switch (m) {
    case Misbehaviour::Length0: return "length0";
    case Misbehaviour::Length5: return "length5";
    case Misbehaviour::Length9: return "length9";
    case Misbehaviour::HugeLength: return "huge-length";
    case Misbehaviour::Garbage: return "garbage";
    case Misbehaviour::OneByteWrites: return "one-byte-writes";
    case Misbehaviour::Reset: return "reset";
    case Misbehaviour::Close: return "fin";
    case Misbehaviour::Silence: return "silence";
    case Misbehaviour::StopPings: return "stop-pings";
    }
    return "?";
}

// The loopback address of the host text, or false for anything that is not loopback.
bool loopbackAddress(const std::string& host, uint16_t port, platform::SockAddr* out) {
    platform::SockAddr a;
    a.port = port;
    if (host == "::1" || host == "[::1]") {
        a.family = platform::Family::V6;
        // Sets the last of the sixteen address bytes, which makes ::1 as long as SockAddr starts
        // out zeroed.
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

std::string groupText(const std::set<svc::UserGroupIdType>& groups) {
    std::string s;
    // The set is ordered, so the text does not depend on the order the client sent the groups in.
    // Groups (1, 5) and (2, 7) give "1:5,2:7".
    for (const auto& g : groups) s += (s.empty() ? "" : ",") + std::to_string(g.userGroupType) + ":" + std::to_string(g.userGroupId);
    return s;
}

}  // namespace

std::string FleetEvent::json() const {
    std::string s = "{\"event\":\"" + jsonEscape(event) + "\"";
    // ready has a fixed shape: both lists are present even when empty, and a missing collector is
    // null instead of being left out.
    if (event == "ready") {
        s += ",\"lbs\":" + portList(lbsPorts) + ",\"ap\":" + portList(apPorts) + ",\"collector\":";
        s += collectorPort ? std::to_string(collectorPort) : std::string("null");
        return s + "}";
    }
    // From here on zero or empty means "does not apply" and the field is left out; server uses a
    // negative value for that, since index 0 is a real server. role and transport go in unescaped,
    // so they must stay plain words.
    if (!role.empty()) s += ",\"role\":\"" + role + "\"";
    if (server >= 0) s += ",\"server\":" + std::to_string(server);
    if (conn) s += ",\"conn\":" + std::to_string(conn);
    if (!transport.empty()) s += ",\"transport\":\"" + transport + "\"";
    if (uri) s += ",\"uri\":" + std::to_string(uri);
    if (length) s += ",\"length\":" + std::to_string(length);
    if (hash) s += ",\"hash\":" + std::to_string(hash);
    if (seq) s += ",\"seq\":" + std::to_string(seq);
    if (code) s += ",\"code\":" + std::to_string(code);
    if (uid) s += ",\"uid\":" + std::to_string(uid);
    if (!text.empty()) s += ",\"text\":\"" + jsonEscape(text) + "\"";
    return s + "}";
}

// Each configuration exists twice: m_lbsCfg and m_apCfg belong to the fleet thread, the mirrors
// under m_mutex belong to callers. Setters update the mirror at once and post the other change, so
// the loop sees no change in the middle of handling a packet.
class Fleet::Engine {
public:
    explicit Engine(FleetConfig config) : m_config(std::move(config)) {
        m_lbsCfg = m_config.lbs;
        m_apCfg = m_config.ap;
        m_lbsMirror = m_config.lbs;
        m_apMirror = m_config.ap;
    }
    // Destroying a joinable std::thread ends the process, so the thread is joined here if nobody
    // called stop().
    ~Engine() { stop(); }

    bool start();
    void stop();
    bool running() const { return m_running.load(); }

    const std::string& host() const { return m_config.host; }
    // Read without a lock: start() fills the port lists before the thread exists and they do not
    // change afterwards, not even when an AP is restarted.
    std::vector<uint16_t> lbsPorts() const { return m_lbsPorts; }
    std::vector<uint16_t> apPorts() const { return m_apPorts; }
    uint16_t collectorPort() const { return m_collectorPort; }
    test::HttpCollector* collector() { return m_collector.get(); }

    void setLbs(size_t i, const LbsConfig& c) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Checked against the mirror, which keeps the same size as m_lbsCfg, so the posted job
            // can index without a check of its own. An index out of range is ignored.
            if (i >= m_lbsMirror.size()) return;
            m_lbsMirror[i] = c;
        }
        // Captures by value, because the job runs later on the fleet thread when the caller's
        // arguments may be gone.
        post([this, i, c] { m_lbsCfg[i] = c; });
    }
    void setAp(size_t i, const ApConfig& c) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (i >= m_apMirror.size()) return;
            m_apMirror[i] = c;
        }
        post([this, i, c] { m_apCfg[i] = c; });
    }
    LbsConfig lbsConfig(size_t i) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_lbsMirror.size() ? m_lbsMirror[i] : LbsConfig();
    }
    ApConfig apConfig(size_t i) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_apMirror.size() ? m_apMirror[i] : ApConfig();
    }

    void push(size_t ap, const Push& p, uint64_t conn, uint32_t count) {
        // With conn 0 this reaches the AP's connections that have had their key exchange; with an
        // id, that one connection, key or not. If none matches, the push is dropped without an
        // event.
        post([=] { forAp(ap, conn, true, [&](Conn& c) { startPushes(c, p, count); }); });
    }
    void forceOut(size_t ap, uint64_t conn, uint32_t code, const std::string& desc) {
        post([=] {
            forAp(ap, conn, true, [&](Conn& c) {
                TransCommonV3::PCS_APForceOut m;
                m.appId = kAppId;
                m.desc = desc;
                m.code = code;
                // Queued without a flush: timers() writes pending output on the loop's next pass.
                queue(c, packetOf(TransCommonV3::PCS_APForceOut::kUri, m));
                FleetEvent e = apEvent("forceout", c);
                e.code = code;
                e.text = desc;
                emit(std::move(e));
            });
        });
    }
    void misbehave(size_t ap, Misbehaviour what, uint64_t conn, const Push& p) {
        post([=] {
            // Ping answers are a setting of the AP, not of a connection, so this holds for later
            // connections too and works when none is open. The mirror follows, so that apConfig()
            // agrees.
            if (what == Misbehaviour::StopPings && ap < m_apCfg.size()) {
                m_apCfg[ap].answerPings = false;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_apMirror[ap].answerPings = false;
            }
            forAp(ap, conn, false, [&](Conn& c) { doMisbehave(c, what, p); });
        });
    }
    void sendKeyExchange(size_t ap, uint64_t conn) {
        // Does not look at keySent, so a test can send the key a second time.
        post([=] { forAp(ap, conn, false, [&](Conn& c) { keyExchange(c); }); });
    }
    void sendRaw(size_t ap, const std::string& bytes, uint64_t conn) {
        post([=] { forAp(ap, conn, false, [&](Conn& c) { queue(c, bytes); }); });
    }
    void stopAp(size_t ap) {
        runAndWait([this, ap] {
            for (Listener& l : m_listeners) {
                // The entry stays in the list with an invalid handle; reopenAp() looks for exactly
                // that slot.
                if (l.kind != Kind::Ap || l.server != ap || l.handle == kInvalidSocket) continue;
                platform::closeSocket(l.handle);
                l.handle = kInvalidSocket;
            }
            // Reset, as a killed server's connections end; it also leaves no TIME_WAIT on the
            // port, which a listener could not be bound over again.
            for (auto& c : m_conns)
                if (!c->closed && c->kind == Kind::Ap && c->server == ap) closeConn(*c, "ap stopped", true);
        });
    }
    bool restartAp(size_t ap) {
        // Shared with the job because the wait may time out and the job still run later, when this
        // frame no longer exists.
        auto ok = std::make_shared<std::atomic<bool>>(false);
        if (!runAndWait([this, ap, ok] { ok->store(reopenAp(ap)); })) return false;
        return ok->load();
    }

    std::vector<FleetEvent> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Counts what has been recorded, including events that waitEvent() has already handed out.
    size_t count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(
            std::count_if(m_events.begin(), m_events.end(), [&](const FleetEvent& e) { return e.event == name; }));
    }
    // Scans from the oldest event, so one that happened before the call is found, and marks it so
    // that no later call returns it again. match runs with m_mutex held and must not call back
    // into functions that lock it, such as events() or count(). With keepEvents off nothing is
    // recorded and the wait runs into its limit.
    std::optional<FleetEvent> waitEvent(const std::function<bool(const FleetEvent&)>& match,
                                        std::chrono::milliseconds limit) {
        // The standard steady clock, not the library clock that tests move: advancing the test
        // clock must not cut this wait short.
        const auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            for (size_t i = 0; i < m_events.size(); ++i) {
                if (m_taken[i] || !match(m_events[i])) continue;
                m_taken[i] = true;
                return m_events[i];
            }
            // Tested after a scan, so a limit of zero still looks once, and an event that arrives
            // together with the time-out is not missed.
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            m_cv.wait_until(lock, deadline);
        }
    }

private:
    enum class Kind : uint8_t { LbsUdp, LbsTcp, Ap };

    struct Listener {
        SocketHandle handle = kInvalidSocket;
        Kind kind = Kind::Ap;
        size_t server = 0;
    };

    // A run of pushes that is built piece by piece as the client reads. left counts packets not
    // yet built, bytes adds up what was built, and crc is the value from the latest batch.
    struct Burst {
        Push push;
        uint32_t left = 0;
        uint32_t total = 0;
        uint64_t bytes = 0;
        uint32_t crc = 0;
    };

    // State of one accepted socket, used by the fleet thread. Closing just sets closed; the object
    // is removed at the end of the loop's pass, so references held by handlers stay valid until
    // then.
    struct Conn {
        uint64_t id = 0;
        Kind kind = Kind::Ap;
        size_t server = 0;
        SocketHandle handle = kInvalidSocket;
        platform::SockAddr peer;
        std::string in;
        std::string out;
        // Bytes of out before this position have been written, so out.size() - outAt is what still
        // waits.
        size_t outAt = 0;
        bool closed = false;
        // The socket stays open but is no longer polled, served by timers or written, as with a
        // server that hangs.
        bool silent = false;
        // Set when a half-close is wanted; flush() performs it after everything queued, trickled
        // or in a burst has gone out.
        bool finPending = false;
        bool finSent = false;
        uint64_t finAt = 0;
        bool keySent = false;
        uint64_t keyDue = 0;  // steady micros; 0 when none is due
        bool loggedIn = false;
        // Counts login packets on this connection and picks the entry of loginScript, so a
        // reconnecting client starts at the first entry again.
        uint32_t logins = 0;
        PushBuilder pushes;
        uint64_t rateLast = 0;
        // Packets owed by the push rate, with the fraction kept between passes so that low rates
        // do not round down to nothing.
        double rateCredit = 0;
        std::deque<Burst> bursts;
        // A packet written one byte at a time once `out` has been written up to trickleAfter.
        std::string trickle;
        size_t trickleAt = 0;
        // A position in out, so it has to move whenever the front of out is cut away.
        size_t trickleAfter = 0;
        uint64_t trickleDue = 0;
    };

    // due is in steadyMicros() time. run may fire long after it was made, so it has to look its
    // connection up again and not keep a pointer.
    struct Delayed {
        uint64_t due;
        std::function<void()> run;
    };

    // A job posted before start() waits for the loop's first pass; one posted after stop() is not
    // run.
    void post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        m_jobs.push_back(std::move(job));
        wakeLocked();
    }
    // Posts a job and waits (bounded) until the fleet thread has run it; false when it has not,
    // as when the fleet is not running.
    bool runAndWait(std::function<void()> job) {
        // Must not be called from the onEvent callback on the fleet thread: it would block the
        // very thread that has to run the job and end in the time-out.
        if (!m_running.load()) return false;
        struct Done {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        // Shared ownership, since the job may still run and signal after this wait has given up.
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
    void wake() {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        wakeLocked();
    }
    // Under m_jobsMutex, which closeAll also takes: a late command never writes to a handle
    // number that has been closed and reused.
    void wakeLocked() {
        const char b = 1;
        // The wake socket sends to its own address, which makes it readable and ends the wait. A
        // lost datagram costs little, as the loop wakes by itself within 50 ms.
        if (m_wake != kInvalidSocket) platform::sendDatagram(m_wake, &b, 1, m_wakeAddr);
    }

    FleetEvent apEvent(const char* name, const Conn& c) const {
        FleetEvent e;
        e.event = name;
        // Despite the name this serves LBS connections too. They can be labelled tcp outright,
        // because UDP requests have no Conn.
        e.role = c.kind == Kind::Ap ? "ap" : "lbs";
        e.server = static_cast<int>(c.server);
        e.conn = c.id;
        if (c.kind != Kind::Ap) e.transport = "tcp";
        return e;
    }

    void emit(FleetEvent e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Numbered under the same lock that appends, so indexes rise in the order of m_events.
            // They go on counting when events are not kept.
            e.index = m_nextIndex++;
            if (m_config.keepEvents) {
                m_events.push_back(e);
                m_taken.push_back(false);
            }
        }
        // Signalled, like the callback below, after the lock is released, so a callback may call
        // events() or post further commands without a deadlock.
        m_cv.notify_all();
        if (m_config.onEvent) {
            try {
                m_config.onEvent(e);
            } catch (...) {
                // A throwing observer must not end the fleet thread.
            }
        }
    }

    template <typename F>
    void forAp(size_t ap, uint64_t conn, bool needKey, F&& f) {
        // f may close the connection, as that just sets a flag, but it must not add to or remove
        // from m_conns while this loop walks it.
        for (auto& c : m_conns) {
            if (c->closed || c->kind != Kind::Ap || c->server != ap) continue;
            // A given id selects that connection regardless of its key. With conn 0 all of the
            // AP's open connections match, except that needKey skips those still without a key
            // exchange.
            if (conn != 0 ? c->id != conn : (needKey && !c->keySent)) continue;
            f(*c);
        }
    }

    bool listenTcp(const platform::SockAddr& a, SocketHandle* out, uint16_t* port);
    bool reopenAp(size_t ap);
    bool bindLbs(size_t i, const platform::SockAddr& base);
    void run();
    void runJobs();
    void closeAll();
    uint64_t timers(uint64_t nowMicros);
    void acceptOn(const Listener& l);
    void readDatagrams(const Listener& l);
    void readConn(Conn& c);
    void flush(Conn& c);
    void refill(Conn& c);
    // Appends only; the bytes leave with the next flush(). On a closed connection they are
    // dropped.
    void queue(Conn& c, const std::string& bytes) {
        if (c.closed) return;
        c.out += bytes;
    }
    void closeConn(Conn& c, const std::string& reason, bool abortive = false);
    void keyExchange(Conn& c);
    void onLbsRequest(size_t server, const char* transport, const std::string& packet, Conn* c,
                      const platform::SockAddr* from);
    std::vector<std::string> lbsAnswer(const LbsConfig& cfg, const std::string& traceId);
    void onApPacket(Conn& c, const std::string& packet);
    void startPushes(Conn& c, const Push& p, uint32_t count);
    void doMisbehave(Conn& c, Misbehaviour what, const Push& p);
    void ratePushes(Conn& c, uint64_t nowMicros);

    FleetConfig m_config;
    // Fleet thread only (written by start() before the thread exists).
    std::vector<LbsConfig> m_lbsCfg;
    std::vector<ApConfig> m_apCfg;
    std::vector<Listener> m_listeners;
    // Held by pointer so that a Conn keeps its address when the vector grows: run() keeps raw
    // pointers to polled connections while acceptOn() adds new ones.
    std::vector<std::unique_ptr<Conn>> m_conns;
    std::vector<Delayed> m_delayed;
    // Starts at 1 because id 0 means "every connection" in commands and "no connection" in events.
    uint64_t m_nextConn = 1;
    size_t m_reportsSeen = 0;
    // One buffer for all sockets. Its content is copied into a string before a handler sees it,
    // and it is sized in start() before the thread runs.
    std::vector<char> m_readBuffer;

    std::vector<uint16_t> m_lbsPorts;
    std::vector<uint16_t> m_apPorts;
    uint16_t m_collectorPort = 0;
    std::unique_ptr<test::HttpCollector> m_collector;

    SocketHandle m_wake = kInvalidSocket;
    platform::SockAddr m_wakeAddr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    // Set by the first start() even if that fails, so an engine is started at most once.
    bool m_started = false;

    std::mutex m_jobsMutex;  // guards the jobs and the wake handle's lifetime
    std::vector<std::function<void()>> m_jobs;

    mutable std::mutex m_mutex;  // guards the events and the mirrors of the configurations
    std::condition_variable m_cv;
    std::vector<FleetEvent> m_events;
    // Parallel to m_events: entry i tells whether waitEvent() has already returned event i, so
    // both must grow together.
    std::vector<bool> m_taken;
    uint64_t m_nextIndex = 0;
    std::vector<LbsConfig> m_lbsMirror;
    std::vector<ApConfig> m_apMirror;
};

bool Fleet::Engine::listenTcp(const platform::SockAddr& a, SocketHandle* out, uint16_t* port) {
    const SocketHandle h = platform::openStream(a.family);
    if (h == kInvalidSocket) return false;
    platform::SockAddr bound;
    // The outputs are written on success alone; on failure the socket is closed here and the
    // caller has nothing to release. The bound address is read back because port 0 lets the system
    // choose.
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
    // Uses the port that was bound first rather than the configured one, which may be 0: clients
    // were told the first number and must find the AP there again.
    if (ap >= m_apPorts.size() || !loopbackAddress(m_config.host, m_apPorts[ap], &a)) return false;
    for (Listener& l : m_listeners) {
        if (l.kind != Kind::Ap || l.server != ap || l.handle != kInvalidSocket) continue;
        SocketHandle h = kInvalidSocket;
        uint16_t port = 0;
        // On failure the slot keeps its invalid handle, so restarting can be tried again.
        if (!listenTcp(a, &h, &port)) return false;
        l.handle = h;
        return true;
    }
    return false;  // not stopped
}

bool Fleet::Engine::bindLbs(size_t i, const platform::SockAddr& base) {
    const LbsConfig& cfg = m_lbsCfg[i];
    // UDP picks the number, TCP takes the same one; a number TCP cannot have is tried again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        platform::SockAddr a = base;
        a.port = cfg.port;
        SocketHandle udp = kInvalidSocket;
        uint16_t port = cfg.port;
        if (cfg.udp) {
            udp = platform::openDatagram(a.family);
            platform::SockAddr bound;
            if (udp == kInvalidSocket || !platform::bindTo(udp, a) || !platform::setNonBlocking(udp, true) ||
                !platform::localAddress(udp, &bound)) {
                if (udp != kInvalidSocket) platform::closeSocket(udp);
                return false;
            }
            port = bound.port;
        }
        SocketHandle tcp = kInvalidSocket;
        if (cfg.tcp) {
            a.port = port;
            uint16_t tcpPort = 0;
            if (!listenTcp(a, &tcp, &tcpPort)) {
                if (udp != kInvalidSocket) platform::closeSocket(udp);
                // Another attempt helps only if the UDP bind picked the number. A configured port
                // would collide the same way again, and without UDP the system has already chosen
                // freely for TCP.
                if (cfg.port != 0 || !cfg.udp) return false;
                continue;
            }
            port = tcpPort;
        }
        // Entries are added after both binds have succeeded, so a failed attempt leaves none
        // behind. start() binds in index order, so position i of m_lbsPorts belongs to LBS i.
        if (udp != kInvalidSocket) m_listeners.push_back({udp, Kind::LbsUdp, i});
        if (tcp != kInvalidSocket) m_listeners.push_back({tcp, Kind::LbsTcp, i});
        m_lbsPorts.push_back(port);
        return true;
    }
    return false;
}

bool Fleet::Engine::start() {
    if (m_started) return false;
    m_started = true;
    platform::networkStartup();
    platform::SockAddr base;
    // A host that is not loopback ends here, before a socket is opened. Port 0 in base lets the
    // system choose wherever no port is configured.
    bool ok = loopbackAddress(m_config.host, 0, &base);
    if (ok) {
        m_wake = platform::openDatagram(base.family);
        ok = m_wake != kInvalidSocket && platform::bindTo(m_wake, base) && platform::setNonBlocking(m_wake, true) &&
             platform::localAddress(m_wake, &m_wakeAddr);
    }
    // ok ends the chain of steps at the first failure; what was opened up to then is released by
    // closeAll() below.
    for (size_t i = 0; ok && i < m_lbsCfg.size(); ++i) ok = bindLbs(i, base);
    for (size_t i = 0; ok && i < m_apCfg.size(); ++i) {
        platform::SockAddr a = base;
        a.port = m_apCfg[i].port;
        SocketHandle h = kInvalidSocket;
        uint16_t port = 0;
        ok = listenTcp(a, &h, &port);
        if (ok) {
            m_listeners.push_back({h, Kind::Ap, i});
            m_apPorts.push_back(port);
        }
    }
    if (ok && m_config.collector) {
        m_collector.reset(new test::HttpCollector());
        m_collectorPort = m_collector->start(base.family);
        ok = m_collectorPort != 0;
    }
    if (!ok) {
        closeAll();
        return false;
    }
    // Emitted before the thread starts, which guarantees that it is the first event.
    FleetEvent ready;
    ready.event = "ready";
    ready.lbsPorts = m_lbsPorts;
    ready.apPorts = m_apPorts;
    ready.collectorPort = m_collectorPort;
    emit(std::move(ready));
    m_readBuffer.resize(kReadChunk);
    // Set before the thread exists, so that a command that waits for its job is accepted as soon
    // as start() returns.
    m_running.store(true);
    m_thread = std::thread([this] { run(); });
    return true;
}

void Fleet::Engine::stop() {
    // Covers a fleet that was not started, failed to start or is already stopped, so repeated
    // calls are harmless. It joins the fleet thread and so must not be called from the event
    // callback.
    if (!m_thread.joinable()) return;
    m_stop.store(true);
    // Ends the loop's current wait at once instead of letting it run out.
    wake();
    m_thread.join();
    // Safe without further locking for connections and listeners, because the thread has been
    // joined. Connections closed this way produce no close events; stop is the last one.
    closeAll();
    FleetEvent e;
    e.event = "stop";
    emit(std::move(e));
    m_running.store(false);
}

void Fleet::Engine::runJobs() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        // Swapping the list out lets the jobs run without the lock. A callback fired by a job can
        // then post another one, which runs on a later call.
        jobs.swap(m_jobs);
    }
    for (auto& job : jobs) job();
}

void Fleet::Engine::closeAll() {
    for (auto& c : m_conns)
        if (c->handle != kInvalidSocket) platform::closeSocket(c->handle);
    m_conns.clear();
    for (Listener& l : m_listeners)
        if (l.handle != kInvalidSocket) platform::closeSocket(l.handle);
    m_listeners.clear();
    if (m_collector) m_collector->stop();
    // Taken because other threads may be in wakeLocked(); once the handle is invalid, they send
    // nothing.
    std::lock_guard<std::mutex> lock(m_jobsMutex);
    if (m_wake != kInvalidSocket) platform::closeSocket(m_wake);
    m_wake = kInvalidSocket;
}

void Fleet::Engine::run() {
    std::vector<platform::WaitEntry> entries;
    while (!m_stop.load()) {
        // Jobs come before timers so that what they queue is flushed in this pass and the wait is
        // computed from the new state.
        runJobs();
        const uint64_t waitMicros = timers(steadyMicros());

        entries.clear();
        platform::WaitEntry w;
        w.handle = m_wake;
        w.wantRead = true;
        entries.push_back(w);
        // Stopped APs are skipped, so positions in entries and m_listeners can differ. Entry 1 + i
        // belongs to m_listeners[polledListeners[i]]: with three listeners and the second stopped,
        // entries 1 and 2 are listeners 0 and 2, and connections start at 3.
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
        std::vector<Conn*> polled;
        for (auto& c : m_conns) {
            // A silent connection is left out because its input stays unread: it would remain
            // readable and make the loop spin.
            if (c->closed || c->silent) continue;
            platform::WaitEntry e;
            e.handle = c->handle;
            e.wantRead = true;
            const bool trickling = !c->trickle.empty() && c->outAt >= c->trickleAfter;
            // While a trickle is due next, its pace comes from timers(). Asking for writability
            // would return at once again and again, as the socket nearly always has room for a
            // byte.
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
                // Several commands may have sent a wake-up each. All are taken, or the socket
                // would stay readable and the next wait return at once.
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
            // The pointers are still good, as connections leave m_conns just at the end of the
            // pass. The flags are tested again because a job or the read itself may have closed or
            // silenced the connection.
            for (size_t i = 0; i < polled.size(); ++i) {
                Conn& c = *polled[i];
                const platform::WaitEntry& e = entries[firstConn + i];
                if (!c.closed && e.readable) readConn(c);
                if (!c.closed && !c.silent && e.writable) flush(c);
            }
        }
        // The collector does not wake this loop, so its list is looked at in each pass and
        // m_reportsSeen remembers how far it has been reported.
        if (m_collector) {
            const std::vector<test::HttpCollector::Request> reqs = m_collector->requests();
            for (; m_reportsSeen < reqs.size(); ++m_reportsSeen) {
                FleetEvent e;
                e.event = "report";
                e.role = "collector";
                e.server = 0;
                e.length = reqs[m_reportsSeen].rawLength;
                e.text = reqs[m_reportsSeen].target;
                emit(std::move(e));
            }
        }
        // The one place in the loop where connections are removed, since handlers further up hold
        // references to them.
        m_conns.erase(std::remove_if(m_conns.begin(), m_conns.end(), [](const std::unique_ptr<Conn>& c) { return c->closed; }),
                      m_conns.end());
    }
}

// Runs what is due and returns how long the loop may wait.
uint64_t Fleet::Engine::timers(uint64_t now) {
    // The upper bound keeps the loop noticing a test clock that was moved during a wait. With a
    // collector it is shorter, because its requests are found by polling.
    uint64_t wait = m_collector ? 20000 : 50000;
    // True when the moment has come; otherwise it shortens the wait to reach it. With now at 1000
    // and at = 4000, the loop waits 3000 microseconds at most.
    auto due = [&](uint64_t at) {
        if (at <= now) return true;
        wait = std::min(wait, at - now);
        return false;
    };
    for (size_t i = 0; i < m_delayed.size();) {
        if (due(m_delayed[i].due)) {
            // Moved out and erased before it runs, so the list no longer contains it whatever the
            // callback does. i stays put, as the next entry has slid into its place.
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
        if (c.keyDue != 0 && due(c.keyDue)) {
            // Cleared first so that it fires once. A key sent by command in the meantime makes the
            // late one unnecessary.
            c.keyDue = 0;
            if (!c.keySent) keyExchange(c);
        }
        if (c.kind == Kind::Ap) {
            ratePushes(c, now);
            // Wake often enough for the rate to flow evenly rather than in bursts.
            const uint32_t rate = m_apCfg[c.server].pushRate;
            // At 100 pushes a second the loop wakes every 10 ms; at 5000 the interval would be 200
            // microseconds and is raised to 1 ms, with several pushes per wake-up.
            if (c.loggedIn && rate != 0) wait = std::min<uint64_t>(wait, std::max<uint64_t>(1000, 1000000 / rate));
        }
        if (!c.trickle.empty() && c.outAt >= c.trickleAfter && due(c.trickleDue)) {
            // A byte counts only if it was really sent; after a failed or empty write the same
            // byte is tried again at the next interval.
            const long n = platform::sendSome(c.handle, c.trickle.data() + c.trickleAt, 1);
            if (n == 1 && ++c.trickleAt == c.trickle.size()) {
                c.trickle.clear();
                c.trickleAt = 0;
            }
            c.trickleDue = now + kTrickleMicros;
            // Called for its side effect: it shortens the wait to the next byte.
            if (!c.trickle.empty()) due(c.trickleDue);
        }
        // Limits how long a client that does not close its side can hold a half-closed connection
        // open.
        if (c.finSent && due(c.finAt + kFinLingerMicros)) closeConn(c, "fin");
        // Nothing is left to write, but flush() is where the half-close happens; without this call
        // it would not follow the last trickled byte.
        if (c.finPending && !c.finSent && c.outAt >= c.out.size() && c.trickle.empty()) flush(c);
        if (c.outAt < c.out.size() || !c.bursts.empty()) flush(c);
    }
    return wait;
}

void Fleet::Engine::acceptOn(const Listener& l) {
    // At most 16 per pass, so a rush of clients does not hold up the open connections; the rest
    // wait in the listen queue for the next pass.
    for (int i = 0; i < 16; ++i) {
        platform::SockAddr peer;
        const SocketHandle h = platform::acceptFrom(l.handle, &peer);
        if (h == kInvalidSocket) return;
        // One thread serves all sockets, so a blocking read or write here would stall the whole
        // fleet.
        platform::setNonBlocking(h, true);
        platform::setNoDelay(h);
        // Room for several batches in the kernel, so that a flood needs fewer wake-ups.
        if (l.kind == Kind::Ap) platform::setSendBufferSize(h, 4 * 1024 * 1024);
        std::unique_ptr<Conn> c(new Conn());
        c->id = m_nextConn++;
        c->kind = l.kind;
        c->server = l.server;
        c->handle = h;
        c->peer = peer;
        // Taken before the pointer is moved into the list; the object itself does not move.
        Conn& ref = *c;
        m_conns.push_back(std::move(c));
        FleetEvent e = apEvent("accept", ref);
        // The client's port travels in code, which lets a test match the connection to its own
        // socket.
        e.code = peer.port;
        emit(std::move(e));
        if (l.kind == Kind::Ap) {
            const ApConfig& cfg = m_apCfg[l.server];
            // Late adds 1 to the due time because keyDue 0 means that none is due. Under other
            // settings no key goes out until sendKeyExchange() is called.
            if (cfg.keyExchange == KeyExchange::OnAccept)
                keyExchange(ref);
            else if (cfg.keyExchange == KeyExchange::Late)
                ref.keyDue = steadyMicros() + uint64_t(cfg.keyExchangeDelayMs) * 1000 + 1;
        }
    }
}

void Fleet::Engine::keyExchange(Conn& c) {
    TcpTransV1::ZuPExchangeKeyExtRes m;
    m.key = "fleet-key";
    m.keyExt = "fleet-key-ext";
    queue(c, packetOf(TcpTransV1::ZuPExchangeKeyExtRes::kUri, m));
    // From now on, pushes and force-outs addressed to all connections include this one.
    c.keySent = true;
    emit(apEvent("keyexchange", c));
    flush(c);
}

void Fleet::Engine::readDatagrams(const Listener& l) {
    for (int i = 0; i < 64; ++i) {
        platform::SockAddr from;
        const long n = platform::recvDatagram(l.handle, m_readBuffer.data(), m_readBuffer.size(), &from);
        // Usually the queue is empty. A datagram without data ends the round as well, and whatever
        // is behind it is read in the next pass.
        if (n <= 0) return;
        const std::string datagram(m_readBuffer.data(), static_cast<size_t>(n));
        onLbsRequest(l.server, "udp", datagram, nullptr, &from);
    }
}

void Fleet::Engine::readConn(Conn& c) {
    // Bounded to 8 reads of 256 KiB, so one fast sender cannot keep the thread from the other
    // sockets.
    for (int round = 0; round < 8 && !c.closed; ++round) {
        const long n = platform::recvSome(c.handle, m_readBuffer.data(), m_readBuffer.size());
        if (n < 0) {
            const int err = platform::lastSocketError();
            if (platform::isTransientError(err)) return;
            closeConn(c, "error " + std::to_string(err));
            return;
        }
        if (n == 0) {
            // The client's end of stream is the expected answer to our half-close and is named fin
            // then; otherwise the client left on its own.
            closeConn(c, c.finSent ? "fin" : "peer");
            return;
        }
        // Reading goes on although the bytes are dropped, since the client's end of stream is seen
        // only by reading up to it.
        if (c.finSent) continue;  // half-closed by us: what still comes is not looked at
        c.in.append(m_readBuffer.data(), static_cast<size_t>(n));
        size_t at = 0;
        // Cuts whole packets off the front. With packets of 60 bytes and 130 bytes in hand, two
        // are handled, at reaches 120, and the remaining 10 announce a length of 60, so they wait
        // for more input. The flags are tested each time because a handler may close the
        // connection.
        while (!c.closed && !c.silent && c.in.size() - at >= 4) {
            const uint32_t length = readU32(c.in.data() + at);
            // The length includes the ten-byte header. With a smaller value there is no telling
            // where the next packet starts, so the connection is given up.
            if (length < 10) {
                FleetEvent e = apEvent("malformed", c);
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
                onApPacket(c, packet);
            else
                onLbsRequest(c.server, "tcp", packet, &c, nullptr);
        }
        // Done once after the loop, so the rest of the buffer is moved once and not after every
        // packet.
        c.in.erase(0, at);
        // A read that did not fill the buffer has emptied the socket; stopping saves a call that
        // would most likely report nothing to read.
        if (static_cast<size_t>(n) < m_readBuffer.size()) return;
    }
}

void Fleet::Engine::refill(Conn& c) {
    // Builds more only while less than kBurstBatch is waiting, so a burst of a million packets
    // does not sit in memory at once but grows as the client reads.
    while (!c.bursts.empty() && c.out.size() - c.outAt < kBurstBatch) {
        Burst& b = c.bursts.front();
        const ApConfig& cfg = m_apCfg[c.server];
        // Smaller batches when each push gets its own event, since those events then share one
        // hash and an averaged length.
        const uint32_t n = std::min<uint32_t>(b.left, cfg.pushEvents ? 64 : 1024);
        uint64_t bytes = 0;
        uint32_t crc = 0;
        // Read before appendMany(), which may move the builder's counter on. A sequence number
        // fixed in the push is repeated for the whole batch.
        const uint64_t firstSeq = b.push.seq ? b.push.seq : c.pushes.nextSeq();
        c.pushes.appendMany(b.push, n, &c.out, &crc, &bytes);
        b.left -= n;
        b.bytes += bytes;
        b.crc = crc;
        if (cfg.pushEvents) {
            for (uint32_t i = 0; i < n; ++i) {
                FleetEvent e = apEvent("push", c);
                e.uri = uriOf(b.push.kind, b.push);
                e.length = bytes / n;
                e.hash = crc;
                e.seq = b.push.seq ? firstSeq : firstSeq + i;
                e.uid = b.push.uid ? b.push.uid : c.pushes.uid();
                e.text = kindName(b.push.kind);
                emit(std::move(e));
            }
        }
        // A batch that produced no bytes also ends the burst; otherwise this loop would not get
        // any further. code reports how many packets were taken off the burst.
        if (b.left == 0 || bytes == 0) {
            FleetEvent e = apEvent("burst", c);
            e.uri = uriOf(b.push.kind, b.push);
            e.code = b.total - b.left;
            e.length = b.bytes;
            e.hash = b.crc;
            e.text = kindName(b.push.kind);
            emit(std::move(e));
            c.bursts.pop_front();
        }
    }
}

void Fleet::Engine::flush(Conn& c) {
    if (c.closed || c.silent) return;
    // Limits one call to 64 writes of at most 1 MiB, so a client that reads as fast as we write
    // cannot keep the thread here.
    for (int round = 0; round < 64 && !c.closed; ++round) {
        if (c.outAt == c.out.size() && c.trickle.empty()) {
            // Everything is out: start again at the front, keeping the capacity.
            c.out.clear();
            c.outAt = 0;
            c.trickleAfter = 0;
        }
        refill(c);
        // With a trickle pending, writing stops where it was inserted, and later output waits for
        // its last byte, so packets do not mix. If the trickle came at 500 and a 24-byte reply
        // follows, out holds 524 bytes but the limit stays 500.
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
        // A short write means the kernel buffer is full; the loop asks for writability and comes
        // back.
        if (static_cast<size_t>(sent) < n) break;
    }
    if (c.outAt == c.out.size() && c.trickle.empty()) {
        c.out.clear();
        c.outAt = 0;
        c.trickleAfter = 0;
    } else if (c.outAt > kMaxWrite) {
        // Cutting the front moves the rest of the buffer, so it waits until more than 1 MiB has
        // been written. trickleAfter shifts along: 1,500,000 with 1,200,000 written becomes
        // 300,000.
        c.out.erase(0, c.outAt);
        c.trickleAfter = c.trickleAfter > c.outAt ? c.trickleAfter - c.outAt : 0;
        c.outAt = 0;
    }
    // The half-close comes after the last queued byte, so the client receives everything ahead of
    // the end of stream. Reading goes on afterwards.
    if (c.finPending && !c.finSent && c.out.empty() && c.trickle.empty() && c.bursts.empty()) {
        platform::shutdownSend(c.handle);
        c.finSent = true;
        c.finAt = steadyMicros();
    }
}

void Fleet::Engine::closeConn(Conn& c, const std::string& reason, bool abortive) {
    // A second call does nothing, so one connection gives one close event and its handle is
    // released once.
    if (c.closed) return;
    c.closed = true;
    // An abortive close makes the client see a reset instead of an orderly end of stream.
    if (abortive)
        platform::abortSocket(c.handle);
    else
        platform::closeSocket(c.handle);
    c.handle = kInvalidSocket;
    FleetEvent e = apEvent("close", c);
    e.text = reason;
    emit(std::move(e));
}

// ---- LBS ----

std::vector<std::string> Fleet::Engine::lbsAnswer(const LbsConfig& cfg, const std::string& traceId) {
    PCS_GetAPInfoRes res;
    res.ispType = cfg.ispType;
    // Without a configured list the answer names the fleet's own APs: one entry with the host and
    // their ports, or an empty list if there are none.
    if (cfg.apInfos.empty()) {
        CAPInfo own;
        // The bracketed form is accepted as a host setting, but the answer carries the bare
        // address.
        own.ip = m_config.host == "[::1]" ? "::1" : m_config.host;
        own.ports = m_apPorts;
        if (!own.ports.empty()) res.apInfos.push_back(own);
    } else {
        for (const ApHost& h : cfg.apInfos) {
            CAPInfo i;
            i.ip = h.ip;
            i.reserved = h.reserved;
            i.ports = h.ports;
            res.apInfos.push_back(i);
        }
    }
    for (const auto& g : cfg.groupedApInfos) {
        std::vector<CAPInfo>& list = res.groupedApInfos[g.first];
        for (const ApHost& h : g.second) {
            CAPInfo i;
            i.ip = h.ip;
            i.reserved = h.reserved;
            i.ports = h.ports;
            list.push_back(i);
        }
    }
    res.resCode = cfg.resCode;
    res.traceId = traceId;
    res.serverExtent["server"] = "fleet";
    res.localIpV6 = cfg.localIpV6;
    std::string bytes = packetOf(PCS_GetAPInfoRes::kUri, res, cfg.frameResCode);
    switch (cfg.malformed) {
    case LbsMalformed::None: break;
    case LbsMalformed::ShortBody: {
        // End right after resCode: the varstr that must follow it has no count.
        TransCommonV3::PackBlockBuffer buf;
        TransCommonV3::Pack list(buf);
        list.push_container(res.apInfos);
        // The size of the packed AP list is measured so that the cut falls in the same field
        // however many APs are listed. The header is written anew with the shortened length: the
        // frame stays whole and just its body runs short.
        const size_t body = 4 + 4 + 2 + list.size() + 4 + 4;
        bytes = header(static_cast<uint32_t>(10 + body), PCS_GetAPInfoRes::kUri, cfg.frameResCode) + bytes.substr(10, body);
        break;
    }
    case LbsMalformed::RandomBytes: {
        // The seed depends on nothing but the length of the traceId, so the same request gets the
        // same noise; a one-letter id gives seed 8.
        const std::string body = noise(48, static_cast<uint32_t>(traceId.size() + 7));
        bytes = header(static_cast<uint32_t>(10 + body.size()), PCS_GetAPInfoRes::kUri, cfg.frameResCode) + body;
        break;
    }
    // Ten bytes whose length field claims 6, less than the header itself.
    case LbsMalformed::ShortFrame: bytes = header(6, PCS_GetAPInfoRes::kUri, cfg.frameResCode); break;
    case LbsMalformed::ZeroFrame: bytes = header(0, PCS_GetAPInfoRes::kUri, cfg.frameResCode); break;
    case LbsMalformed::HugeFrame:
        // 42 bytes are sent in total, far short of the announced length, so the receiver is left
        // waiting for the rest.
        bytes = header(0x7FFFFFF0u, PCS_GetAPInfoRes::kUri, cfg.frameResCode) + noise(32, 5);
        break;
    }
    // A setting of 0 copies still sends one answer; not answering at all is the job of silent.
    return std::vector<std::string>(std::max<uint32_t>(cfg.copies, 1), bytes);
}

// c is null for UDP and from is null for TCP; the code below tells the transports apart by c
// alone.
void Fleet::Engine::onLbsRequest(size_t server, const char* transport, const std::string& packet, Conn* c,
                                 const platform::SockAddr* from) {
    const LbsConfig& cfg = m_lbsCfg[server];
    FleetEvent e;
    e.event = "request";
    e.role = "lbs";
    e.server = static_cast<int>(server);
    e.conn = c ? c->id : 0;
    e.transport = transport;
    e.length = packet.size();
    // Over UDP this demands that a datagram is exactly one packet. Over TCP readConn() has cut the
    // packet by the same length field, so it passes.
    if (packet.size() < 10 || readU32(packet.data()) != packet.size()) {
        e.event = "malformed";
        e.text = "not one whole packet";
        emit(std::move(e));
        return;
    }
    e.uri = readU32(packet.data() + 4);
    if (e.uri != PCS_GetAPInfo::kUri) {
        e.event = "unknown";
        emit(std::move(e));
        return;
    }
    PCS_GetAPInfo req;
    TransCommonV3::Unpack up(packet.data() + 10, packet.size() - 10);
    req.unmarshal(up);
    e.code = up.error();
    e.uid = req.uid;
    e.text = req.traceId;
    // Emitted before the decision to answer, so a test can wait for the request even when the LBS
    // is silent. An unreadable request is also reported, with the reader's error in code, and gets
    // no answer.
    emit(std::move(e));
    if (up.error() != 0) return;
    const bool udp = c == nullptr;
    if (cfg.silent || (udp ? !cfg.answerUdp : !cfg.answerTcp)) return;

    // Built now, so a delayed answer reflects the configuration at the time of the request even if
    // setLbs() changes it meanwhile.
    const std::vector<std::string> answer = lbsAnswer(cfg, req.traceId);
    const uint64_t connId = c ? c->id : 0;
    const platform::SockAddr to = from ? *from : platform::SockAddr();
    const std::string trace = req.traceId;
    // Captures values and ids rather than pointers, since it may run much later. By then the
    // connection may be gone, in which case the answer is dropped without an answer event.
    auto send = [this, server, connId, to, answer, trace, udp] {
        SocketHandle udpHandle = kInvalidSocket;
        Conn* target = nullptr;
        if (udp) {
            for (const Listener& l : m_listeners)
                if (l.kind == Kind::LbsUdp && l.server == server) udpHandle = l.handle;
            if (udpHandle == kInvalidSocket) return;
        } else {
            for (auto& cp : m_conns)
                if (cp->id == connId && !cp->closed) target = cp.get();
            if (!target) return;
        }
        uint64_t total = 0;
        // Each copy is a datagram of its own on UDP, while on TCP they line up on the stream.
        for (const std::string& a : answer) {
            total += a.size();
            if (udp)
                platform::sendDatagram(udpHandle, a.data(), a.size(), to);
            else
                queue(*target, a);
        }
        if (target) flush(*target);
        FleetEvent ev;
        ev.event = "answer";
        ev.role = "lbs";
        ev.server = static_cast<int>(server);
        ev.conn = connId;
        ev.transport = udp ? "udp" : "tcp";
        ev.uri = PCS_GetAPInfoRes::kUri;
        // The sum over all copies; code holds the number of copies.
        ev.length = total;
        ev.code = static_cast<int64_t>(answer.size());
        ev.text = trace;
        emit(std::move(ev));
    };
    if (cfg.delayMs == 0)
        send();
    else
        m_delayed.push_back({steadyMicros() + uint64_t(cfg.delayMs) * 1000, send});
}

// ---- AP ----

void Fleet::Engine::onApPacket(Conn& c, const std::string& packet) {
    const ApConfig& cfg = m_apCfg[c.server];
    // readConn() passes on packets of at least ten bytes, so reading the uri and skipping the
    // header stay within the string.
    const uint32_t uri = readU32(packet.data() + 4);
    if (cfg.packetEvents) {
        FleetEvent e = apEvent("packet", c);
        e.uri = uri;
        e.length = packet.size();
        e.bytes = packet;
        emit(std::move(e));
    }
    const TransCommonV3::Unpack up(packet.data() + 10, packet.size() - 10);
    // Reports and leaves the connection open, unlike a bad frame length: the packet's bounds are
    // known, so the stream can go on with the next one.
    auto malformed = [&](const std::string& why) {
        FleetEvent e = apEvent("malformed", c);
        e.uri = uri;
        e.length = packet.size();
        e.text = why;
        emit(std::move(e));
    };
    // unmarshal() may throw instead of setting the reader's error. Both outcomes end as a
    // malformed event; an escaping exception would end the fleet thread and with it the process.
    try {
        switch (uri) {
        case TransCommonV3::PCS_APLogin::kUri: {
            TransCommonV3::PCS_APLogin m;
            m.unmarshal(up);
            if (up.error()) return malformed("login");
            const std::vector<uint32_t>& script = cfg.loginScript;
            // The last entry repeats: with {500, 200} the first login on a connection gets 500,
            // the second and later ones 200. An empty script accepts every login.
            const uint32_t rescode = script.empty() ? 200 : script[std::min<size_t>(c.logins, script.size() - 1)];
            ++c.logins;
            TransCommonV3::PCS_APLoginRes r;
            r.rescode = rescode;
            r.traceId = m.traceId;
            // The response field has room for four bytes, so for an IPv6 client it keeps its
            // default.
            if (c.peer.family == platform::Family::V4) std::memcpy(&r.m_uClientIp, c.peer.addr, 4);
            r.m_uClientPort = c.peer.port;
            r.m_compressMode = cfg.compressMode;
            if (!cfg.fernoId.empty()) r.extProps["KEY_FN_UID"] = cfg.fernoId;
            queue(c, packetOf(TransCommonV3::PCS_APLoginRes::kUri, r));
            // Only an accepted login starts the push session and its rate. The rate clock begins
            // now, so the time before the login earns no pushes.
            if (rescode == 200) {
                c.loggedIn = true;
                c.pushes.startSession(m.uid);
                c.rateLast = steadyMicros();
                c.rateCredit = 0;
            }
            FleetEvent e = apEvent("login", c);
            e.uri = uri;
            e.code = rescode;
            e.uid = m.uid;
            e.text = m.traceId;
            emit(std::move(e));
            break;
        }
        case TransCommonV3::PCS_APPing::kUri: {
            TransCommonV3::PCS_APPing m;
            m.unmarshal(up);
            if (up.error()) return malformed("ping");
            FleetEvent e = apEvent("ping", c);
            e.uri = uri;
            if (cfg.answerPings) {
                TransCommonV3::PCS_APPong p;
                p.serverTs = cfg.serverTs ? cfg.serverTs : static_cast<uint32_t>(nimbra::now() / 1000);
                p.context = m.context;
                queue(c, packetOf(TransCommonV3::PCS_APPong::kUri, p));
                // Tells an answered ping from an ignored one; without an answer code stays 0 and
                // is missing from the JSON.
                e.code = 1;
            }
            e.text = "rtt " + std::to_string(m.rtt);
            emit(std::move(e));
            break;
        }
        case TransCommonV3::PCS_APLogout::kUri: {
            TransCommonV3::PCS_APLogout m;
            m.unmarshal(up);
            if (up.error()) return malformed("logout");
            // Ends the rate pushes. Pushes sent by command still go out, as they do not look at
            // this flag.
            c.loggedIn = false;
            if (cfg.answerLogouts) {
                TransCommonV3::PCS_APLogoutRes r;
                r.m_uAppID = m.appId;
                queue(c, packetOf(TransCommonV3::PCS_APLogoutRes::kUri, r));
            }
            FleetEvent e = apEvent("logout", c);
            e.uri = uri;
            e.code = m.appId;
            emit(std::move(e));
            break;
        }
        case svc::PAPRouterAck::kUri: {
            svc::PAPRouterAck m;
            m.unmarshal(up);
            if (up.error()) return malformed("ack");
            FleetEvent e = apEvent("ack", c);
            e.uri = uri;
            e.text = m.context;
            emit(std::move(e));
            break;
        }
        case svc::PSubServiceTypes::kUri:
        case svc::PUnsubServiceTypes::kUri: {
            // Both directions are read with the same class, and the uri decides the event's name.
            svc::PSubServiceTypes m;
            m.unmarshal(up);
            if (up.error()) return malformed("subscription");
            FleetEvent e = apEvent(uri == svc::PSubServiceTypes::kUri ? "subscribe" : "unsubscribe", c);
            e.uri = uri;
            e.uid = m.uid;
            for (uint32_t a : m.appIds) e.text += (e.text.empty() ? "" : ",") + std::to_string(a);
            emit(std::move(e));
            break;
        }
        case svc::PJoinUserGroup::kUri:
        case svc::PLeaveUserGroup::kUri: {
            // Leaving is read with the join class too; again the uri alone tells them apart.
            svc::PJoinUserGroup m;
            m.unmarshal(up);
            if (up.error()) return malformed("user group");
            FleetEvent e = apEvent(uri == svc::PJoinUserGroup::kUri ? "join" : "leave", c);
            e.uri = uri;
            e.uid = m.uid;
            e.text = groupText(m.groups);
            emit(std::move(e));
            break;
        }
        case svc::PSubServiceTypesV1::kUri:
        case svc::PUnsubServiceTypesV1::kUri: {
            svc::PSubServiceTypesV1 m;
            m.unmarshal(up);
            if (up.error()) return malformed("group subscription");
            FleetEvent e = apEvent(uri == svc::PSubServiceTypesV1::kUri ? "subscribev1" : "unsubscribev1", c);
            e.uri = uri;
            e.uid = m.uid;
            // Groups are separated by semicolons and their apps by bars, as in "1:5=10|11;2:7=12".
            for (const auto& g : m.groupApps) {
                if (!e.text.empty()) e.text += ";";
                e.text += std::to_string(g.first.userGroupType) + ":" + std::to_string(g.first.userGroupId) + "=";
                std::string apps;
                for (uint32_t a : g.second) apps += (apps.empty() ? "" : "|") + std::to_string(a);
                e.text += apps;
            }
            emit(std::move(e));
            break;
        }
        default: {
            FleetEvent e = apEvent("unknown", c);
            e.uri = uri;
            e.length = packet.size();
            emit(std::move(e));
            // The packet goes back byte for byte, header included.
            if (cfg.echoUnknown) queue(c, packet);
            break;
        }
        }
    } catch (const char* what) {
        malformed(what);
    } catch (...) {
        malformed("unreadable");
    }
    // One flush for whatever the packet caused to be queued.
    flush(c);
}

void Fleet::Engine::startPushes(Conn& c, const Push& p, uint32_t count) {
    if (count == 0) return;
    Burst b;
    b.push = p;
    b.left = count;
    b.total = count;
    // A single push is built right away and has no burst event. It goes straight into the output,
    // so it overtakes the unbuilt rest of a burst that is still running.
    if (count == 1) {
        uint32_t crc = 0;
        // Read before build(), which may move the counter on, so the event names the number the
        // packet carries.
        const uint64_t seq = p.seq ? p.seq : c.pushes.nextSeq();
        const std::string packet = c.pushes.build(p, &crc);
        queue(c, packet);
        if (m_apCfg[c.server].pushEvents) {
            FleetEvent e = apEvent("push", c);
            e.uri = uriOf(p.kind, p);
            e.length = packet.size();
            e.hash = crc;
            e.seq = seq;
            e.uid = p.uid ? p.uid : c.pushes.uid();
            e.text = kindName(p.kind);
            emit(std::move(e));
        }
    } else {
        c.bursts.push_back(b);
    }
    flush(c);
}

void Fleet::Engine::ratePushes(Conn& c, uint64_t now) {
    const ApConfig& cfg = m_apCfg[c.server];
    if (!c.loggedIn || cfg.pushRate == 0) return;
    // Protects against the clock reading lower than last time: the unsigned difference would
    // otherwise be enormous.
    if (c.rateLast == 0 || now < c.rateLast) c.rateLast = now;
    // At 50 pushes a second, 30 ms earn a credit of 1.5: one push goes out and 0.5 is kept for the
    // next pass.
    c.rateCredit += double(cfg.pushRate) * double(now - c.rateLast) / 1e6;
    c.rateLast = now;
    // A stalled loop or a moved test clock catches up by at most a tenth of a second.
    c.rateCredit = std::min(c.rateCredit, double(cfg.pushRate) / 10 + 1);
    // With a client that does not read, pushes pause at the backlog limit. The credit stays but is
    // capped, so reading again does not release a flood.
    if (c.rateCredit < 1 || c.out.size() - c.outAt > kRateBacklog) return;
    const uint32_t n = static_cast<uint32_t>(c.rateCredit);
    c.rateCredit -= n;
    uint32_t crc = 0;
    uint64_t bytes = 0;
    const uint64_t firstSeq = cfg.ratePush.seq ? cfg.ratePush.seq : c.pushes.nextSeq();
    c.pushes.appendMany(cfg.ratePush, n, &c.out, &crc, &bytes);
    if (cfg.pushEvents) {
        for (uint32_t i = 0; i < n; ++i) {
            FleetEvent e = apEvent("push", c);
            e.uri = uriOf(cfg.ratePush.kind, cfg.ratePush);
            e.length = bytes / n;
            e.hash = crc;
            e.seq = cfg.ratePush.seq ? firstSeq : firstSeq + i;
            e.uid = cfg.ratePush.uid ? cfg.ratePush.uid : c.pushes.uid();
            e.text = kindName(cfg.ratePush.kind);
            emit(std::move(e));
        }
    }
}

void Fleet::Engine::doMisbehave(Conn& c, Misbehaviour what, const Push& p) {
    FleetEvent e = apEvent("misbehave", c);
    e.text = misbehaviourName(what);
    emit(std::move(e));
    // A push uri the client knows, so that the length is the one thing wrong with the headers
    // below.
    const uint32_t byUid = svc::PDLServiceMsgByUid2::kUri;
    switch (what) {
    case Misbehaviour::Length0: queue(c, header(0, byUid)); break;
    case Misbehaviour::Length5: queue(c, header(5, byUid)); break;
    case Misbehaviour::Length9: queue(c, header(9, byUid)); break;
    case Misbehaviour::HugeLength: queue(c, header(kHugeLength, byUid) + patternBody(100)); break;
    // Seeded with the connection id, so connections get different garbage that is the same in the
    // next run.
    case Misbehaviour::Garbage: queue(c, noise(64, static_cast<uint32_t>(c.id))); break;
    case Misbehaviour::OneByteWrites: {
        uint32_t crc = 0;
        const uint64_t seq = p.seq ? p.seq : c.pushes.nextSeq();
        std::string packet = c.pushes.build(p, &crc);
        if (!c.trickle.empty()) {
            // One trickle at a time: a second one follows the first whole.
            queue(c, packet);
            break;
        }
        c.trickle = std::move(packet);
        c.trickleAt = 0;
        // What is queued already goes out first, as normal writes; the trickle starts where that
        // output ends. A due time of 0 lets the first byte go as soon as timers() gets there.
        c.trickleAfter = c.out.size();
        c.trickleDue = 0;
        // Emitted even when pushEvents is off, unlike the events of ordinary pushes.
        FleetEvent pe = apEvent("push", c);
        pe.uri = uriOf(p.kind, p);
        pe.length = c.trickle.size();
        pe.hash = crc;
        pe.seq = seq;
        pe.text = kindName(p.kind);
        emit(std::move(pe));
        break;
    }
    case Misbehaviour::Reset: closeConn(c, "reset", true); return;
    // The flush() below half-closes at once if nothing is waiting; otherwise the end of stream
    // follows the last byte.
    case Misbehaviour::Close: c.finPending = true; break;
    // Output already queued stays unsent, as flush() skips silent connections.
    case Misbehaviour::Silence: c.silent = true; return;
    // The setting was changed in misbehave(), so nothing is left to do for the single connection.
    case Misbehaviour::StopPings: return;
    }
    flush(c);
}

// ---- Fleet ----

Fleet::Fleet(FleetConfig config) : m_engine(new Engine(std::move(config))) {}
Fleet::~Fleet() { m_engine->stop(); }
bool Fleet::start() { return m_engine->start(); }
void Fleet::stop() { m_engine->stop(); }
bool Fleet::running() const { return m_engine->running(); }
const std::string& Fleet::host() const { return m_engine->host(); }
std::vector<uint16_t> Fleet::lbsPorts() const { return m_engine->lbsPorts(); }
std::vector<uint16_t> Fleet::apPorts() const { return m_engine->apPorts(); }
uint16_t Fleet::collectorPort() const { return m_engine->collectorPort(); }
test::HttpCollector* Fleet::collector() { return m_engine->collector(); }
void Fleet::setLbs(size_t index, const LbsConfig& config) { m_engine->setLbs(index, config); }
void Fleet::setAp(size_t index, const ApConfig& config) { m_engine->setAp(index, config); }
LbsConfig Fleet::lbsConfig(size_t index) const { return m_engine->lbsConfig(index); }
ApConfig Fleet::apConfig(size_t index) const { return m_engine->apConfig(index); }
void Fleet::push(size_t ap, const Push& push, uint64_t conn, uint32_t count) { m_engine->push(ap, push, conn, count); }
void Fleet::forceOut(size_t ap, uint64_t conn, uint32_t code, const std::string& desc) {
    m_engine->forceOut(ap, conn, code, desc);
}
void Fleet::misbehave(size_t ap, Misbehaviour what, uint64_t conn, const Push& push) {
    m_engine->misbehave(ap, what, conn, push);
}
void Fleet::sendKeyExchange(size_t ap, uint64_t conn) { m_engine->sendKeyExchange(ap, conn); }
void Fleet::sendRaw(size_t ap, const std::string& bytes, uint64_t conn) { m_engine->sendRaw(ap, bytes, conn); }
void Fleet::stopAp(size_t index) { m_engine->stopAp(index); }
bool Fleet::restartAp(size_t index) { return m_engine->restartAp(index); }
std::vector<FleetEvent> Fleet::events() const { return m_engine->events(); }
size_t Fleet::count(const std::string& event) const { return m_engine->count(event); }
std::optional<FleetEvent> Fleet::waitEvent(const std::function<bool(const FleetEvent&)>& match,
                                           std::chrono::milliseconds limit) {
    return m_engine->waitEvent(match, limit);
}
std::optional<FleetEvent> Fleet::waitEvent(const std::string& event, std::chrono::milliseconds limit) {
    // Capturing by reference is fine here, because the predicate is not kept beyond the call.
    return m_engine->waitEvent([&](const FleetEvent& e) { return e.event == event; }, limit);
}

}  // namespace fleet
}  // namespace nimbra
