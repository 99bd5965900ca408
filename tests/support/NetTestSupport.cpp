/*
 * Gives network tests a far end they drive by hand, plus the checks around it. Bytes built by
 * frame go out through a LoopbackPeer, and received bytes are split again by cutPackets. Accepts
 * and receives first wait for readability against one deadline per call, so a stalled connection
 * ends in false rather than a hang. Captured log lines live in globals shared by every
 * TransLogCapture. A selector loop runs on the caller's thread under a temporary timer alarm,
 * which must be removed before it goes out of scope.
 */
#include "support/NetTestSupport.h"

#include <cstring>
#include <thread>

#include "common/TransLog.h"
#include "support/TestClock.h"

namespace nimbra {
namespace test {

namespace {
// Lowest byte first: 0x0102 in two bytes is appended as 02 01.
void putLe(std::string* s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t getLe(const char* p, int bytes) {
    uint32_t v = 0;
    // The unsigned cast stops a byte such as 0xFF from being sign-extended over the bytes already
    // gathered.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
    return v;
}
uint64_t millisLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // A passed deadline gives 0 instead of wrapping to a huge unsigned wait. The cast truncates,
    // so less than a millisecond left is 0 as well.
    return left.count() <= 0
               ? 0
               : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}
bool waitReadable(platform::SocketHandle h, std::chrono::steady_clock::time_point deadline) {
    platform::WaitEntry e;
    e.handle = h;
    e.wantRead = true;
    for (;;) {
        // The time left is worked out again on each pass, so a wait that ends early with nothing
        // ready goes on without extending the deadline. With 0 left there is still one poll, which
        // finds data that has already arrived.
        const uint64_t left = millisLeft(deadline);
        const int r = platform::waitReady(&e, 1, left * 1000u);
        if (r > 0) return e.readable;
        if (r < 0 || left == 0) return false;
    }
}
}  // namespace

std::string frame(uint32_t uri, const std::string& body, uint16_t resCode) {
    std::string s;
    // The length counts its own header of 4 + 4 + 2 bytes, so a 3-byte body gives 13.
    putLe(&s, 10 + body.size(), 4);
    putLe(&s, uri, 4);
    putLe(&s, resCode, 2);
    return s + body;
}

size_t cutPackets(const char* data, size_t length, std::vector<Packet>* out) {
    size_t pos = 0;
    while (length - pos >= 10) {
        const uint32_t len = getLe(data + pos, 4);
        // An incomplete packet stays for the caller to retry with more data. With 25 bytes holding
        // lengths 12 and 20, the first is cut, 20 exceeds the remaining 13, and 12 is returned.
        // Comparing with the remainder keeps pos from passing length.
        if (len < 10 || len > length - pos) break;
        out->push_back({getLe(data + pos + 4, 4), static_cast<uint16_t>(getLe(data + pos + 8, 2)),
                        std::string(data + pos + 10, len - 10)});
        pos += len;
    }
    return pos;
}

platform::SockAddr loopback(platform::Family family, uint16_t port) {
    platform::SockAddr a;
    a.family = family;
    a.port = port;
    if (family == platform::Family::V4) {
        a.addr[0] = 127;
        a.addr[3] = 1;
    } else {
        a.addr[15] = 1;
    }
    return a;
}

uint16_t closedPort(platform::Family family) {
    const platform::SocketHandle h = platform::openStream(family);
    // Port 0 lets the system choose; the choice has to be read back while the socket is still
    // open.
    platform::bindTo(h, loopback(family, 0));
    platform::SockAddr a;
    platform::localAddress(h, &a);
    platform::closeSocket(h);
    return a.port;
}

LoopbackPeer::~LoopbackPeer() {
    close();
    if (m_listener != platform::kInvalidSocket) platform::closeSocket(m_listener);
}

uint16_t LoopbackPeer::listen(platform::Family family) {
    m_listener = platform::openStream(family);
    if (m_listener == platform::kInvalidSocket) return 0;
    // On failure the socket stays in m_listener, and the destructor closes it.
    if (!platform::bindTo(m_listener, loopback(family, 0)) || !platform::listenOn(m_listener, 16)) return 0;
    platform::SockAddr a;
    platform::localAddress(m_listener, &a);
    return a.port;
}

bool LoopbackPeer::accept(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    // Waiting first keeps the accept call from blocking beyond the limit when nobody connects.
    if (!waitReadable(m_listener, deadline)) return false;
    m_conn = platform::acceptFrom(m_listener, nullptr);
    return m_conn != platform::kInvalidSocket;
}

bool LoopbackPeer::connect(platform::Family family, uint16_t port) {
    m_conn = platform::openStream(family);
    return m_conn != platform::kInvalidSocket && platform::connectTo(m_conn, loopback(family, port)) == 0;
}

bool LoopbackPeer::sendAll(const std::string& bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // One send may take only part of the bytes, so the rest is offered again from pos. There
        // is no deadline here: a far end that stops reading can hold the call.
        const long n = platform::sendSome(m_conn, bytes.data() + pos, bytes.size() - pos);
        if (n <= 0) return false;
        pos += static_cast<size_t>(n);
    }
    return true;
}

// One deadline covers the whole read, not each piece. On false, `out` keeps the bytes that came
// before the failure.
bool LoopbackPeer::recvExact(size_t n, std::string* out, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    out->clear();
    char buf[65536];
    while (out->size() < n) {
        if (!waitReadable(m_conn, deadline)) return false;
        // Asking for no more than is still missing leaves the bytes of a following packet in the
        // socket for the next call.
        const long got = platform::recvSome(m_conn, buf, std::min(sizeof buf, n - out->size()));
        if (got <= 0) return false;
        out->append(buf, static_cast<size_t>(got));
    }
    return true;
}

bool LoopbackPeer::waitClosed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    char buf[65536];
    for (;;) {
        if (!waitReadable(m_conn, deadline)) return false;
        const long got = platform::recvSome(m_conn, buf, sizeof buf);
        // Data still in flight is read and thrown away until the end shows. An error counts as
        // closed too, so a reset also gives true.
        if (got <= 0) return true;
    }
}

