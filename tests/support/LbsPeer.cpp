/*
 * Serves prepared discovery answers on loopback from a single thread. start() binds the sockets
 * and launches run(), which waits on them, counts requests and replies with the bytes in m_answer.
 * The test thread reaches the running loop through atomics and, for a new answer, through
 * m_nextAnswer under a mutex. stop() has to join the thread before the sockets are closed, because
 * run() uses the handles without a lock.
 */
#include "support/LbsPeer.h"

#include <chrono>
#include <mutex>

#include "nimbra/internal/proto/PCS_GetAPInfo.h"
#include "support/NetTestSupport.h"
#include "support/WireBytes.h"

namespace nimbra {
namespace test {

namespace {
// Guards m_nextAnswer; one mutex serves every LbsPeer in the process.
std::mutex g_answerMutex;
}

std::string apInfoAnswer(const std::vector<std::pair<std::string, std::vector<uint16_t>>>& aps,
                         const std::string& localIpV6) {
    PCS_GetAPInfoRes res;
    for (const auto& ap : aps) {
        CAPInfo info;
        info.ip = ap.first;
        info.ports = ap.second;
        res.apInfos.push_back(info);
    }
    res.resCode = 200;
    res.traceId = "peer";
    res.localIpV6 = localIpV6;
    return frame(PCS_GetAPInfoRes::kUri, marshalled(res));
}

// The first answer goes straight into m_answer, which is fine here because the thread does not
// exist yet.
LbsPeer::LbsPeer(Options options) : m_options(std::move(options)) {
    m_silent.store(m_options.silent);
    m_answer = m_options.answer;
}

LbsPeer::~LbsPeer() { stop(); }

// Only parks the text and raises the flag; run() copies it at the top of its next pass. A call
// made before start() is picked up on the first pass.
void LbsPeer::setAnswer(const std::string& answer) {
    std::lock_guard<std::mutex> lock(g_answerMutex);
    m_nextAnswer = answer;
    m_answerChanged.store(true);
}

uint16_t LbsPeer::start() {
    platform::networkStartup();
    uint16_t port = 0;
    // With both protocols on, the system picks a free TCP port and UDP must then get the same
    // number. If that UDP port is taken, port stays 0 and the next attempt closes both sockets and
    // tries another number.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        if (m_listener != platform::kInvalidSocket) platform::closeSocket(m_listener);
        if (m_udp != platform::kInvalidSocket) platform::closeSocket(m_udp);
        m_listener = m_udp = platform::kInvalidSocket;
        uint16_t want = 0;
        if (m_options.tcp) {
            m_listener = platform::openStream(platform::Family::V4);
            if (!platform::bindTo(m_listener, loopback(platform::Family::V4, 0)) || !platform::listenOn(m_listener, 16))
                continue;
            platform::SockAddr local;
            platform::localAddress(m_listener, &local);
            want = local.port;
        }
        if (m_options.udp) {
            m_udp = platform::openDatagram(platform::Family::V4);
            if (!platform::bindTo(m_udp, loopback(platform::Family::V4, want))) continue;
            platform::SockAddr local;
            platform::localAddress(m_udp, &local);
            want = local.port;
        }
        port = want;
    }
    if (port == 0) return 0;
    m_stop.store(false);
    m_thread = std::thread([this] { run(); });
    return port;
}

void LbsPeer::stop() {
    // Run() sees the flag within about one 20 ms wait. Resetting the handles below makes a second
    // call harmless, such as the destructor's after an explicit stop().
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener != platform::kInvalidSocket) platform::closeSocket(m_listener);
    if (m_udp != platform::kInvalidSocket) platform::closeSocket(m_udp);
    m_listener = m_udp = platform::kInvalidSocket;
}

void LbsPeer::run() {
    struct Conn {
        platform::SocketHandle h;
        std::string in;
    };
    std::vector<Conn> conns;
    // Larger than the biggest UDP payload, so a datagram is not cut short.
    std::vector<char> buf(70000);
    while (!m_stop.load()) {
        // The flag is cleared before the copy, so a setAnswer() that lands in between raises it
        // again and its text is not lost.
        if (m_answerChanged.exchange(false)) {
            std::lock_guard<std::mutex> lock(g_answerMutex);
            m_answer = m_nextAnswer;
        }
        std::vector<platform::WaitEntry> entries;
        auto add = [&](platform::SocketHandle h) {
            platform::WaitEntry e;
            e.handle = h;
            e.wantRead = true;
            entries.push_back(e);
        };
        // The order of adding is UDP, listener, connections; the index i below walks the entries
        // in that same order.
        if (m_udp != platform::kInvalidSocket) add(m_udp);
        if (m_listener != platform::kInvalidSocket) add(m_listener);
        for (const Conn& c : conns) add(c.h);
        // The limit is in microseconds, so an idle loop comes back after 20 ms to check m_stop and
        // m_answerChanged.
        if (platform::waitReady(entries.data(), entries.size(), 20000) <= 0) continue;
        size_t i = 0;
        const size_t polled = conns.size();  // an accept below adds one that was not polled
        // When the UDP socket is absent the test stops before i++, so i still points at the next
        // entry that was really added.
        if (m_udp != platform::kInvalidSocket && entries[i++].readable) {
            platform::SockAddr from;
            const long n = platform::recvDatagram(m_udp, buf.data(), buf.size(), &from);
            if (n > 0) {
                // Counted even when silent, so a test can see requests that got no reply. The
                // content is not parsed.
                ++m_datagrams;
                if (!m_silent.load() && !m_answer.empty())
                    platform::sendDatagram(m_udp, m_answer.data(), m_answer.size(), from);
            }
        }
        if (m_listener != platform::kInvalidSocket && entries[i++].readable) {
            const platform::SocketHandle h = platform::acceptFrom(m_listener, nullptr);
            if (h != platform::kInvalidSocket) {
                ++m_connects;
                conns.push_back(Conn{h, std::string()});
            }
        }
        for (size_t k = 0; k < polled; ++k) {
            if (!entries[i + k].readable && !entries[i + k].invalid) continue;
            const long n = platform::recvSome(conns[k].h, buf.data(), buf.size());
            if (n <= 0) {
                platform::closeSocket(conns[k].h);
                // Only marked here; erasing now would shift conns against entries[i + k]. The
                // rebuild below drops it.
                conns[k].h = platform::kInvalidSocket;
                continue;
            }
            conns[k].in.append(buf.data(), static_cast<size_t>(n));
            std::vector<Packet> packets;
            // A request may arrive in pieces, so the unfinished tail stays in the buffer. With 25
            // bytes that start with an 18-byte packet, 18 are erased and 7 wait for the next read.
            conns[k].in.erase(0, cutPackets(conns[k].in.data(), conns[k].in.size(), &packets));
            for (size_t p = 0; p < packets.size(); ++p) {
                ++m_tcpRequests;
                if (!m_silent.load() && !m_answer.empty()) platform::sendSome(conns[k].h, m_answer.data(), m_answer.size());
            }
        }
        std::vector<Conn> alive;
        for (Conn& c : conns)
            if (c.h != platform::kInvalidSocket) alive.push_back(std::move(c));
        conns.swap(alive);
    }
    for (Conn& c : conns) platform::closeSocket(c.h);
}

}  // namespace test
}  // namespace nimbra
