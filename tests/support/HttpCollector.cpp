#include "support/HttpCollector.h"

#include <algorithm>
#include <cctype>

#include "support/NetTestSupport.h"
#include "support/TestClock.h"

namespace nimbra {
namespace test {

namespace {

// Checked only while the end of the head has not been found, so a client that never sends the
// blank line is cut off once more than 65536 bytes are buffered.
constexpr size_t kMaxHead = 64 * 1024;

// A 1x1 transparent GIF, what such collectors answer with.
const char kPixel[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Accepts visible ASCII except the listed separators. A space is refused too, so "Host : x" counts
// as a malformed header.
bool isTokenChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && std::string("()<>@,;:\\\"/[]?={}").find(c) == std::string::npos;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Splits without percent-decoding and keeps empty pieces: "a=1&&b" gives (a, 1), two empty
// strings, then (b, empty). Only the first '=' divides, so "a=b=c" gives a and "b=c".
std::vector<std::pair<std::string, std::string>> splitQuery(const std::string& q) {
    std::vector<std::pair<std::string, std::string>> out;
    if (q.empty()) return out;
    size_t pos = 0;
    for (;;) {
        const size_t amp = q.find('&', pos);
        const std::string pair = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        const size_t eq = pair.find('=');
        out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? std::string() : pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

bool sendAllBlocking(platform::SocketHandle h, const std::string& bytes) {
    size_t pos = 0;
    // A retry after a transient error uses up a round as well, so a socket that takes nothing ends
    // the loop after 1000 tries instead of holding the serving thread for ever.
    for (int rounds = 0; pos < bytes.size() && rounds < 1000; ++rounds) {
        const long n = platform::sendSome(h, bytes.data() + pos, bytes.size() - pos);
        if (n < 0 && platform::isTransientError(platform::lastSocketError())) continue;
        if (n <= 0) return false;
        pos += static_cast<size_t>(n);
    }
    return pos == bytes.size();
}

}  // namespace

std::string HttpCollector::Request::header(const std::string& name) const {
    for (const auto& h : headers)
        if (iequals(h.first, name)) return h.second;
    return std::string();
}

size_t HttpCollector::Request::headerCount(const std::string& name) const {
    return static_cast<size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

std::vector<std::string> HttpCollector::Request::keys() const {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p.first);
    return out;
}

std::string HttpCollector::Request::param(const std::string& key) const {
    for (const auto& p : params)
        if (p.first == key) return p.second;
    return std::string();
}

bool HttpCollector::Request::hasParam(const std::string& key) const {
    for (const auto& p : params)
        if (p.first == key) return true;
    return false;
}

HttpCollector::~HttpCollector() { stop(); }

uint16_t HttpCollector::start(platform::Family family) {
    m_listener = platform::openStream(family);
    if (m_listener == platform::kInvalidSocket) return 0;
    platform::SockAddr a;
    // Port 0 lets the system pick a free port, and localAddress() reads back which one it was.
    if (!platform::bindTo(m_listener, loopback(family, 0)) || !platform::listenOn(m_listener, 16) ||
        !platform::localAddress(m_listener, &a)) {
        platform::closeSocket(m_listener);
        m_listener = platform::kInvalidSocket;
        return 0;
    }
    // Cleared before the thread starts, or a collector started again after stop() would leave
    // serve() at once.
    m_stop.store(false);
    m_thread = std::thread([this] { serve(); });
    return a.port;
}

void HttpCollector::stop() {
    m_stop.store(true);
    // The join comes before any close, because the thread uses these sockets and the list without
    // a lock. A second call, such as the destructor's, finds nothing left to join or close.
    if (m_thread.joinable()) m_thread.join();
    for (Connection& c : m_connections) platform::closeSocket(c.handle);
    m_connections.clear();
    m_open.store(0);
    if (m_listener != platform::kInvalidSocket) platform::closeSocket(m_listener);
    m_listener = platform::kInvalidSocket;
}

std::vector<HttpCollector::Request> HttpCollector::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t HttpCollector::requestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

int HttpCollector::open() const { return m_open.load(); }

std::vector<std::string> HttpCollector::faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

bool HttpCollector::waitRequests(size_t n, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return requestCount() >= n; }, limit);
}

bool HttpCollector::waitEndedByClient(int n, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return endedByClient() >= n; }, limit);
}

// Takes m_mutex itself, so it must not be called with that lock held.
void HttpCollector::fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(what);
}

