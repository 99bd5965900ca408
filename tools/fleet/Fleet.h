#pragma once
// The fleet simulator: the server side of the library on loopback. LBS servers answer
// PCS_GetAPInfo over UDP and TCP, AP servers run the session (key exchange, login, ping, logout)
// and push every kind of downstream packet, and an HTTP collector takes the statistics reports.
// Each role can be told to misbehave. Tests start a Fleet in-process on port 0; the nimbra-fleet
// program wraps the same engine with command-line flags and prints the events as JSON lines.
//
// A Fleet owns one thread (started by start(), joined by stop() or the destructor) that owns
// every LBS and AP socket and every connection's state; the collector serves on a thread of its
// own, which the fleet starts and stops with it. All public operations are safe from any thread;
// commands are queued to the fleet thread and take effect in the order they were made.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra {
namespace test {
class HttpCollector;
}

namespace fleet {

// One AP host of an LBS answer (a CAPInfo record).
struct ApHost {
    std::string ip;
    uint32_t reserved = 0;
    std::vector<uint16_t> ports;
};

enum class LbsMalformed : uint8_t {
    None,
    ShortBody,    // a well-framed answer whose body ends right after resCode (field 6)
    RandomBytes,  // a well-framed answer header followed by pseudo-random body bytes
    ShortFrame,   // a frame whose length field says 6, below the 10-byte header
    ZeroFrame,    // a 10-byte header whose length field says 0
    HugeFrame,    // a header that announces 0x7FFFFFF0 bytes, then a few bytes of it
};

struct LbsConfig {
    uint16_t port = 0;      // 0: any free port; UDP and TCP share the number
    bool udp = true;        // listen on UDP
    bool tcp = true;        // listen on TCP
    bool answerUdp = true;  // answer the requests that come over UDP
    bool answerTcp = true;  // answer the requests that come over TCP
    bool silent = false;    // read and record requests, answer none
    // The AP list of the answer; empty: one host (the fleet's) with the ports of all its APs.
    std::vector<ApHost> apInfos;
    std::map<uint32_t, std::vector<ApHost>> groupedApInfos;  // written only when not empty
    uint16_t frameResCode = 200;
    uint32_t resCode = 200;  // the body's own result code
    uint16_t ispType = 1;
    std::string localIpV6;
    uint32_t delayMs = 0;  // wait this long before answering
    uint32_t copies = 1;   // identical packets per answer
    LbsMalformed malformed = LbsMalformed::None;
};

enum class KeyExchange : uint8_t {
    OnAccept,  // the key-exchange answer (uri 13060) goes out as soon as a connection is accepted
    Late,      // it goes out keyExchangeDelayMs after the accept
    Never,     // only on command (sendKeyExchange)
};

enum class PushKind : uint8_t {
    ByUid,      // PDLServiceMsgByUid2
    ByUidTL,    // PDLServiceMsgByUidTL
    ByRpc,      // PDLServiceMsgByRpc
    BySid,      // PDLServiceMsgBySid
    UserGroup,  // PDlUserGroupMsg
    Router,     // PAPRouter around the inner push, no ack requested
    RouterAck,  // PAPRouter around the inner push, asking for an ack with ackContext
    RouterRsp,  // PAPRouterRsp around the inner push
    Lz4,        // PBroLz4Msg: the inner push as one block of the connection's LZ4 stream
                // (an inner Lz4 is compressed twice, both blocks of that stream)
    Unknown,    // a packet of uri unknownUri with the body as it is
};

// One push. The CRC-32 of the body goes into the props (decimal text) unless noCrc.
struct Push {
    PushKind kind = PushKind::ByUid;
    PushKind inner = PushKind::ByUid;  // what Router, RouterAck, RouterRsp and Lz4 carry
    std::string body;                  // the push's body; when empty, `size` pattern bytes
    uint32_t size = 16;
    uint16_t svcType = 1;
    uint64_t uid = 0;  // 0: the uid the connection logged in with
    uint64_t seq = 0;  // 0: the connection's next sequence number
    uint32_t sid = 7;
    uint64_t groupType = 1;
    uint64_t groupId = 1;
    std::string traceId = "fleet-push";
    std::string ackContext = "fleet-ack";
    uint32_t unknownUri = 0x00ABCD58;
    bool wrongCrc = false;  // a CRC that does not match the body
    bool noCrc = false;     // no CRC entry at all
};

enum class Misbehaviour : uint8_t {
    Length0,        // a 10-byte header whose length field says 0
    Length5,        // ... says 5
    Length9,        // ... says 9
    HugeLength,     // a header that announces 0x7FFFFFF0 bytes, then a few bytes of it
    Garbage,        // 64 pseudo-random bytes
    OneByteWrites,  // the next push (the Push given) split into one-byte writes
    Reset,          // abrupt close: the peer sees RST
    Close,          // orderly close: the peer sees FIN once the queued bytes are out
    Silence,        // stop reading and writing; the connection stays open
    StopPings,      // stop answering pings (the AP's pongs stay off for every connection)
};

struct ApConfig {
    uint16_t port = 0;
    KeyExchange keyExchange = KeyExchange::OnAccept;
    uint32_t keyExchangeDelayMs = 1000;
    // Login answers in turn: the n-th login of a connection gets entry n; the last entry repeats.
    std::vector<uint32_t> loginScript{200};
    uint8_t compressMode = 0;  // m_compressMode of the login answer
    std::string fernoId;       // KEY_FN_UID of the login answer; absent when empty
    bool answerPings = true;
    uint32_t serverTs = 0;  // serverTs of the pongs; 0: the wall clock in seconds
    bool answerLogouts = true;
    bool closeAfterLogin = false;  // close (FIN) right after answering a login with 200
    bool echoUnknown = false;      // send packets of unknown uri back whole
    uint32_t pushRate = 0;         // pushes per second to each logged-in connection
    Push ratePush;                 // what the rate sends
    bool pushEvents = true;        // one "push" event per push sent; off for floods
    bool packetEvents = true;      // one "packet" event per packet received
};

// One thing that happened, as a JSON line shows it (json()). Fields that do not apply stay at
// their defaults and are left out of the line.
struct FleetEvent {
    uint64_t index = 0;     // 0 for the first event of the fleet
    std::string event;      // ready, accept, request, answer, keyexchange, login, ping, logout,
                            // push, burst, ack, subscribe, unsubscribe, join, leave, subscribev1,
                            // unsubscribev1, unknown, malformed, packet, forceout, misbehave,
                            // close, report, stop
    std::string role;       // "lbs", "ap", "collector"; empty for ready
    int server = -1;        // index of the server within its role
    uint64_t conn = 0;      // the fleet's id of the TCP connection; 0 for datagrams
    std::string transport;  // "udp" or "tcp" for LBS events
    uint32_t uri = 0;
    uint64_t length = 0;  // bytes of the packet (or of all packets of a burst)
    uint32_t hash = 0;    // CRC-32 of a push's body
    uint64_t seq = 0;     // a push's sequence number (the one its packet carries)
    int64_t code = 0;     // login rescode, force-out code, push count of a burst, the peer's
                          // port of an accept, 1 for an answered ping, packets of an LBS answer
    uint64_t uid = 0;
    std::string text;   // trace id, ack context, close reason, group list ...
    std::string bytes;  // the whole packet received (packet events); not in the JSON line
    // ready only: the ports in use; no collector (0) shows as null.
    std::vector<uint16_t> lbsPorts;
    std::vector<uint16_t> apPorts;
    uint16_t collectorPort = 0;
    std::string json() const;
};

struct FleetConfig {
    std::string host = "127.0.0.1";  // where every role listens; loopback only, unless:
    // The caller runs the fleet inside a network namespace of its own (the network test bed), so
    // host may be any numeric address of that namespace. start() refuses it anyway when the
    // calling thread is in the machine's initial namespace.
    bool ownNamespace = false;
    std::vector<LbsConfig> lbs;
    std::vector<ApConfig> ap;
    bool collector = false;
    bool keepEvents = true;  // keep events for events() and waitEvent()
    // Called for every event with no fleet lock held: on the fleet thread, except ready and stop,
    // which come on the threads that call start() and stop(). An exception from it is dropped.
    std::function<void(const FleetEvent&)> onEvent;
};

class Fleet {
public:
    explicit Fleet(FleetConfig config);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Binds every role and starts the fleet thread; the first event is "ready". False (and
    // nothing left open) when the host is not loopback (nor, with ownNamespace, an address of the
    // caller's own namespace) or a port cannot be bound. The sockets belong to the calling
    // thread's network namespace.
    bool start();
    // Closes every socket and joins the thread; the last event is "stop". Safe to call twice.
    void stop();
    bool running() const;

    const std::string& host() const;
    std::vector<uint16_t> lbsPorts() const;
    std::vector<uint16_t> apPorts() const;
    uint16_t collectorPort() const;  // 0 when there is none
    test::HttpCollector* collector();

    // Behaviour changes; they apply to what happens next (the port of a running server stays).
    void setLbs(size_t index, const LbsConfig& config);
    void setAp(size_t index, const ApConfig& config);
    LbsConfig lbsConfig(size_t index) const;
    ApConfig apConfig(size_t index) const;

    // Commands to AP connections. conn 0: every connection of that AP that has had its key
    // exchange (pushes and force-outs) or every open connection (misbehaviours).
    void push(size_t ap, const Push& push, uint64_t conn = 0, uint32_t count = 1);
    void forceOut(size_t ap, uint64_t conn = 0, uint32_t code = 1, const std::string& desc = "kicked by fleet");
    void misbehave(size_t ap, Misbehaviour what, uint64_t conn = 0, const Push& push = Push());
    void sendKeyExchange(size_t ap, uint64_t conn = 0);
    void sendRaw(size_t ap, const std::string& bytes, uint64_t conn = 0);
    // An AP killed and brought back. stopAp closes the AP's listener, so that connects to its
    // port are refused, and resets every connection of it (one "close" event each, text
    // "ap stopped"); restartAp listens on the same port again. Both have taken effect when they
    // return; restartAp is false when the AP is not stopped or its port cannot be had back.
    void stopAp(size_t index);
    bool restartAp(size_t index);

    // Events so far (when kept).
    std::vector<FleetEvent> events() const;
    size_t count(const std::string& event) const;
    // The first kept event that matches and that no earlier wait returned, waiting for it up to
    // `limit` (scaled for slow runs); each event is returned once.
    std::optional<FleetEvent> waitEvent(const std::function<bool(const FleetEvent&)>& match,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    std::optional<FleetEvent> waitEvent(const std::string& event,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    class Engine;

private:
    std::unique_ptr<Engine> m_engine;
};

// The CRC-32 (ISO-HDLC, zlib's values) of bytes, as the pushes carry it.
uint32_t crc32Of(const std::string& bytes);
// The pattern body of `size` bytes that a Push with an empty body carries.
std::string patternBody(uint32_t size);

}  // namespace fleet
}  // namespace nimbra