// Clearing the handle makes a second call, or the destructor after it, do nothing. The listener
// stays open, so another connection can be accepted.
void LoopbackPeer::close() {
    if (m_conn != platform::kInvalidSocket) platform::closeSocket(m_conn);
    m_conn = platform::kInvalidSocket;
}

void LoopbackPeer::reset() {
    if (m_conn != platform::kInvalidSocket) platform::abortSocket(m_conn);
    m_conn = platform::kInvalidSocket;
}

namespace {
// The sink is a plain function without a context argument, so the lines have to be global. The
// mutex lets one thread log while another searches or copies them.
std::mutex g_transMutex;
std::vector<std::string> g_transLines;
void transSink(int, const char* text) {
    std::lock_guard<std::mutex> lock(g_transMutex);
    // A std::string must not be built from a null pointer, so null text is kept as an empty line.
    g_transLines.emplace_back(text ? text : "");
}
}  // namespace

TransLogCapture::TransLogCapture() {
    TransCommonV3::setLogThreshold(7);
    TransCommonV3::init_log(&transSink);
}

TransLogCapture::~TransLogCapture() {
    // The sink is taken out before the lines are cleared, so the next capture starts empty. The
    // threshold is set to a fixed 5, not to a remembered value.
    TransCommonV3::init_log(nullptr);
    TransCommonV3::setLogThreshold(5);
    std::lock_guard<std::mutex> lock(g_transMutex);
    g_transLines.clear();
}

bool TransLogCapture::contains(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(g_transMutex);
    for (const auto& l : g_transLines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

std::vector<std::string> TransLogCapture::lines() const {
    std::lock_guard<std::mutex> lock(g_transMutex);
    return g_transLines;
}

namespace {
// Ends the selector's run from inside its own timer callback. It holds `done` and the selector by
// reference, so it must not outlive the runLoopUntil call that creates it.
class StopWhen : public TransCommonV3::TimerAlarmCallback {
public:
    StopWhen(TransCommonV3::SelectorEPoll& sel, const std::function<bool()>& done,
             std::chrono::steady_clock::time_point deadline, uint32_t waitMs)
        : m_sel(sel), m_done(done), m_deadline(deadline), m_waitMs(waitMs) {}
    uint32_t nextTimeout(uint64_t) override { return m_waitMs; }
    void onTimer(uint64_t) override {
        if (m_done() || std::chrono::steady_clock::now() >= m_deadline) m_sel.setStopRequested(true);
    }

private:
    TransCommonV3::SelectorEPoll& m_sel;
    const std::function<bool()>& m_done;
    std::chrono::steady_clock::time_point m_deadline;
    uint32_t m_waitMs;
};
}  // namespace

bool runLoopUntil(TransCommonV3::SelectorEPoll& selector, const std::function<bool()>& done,
                  std::chrono::milliseconds limit, uint32_t waitMs) {
    // A condition that already holds returns without running the loop at all.
    if (done()) return true;
    StopWhen alarm(selector, done, std::chrono::steady_clock::now() + scaled(limit), waitMs);
    TransCommonV3::TimerAlarmCallback* previous = selector.timerAlarm();
    selector.setTimerAlarm(&alarm);
    selector.run();
    // `alarm` is a local, so the selector must get its earlier callback back before this function
    // returns, or it would keep a dangling pointer.
    selector.setTimerAlarm(previous);
    // Asked once more because the loop may have stopped on the deadline; the condition alone
    // decides the result. `done` must therefore bear repeated calls and stay true once met.
    return done();
}

namespace {
// Sanitizer run-times start a helper thread with the first thread the program creates; start
// one beforehand so that it is part of the recorded count.
int warmedThreadCount() {
    std::thread([] {}).join();
    return platform::threadCount();
}
}  // namespace

ResourceSnapshot::ResourceSnapshot() : m_handles(platform::openHandleCount()), m_threads(warmedThreadCount()) {}

bool ResourceSnapshot::handlesBack() const {
    // A negative count gives nothing to compare with, so the check passes.
    if (m_handles < 0) return true;
    return waitUntil([&] { return platform::openHandleCount() <= m_handles; }, std::chrono::milliseconds(1000));
}

bool ResourceSnapshot::threadsBack() const {
    if (m_threads < 0) return true;
    // Fewer threads than recorded is fine; only a surplus that outlasts the scaled second fails.
    return waitUntil([&] { return platform::threadCount() <= m_threads; }, std::chrono::milliseconds(1000));
}

}  // namespace test
}  // namespace nimbra