void HttpCollector::serve() {
    std::vector<platform::WaitEntry> entries;
    while (!m_stop.load()) {
        entries.clear();
        platform::WaitEntry l;
        l.handle = m_listener;
        l.wantRead = true;
        // The listener takes slot 0, so connection i is found at entries[i + 1].
        entries.push_back(l);
        for (const Connection& c : m_connections) {
            platform::WaitEntry e;
            e.handle = c.handle;
            e.wantRead = true;
            entries.push_back(e);
        }
        // Short waits keep stop() prompt.
        const int r = platform::waitReady(entries.data(), entries.size(), 10000);
        // Timeouts and failed waits both go back to the check of m_stop.
        if (r <= 0) continue;
        // Connections first: accepting appends to the list the entries were built from.
        for (size_t i = m_connections.size(); i-- > 0;) {
            // Going from the last connection down keeps indexes and entries paired: an erase
            // shifts only later elements, which have already been handled.
            if (!entries[i + 1].readable) continue;
            if (!readFrom(m_connections[i])) {
                platform::closeSocket(m_connections[i].handle);
                m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(i));
                m_open.fetch_sub(1);
            }
        }
        if (entries[0].readable) acceptOne();
    }
}

void HttpCollector::acceptOne() {
    const platform::SocketHandle h = platform::acceptFrom(m_listener, nullptr);
    if (h == platform::kInvalidSocket) return;
    // fetch_add() returns the old value, so the first connection gets number 1. stop() does not
    // reset the counter, so numbers keep rising across a restart.
    m_connections.push_back({h, m_accepted.fetch_add(1) + 1, std::string()});
    m_open.fetch_add(1);
}

bool HttpCollector::readFrom(Connection& c) {
    char buf[16384];
    const long n = platform::recvSome(c.handle, buf, sizeof buf);
    if (n < 0 && platform::isTransientError(platform::lastSocketError())) return true;
    // Zero is an orderly end and a negative value a lasting error; both count as ended by the
    // client. Connections closed because parse() returned false are not counted.
    if (n <= 0) {
        if (!c.buffer.empty()) fault("connection ended inside a request");
        m_endedByClient.fetch_add(1);
        return false;
    }
    c.buffer.append(buf, static_cast<size_t>(n));
    return parse(c);
}

bool HttpCollector::parse(Connection& c) {
    for (;;) {
        const size_t end = c.buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.buffer.size() > kMaxHead) {
                fault("request head too long");
                return false;
            }
            return true;
        }
        Request req;
        req.connection = c.index;
        const std::string head = c.buffer.substr(0, end);
        size_t lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        if (sp1 == 0 || sp2 == std::string::npos || sp2 == sp1 + 1 || line.find(' ', sp2 + 1) != std::string::npos) {
            fault("malformed request line: " + line);
            return false;
        }
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = line.substr(sp2 + 1);
        if (req.version != "HTTP/1.1") {
            fault("not HTTP/1.1: " + line);
            return false;
        }
        const size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        req.params = splitQuery(req.query);
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string h =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = h.find(':');
            if (colon == std::string::npos || colon == 0 ||
                !std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(colon), isTokenChar)) {
                fault("malformed header: " + h);
                return false;
            }
            req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
        }
        if (req.headerCount("Host") != 1) fault("a request without exactly one Host header");
        size_t body = 0;
        const std::string length = req.header("Content-Length");
        if (!length.empty()) {
            if (!std::all_of(length.begin(), length.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
                length.size() > 9) {
                fault("bad Content-Length: " + length);
                return false;
            }
            body = static_cast<size_t>(std::stoul(length));
        }
        if (c.buffer.size() < end + 4 + body) return true;  // the body is still on its way
        req.rawLength = end + 4 + body;
        c.buffer.erase(0, req.rawLength);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(req);
        }
        const Reply reply = m_reply.load();
        if (reply == Reply::Silent) continue;
        const std::string pixel(kPixel, sizeof kPixel - 1);
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: " + std::to_string(pixel.size()) + "\r\n";
        if (reply == Reply::OkThenClose) answer += "Connection: close\r\n";
        answer += "\r\n" + pixel;
        if (!sendAllBlocking(c.handle, answer)) return false;
        if (reply == Reply::OkThenClose) return false;
    }
}

}  // namespace test
}  // namespace nimbra
