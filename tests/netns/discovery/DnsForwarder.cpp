/*
 * Forwards DNS queries from a set of listening sockets to one upstream server and carries the
 * answers back, counting queries by type and optionally delaying or dropping them. One thread does
 * all the socket traffic: a query waits in a pending list until it is due, is sent upstream, and
 * its ID is remembered so that the answer finds its asker. The pending list and the ID map are
 * used by that thread's methods without a lock; the counts are read from outside and take the
 * mutex.
 */
#include "DnsForwarder.h"

#include <chrono>

namespace nimbra {
namespace test {
namespace netns {

namespace {

uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint16_t be16(const char* p) {
    return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// The query type of the first question; 0 when the message is too short or malformed.
uint16_t queryType(const std::vector<char>& m) {
    // For the name "a.bc" the length bytes sit at 12 and 14 and the closing zero at 17, so the
    // type is read from 18 and 19: 1 for A, 28 for AAAA.
    size_t i = 12;  // past the header
    while (i < m.size()) {
        const uint8_t len = static_cast<uint8_t>(m[i]);
        if (len == 0) break;
        if ((len & 0xC0) != 0) return 0;  // no compression in a question we send
        i += 1 + len;
    }
    if (i + 3 > m.size()) return 0;
    return be16(&m[i + 1]);
}

}  // namespace

DnsForwarder::~DnsForwarder() { stop(); }

// Call stop() before starting again: assigning over a running std::thread terminates the process.
// A failure closes whatever was already opened.
bool DnsForwarder::start(const std::vector<platform::SockAddr>& listen, const platform::SockAddr& upstream) {
    m_upstream = upstream;
    for (const platform::SockAddr& a : listen) {
        const platform::SocketHandle s = platform::openDatagram(a.family);
        if (s == platform::kInvalidSocket || !platform::bindTo(s, a)) {
            if (s != platform::kInvalidSocket) platform::closeSocket(s);
            stop();
            return false;
        }
        m_listeners.push_back(s);
    }
    m_upstreamSocket = platform::openDatagram(upstream.family);
    if (m_upstreamSocket == platform::kInvalidSocket) {
        stop();
        return false;
    }
    m_stop.store(false);
    m_thread = std::thread([this] { _run(); });
    return true;
}

void DnsForwarder::stop() {
    m_stop.store(true);
    // The thread uses the sockets, so it must have ended before they are closed. Calling this
    // twice, or without a start, does no harm.
    if (m_thread.joinable()) m_thread.join();
    for (platform::SocketHandle s : m_listeners) platform::closeSocket(s);
    m_listeners.clear();
    if (m_upstreamSocket != platform::kInvalidSocket) platform::closeSocket(m_upstreamSocket);
    m_upstreamSocket = platform::kInvalidSocket;
}

std::map<uint16_t, int> DnsForwarder::queriesByType() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_byType;
}

void DnsForwarder::_run() {
    // Bounded by stop(): every pass waits at most 20 ms.
    while (!m_stop.load()) {
        std::vector<platform::WaitEntry> entries;
        for (platform::SocketHandle s : m_listeners) {
            platform::WaitEntry e;
            e.handle = s;
            e.wantRead = true;
            entries.push_back(e);
        }
        platform::WaitEntry up;
        up.handle = m_upstreamSocket;
        up.wantRead = true;
        entries.push_back(up);
        if (platform::waitReady(entries.data(), entries.size(), 20000) > 0) {
            // Entries follow the order of m_listeners, with the upstream socket last, so i is also
            // the listener's index.
            for (size_t i = 0; i + 1 < entries.size(); ++i)
                if (entries[i].readable) _takeQuery(i);
            if (entries.back().readable) _takeAnswer();
        }
        _sendDue(nowMs());
    }
}

void DnsForwarder::_takeQuery(size_t listener) {
    std::vector<char> buf(4096);
    platform::SockAddr from;
    const long n = platform::recvDatagram(m_listeners[listener], buf.data(), buf.size(), &from);
    if (n < 12) return;
    buf.resize(static_cast<size_t>(n));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the drop check, so dropped queries show up in the figures too.
        ++m_byType[queryType(buf)];
    }
    if (m_drop.load()) return;
    // The delay is fixed on arrival; changing it later affects only new queries.
    m_pending.push_back(Pending{nowMs() + m_delayMs.load(), listener, from, std::move(buf)});
}

void DnsForwarder::_sendDue(uint64_t now) {
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->dueMs > now) {
            ++it;
            continue;
        }
        // Keyed by the DNS message ID in the first two bytes. A repeated ID replaces the earlier
        // asker.
        m_askedBy[be16(it->query.data())] = {it->listener, it->from};
        platform::sendDatagram(m_upstreamSocket, it->query.data(), it->query.size(), m_upstream);
        it = m_pending.erase(it);
    }
}

void DnsForwarder::_takeAnswer() {
    std::vector<char> buf(4096);
    platform::SockAddr from;
    const long n = platform::recvDatagram(m_upstreamSocket, buf.data(), buf.size(), &from);
    if (n < 12) return;
    auto it = m_askedBy.find(be16(buf.data()));
    if (it == m_askedBy.end()) return;
    // Sent from the socket that took the query, so the asker sees the reply come from the address
    // it asked.
    platform::sendDatagram(m_listeners[it->second.first], buf.data(), static_cast<size_t>(n), it->second.second);
    m_askedBy.erase(it);
    m_answers.fetch_add(1);
}

}  // namespace netns
}  // namespace test
}  // namespace nimbra
