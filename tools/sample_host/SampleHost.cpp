// The sample host: what a host application does with nimbra, start to end, through the exported
// API and the shared library alone. It starts a session against the servers given (or the built-in
// ones), logs a user in, listens to the service pushes, and prints for a person what happened and
// whether everything worked (exit status 0) or not (1; 2 for a bad command line).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "HostJournal.h"
#include "StartupTrace.h"
#include "nimbra/Nimbra.h"

namespace {

using namespace std::chrono;
using sample::HostJournal;

const char kUsage[] =
    "usage: sample_host [--lbs HOST:PORT | --ap HOST:PORT] [flags]\n"
    "  --lbs HOST:PORT   ask this LBS server for the access points (test mode)\n"
    "  --ap HOST:PORT    connect this access point directly, without an LBS (test mode)\n"
    "                    (neither: the library's built-in LBS names)\n"
    "  --uid N           the user to log in (1001 by default)\n"
    "  --listen S        seconds to listen to pushes after the login (3 by default)\n"
    "  --timeout S       seconds to wait for the link and for the login each (20 by default)\n"
    "  --expect-pushes   count it as a failure when no push arrives\n"
    "  --trace           show every step of the start-up with its duration\n"
    "  --log             print every library log line as it arrives\n"
    "  --live            print every callback as it happens\n";

// Empty hosts mean the library's built-in servers. The default user, listening time and timeout
// are repeated as text in kUsage, so change both together.
struct Options {
    std::string lbsHost, apHost;
    uint16_t lbsPort = 0, apPort = 0;
    uint64_t uid = 1001;
    int listenSeconds = 3;
    int timeoutSeconds = 20;
    bool expectPushes = false;
    bool trace = false;
    bool log = false;
    bool live = false;
};

// HOST:PORT, or [IPv6]:PORT.
bool hostPort(const char* text, std::string* host, uint16_t* port) {
    std::string s = text ? text : "";
    // Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:8080" gives
    // "[::1]" and "8080", and the brackets are then removed to leave "::1". A missing colon, an
    // empty host or an empty port is refused.
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
    std::string h = s.substr(0, colon);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    char* end = nullptr;
    const unsigned long p = std::strtoul(s.c_str() + colon + 1, &end, 10);
    // Trailing characters such as the x in "80x" leave end short of the terminator and are
    // refused, as are port 0 and anything above 65535. The outputs are written only after every
    // test has passed, so a refusal leaves the options as they were.
    if (*end != '\0' || p == 0 || p > 65535) return false;
    *host = h;
    *port = static_cast<uint16_t>(p);
    return true;
}

bool number(const char* text, unsigned long max, unsigned long* out) {
    // strtoul accepts a leading minus and wraps the value into a large positive one, so it is
    // refused before parsing. Null is refused too, which covers an option given without its value.
    if (!text || !*text || text[0] == '-') return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// Returns the exit status for a bad command line, so main can report and leave in one statement.
// The text goes to stderr, unlike --help, which prints to stdout and exits with 0.
int usage(const std::string& what) {
    std::fprintf(stderr, "sample_host: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// Prints each log line the moment it arrives (--log).
struct PrintingSink final : nimbra::NimbraLogger {
    void log(int level, const char* text) override {
        static const char kLetters[] = "VDIWE";
        std::printf("  log %c %s\n", (level >= 0 && level <= 4) ? kLetters[level] : '?', text ? text : "");
    }
};

// The outcome, checked item by item.
class Verdict {
public:
    // Prints the result at once and remembers only failures, so ok() means that no check has
    // failed so far. A skipped item is printed but does not affect the outcome.
    void check(bool ok, const std::string& what) {
        std::printf("  [%s] %s\n", ok ? " ok " : "FAIL", what.c_str());
        if (!ok) m_failed.push_back(what);
    }
    void skip(const std::string& what) { std::printf("  [skip] %s\n", what.c_str()); }
    bool ok() const { return m_failed.empty(); }
    const std::vector<std::string>& failed() const { return m_failed; }

private:
    std::vector<std::string> m_failed;
};

// A complete packet for sendRawBin: the 10-byte frame header (length, uri, resCode 200, all
// little-endian) and a text body. The simulator sends a packet of unknown uri back when asked to.
std::string rawPacket(uint32_t uri, const std::string& body) {
    std::string p;
    // The length counts the header as well as the body: a 26-character body gives 36, sent as the
    // bytes 24 00 00 00 in hex. The shifts fix the byte order whatever the host's own is, so uri
    // 0x00ABCD58 goes out as 58 CD AB 00.
    const uint32_t length = static_cast<uint32_t>(10 + body.size());
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((uri >> (8 * i)) & 0xFF));
    // The result code takes two bytes, low byte first: 200 is sent as C8 00. Together with the two
    // four-byte fields this makes up the 10 bytes counted in length.
    p.push_back(static_cast<char>(200 & 0xFF));
    p.push_back(static_cast<char>(200 >> 8));
    return p + body;
}

void printHeading(const char* text) { std::printf("\n%s\n", text); }

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long v = 0;
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (a == "--lbs") {
            if (!hostPort(next, &opt.lbsHost, &opt.lbsPort)) return usage("--lbs wants HOST:PORT");
            ++i;
        } else if (a == "--ap") {
            if (!hostPort(next, &opt.apHost, &opt.apPort)) return usage("--ap wants HOST:PORT");
            ++i;
        } else if (a == "--uid") {
            if (!number(next, 0xFFFFFFFFUL, &v) || v == 0) return usage("--uid wants a user id above 0");
            opt.uid = v;
            ++i;
        } else if (a == "--listen") {
            if (!number(next, 3600, &v)) return usage("--listen wants seconds");
            opt.listenSeconds = static_cast<int>(v);
            ++i;
        } else if (a == "--timeout") {
            if (!number(next, 3600, &v) || v == 0) return usage("--timeout wants seconds");
            opt.timeoutSeconds = static_cast<int>(v);
            ++i;
        } else if (a == "--expect-pushes") {
            opt.expectPushes = true;
        } else if (a == "--trace") {
            opt.trace = true;
        } else if (a == "--log") {
            opt.log = true;
        } else if (a == "--live") {
            opt.live = true;
        } else {
            return usage("unknown argument " + a);
        }
    }

    HostJournal journal(opt.uid);
    PrintingSink printer;
    journal.setLive(opt.live);
    nimbra::addNimbraLogger(&journal);
    if (opt.log) nimbra::addNimbraLogger(&printer);
    const milliseconds timeout = seconds(opt.timeoutSeconds);
    Verdict verdict;

    // 1. Start the session.
    nimbra::SDKInitExParam param;
    param.lbsTestIP = opt.lbsHost;
    param.lbsTestPort = opt.lbsPort;
    param.apTestIP = opt.apHost;
    param.apTestPort = opt.apPort;
    std::string target = "the built-in LBS servers";
    if (!opt.apHost.empty())
        target = "the access point " + opt.apHost + ":" + std::to_string(opt.apPort);
    else if (!opt.lbsHost.empty())
        target = "the LBS server " + opt.lbsHost + ":" + std::to_string(opt.lbsPort);
    std::printf("sample host: nimbra session against %s, user %llu\n", target.c_str(),
                static_cast<unsigned long long>(opt.uid));

    nimbra::svc::addDelegate(&journal);
    const bool testMode = !opt.lbsHost.empty() || !opt.apHost.empty();
    const double initAt = journal.sinceStartMs();
    const int initCount = testMode ? nimbra::svc::initWithTest("nimbra-sample", "1.0", param)
                                   : nimbra::svc::init("nimbra-sample", "1.0", param);
    nimbra::svc::setTalvoEventProxy(&journal);

    const bool linked = initCount >= 1 && journal.waitUntil(
                                              [] {
                                                  const nimbra::State s = nimbra::svc::state();
                                                  return s == nimbra::NIMBRA_ANONYMOUS || s == nimbra::NIMBRA_LOGGED_IN;
                                              },
                                              timeout);
    const double linkedAt = journal.sinceStartMs();

    // 2. Log the user in.
    uint64_t loginId = 0;
    bool completed = false;
    double loggedInAt = 0;
    if (linked) {
        loginId = nimbra::svc::login(opt.uid, &journal, &journal);
        completed = journal.waitUntil([&] { return journal.completions() > 0; }, timeout);
        loggedInAt = journal.sinceStartMs();
    }
    const bool loggedIn =
        completed && journal.completionCode().value() == 200 &&
        journal.waitUntil([] { return nimbra::svc::state() == nimbra::NIMBRA_LOGGED_IN; }, seconds(2));

    // 3. The service facade: listener, subscriptions, a raw packet; then listen for pushes.
    nimbra::svc::RkService* service = nimbra::svc::service();
    std::string apReached;
    uint64_t subscribeId = 0, joinId = 0;
    const uint32_t rawUri = 0x00ABCD58;  // a uri the library does not know, so it comes back raw
    if (loggedIn && service) {
        service->addListener(&journal);
        nimbra::UInt32tSet appIds;
        appIds.insert(1);
        appIds.insert(2);
        nimbra::ZuPBrocastGroups apps(nimbra::ZuPBrocastGroups::AppID);
        apps.subscribeAppId(appIds);
        subscribeId = service->subscribe(apps);
        nimbra::ZuPBrocastGroups group(nimbra::ZuPBrocastGroups::Group);
        group.joinGroup(1, 1);
        joinId = service->subscribe(group);
        const std::string packet = rawPacket(rawUri, "hello from the sample host");
        service->sendRawBin(packet.data(), static_cast<uint32_t>(packet.size()), rawUri, "sample");
        const nimbra::IPEndPoint ap = service->getApEndPoint();
        if (ap.port() != 0) apReached = ap.address() + ":" + std::to_string(ap.port());
    }
    if (apReached.empty()) apReached = sample::accessPointFromLog(journal.logLines());
    if (loggedIn) std::this_thread::sleep_for(seconds(opt.listenSeconds));
    const nimbra::State stateAfterListening = nimbra::svc::state();
    const double listenEndAt = journal.sinceStartMs();

    // 4. Log out and end the session.
    const uint64_t logoutId = loggedIn ? nimbra::svc::logout() : 0;
    if (service && loggedIn) service->removeListener(&journal);
    const int deinitCount = initCount >= 1 ? nimbra::svc::deinit() : -1;
    nimbra::removeNimbraLogger(&printer);
    nimbra::removeNimbraLogger(&journal);

    // What happened, for a person.
    printHeading("What happened (time since the host started):");
    for (const auto& h : journal.happenings()) std::printf("  %s\n", h.c_str());

    printHeading("Session:");
    std::printf("  init returned %d; link up after %.1f ms\n", initCount, linked ? linkedAt - initAt : -1.0);
    std::printf("  access point reached: %s\n", apReached.empty() ? "none" : apReached.c_str());
    if (linked) {
        const nimbra::Code code = journal.completionCode();
        std::printf("  login: request %llu, %s code %u%s%s%s after %.1f ms (token asked %d time(s))\n",
                    static_cast<unsigned long long>(loginId), completed ? "completed with" : "not completed,",
                    code.value(), code.desc() ? " \"" : "", code.desc() ? code.desc() : "", code.desc() ? "\"" : "",
                    loggedInAt - linkedAt, journal.tokensAsked());
    }
    const std::vector<double> rtts = sample::heartbeatRtts(journal.logLines());
    if (rtts.empty()) {
        std::printf("  heartbeat: no pong seen\n");
    } else {
        double sum = 0;
        for (double r : rtts) sum += r;
        std::printf("  heartbeat RTT: %.0f ms (last), %.1f ms mean over %zu pong(s)\n", rtts.back(),
                    sum / static_cast<double>(rtts.size()), rtts.size());
    }

    printHeading("Pushes received:");
    const auto pushes = journal.pushes();
    uint64_t pushTotal = 0;
    if (!service)
        std::printf("  (no service facade, so no listener was registered)\n");
    else if (pushes.empty())
        std::printf("  none in %d s\n", opt.listenSeconds);
    for (const auto& p : pushes) {
        const double window = (p.second.count > 1 ? p.second.lastMs - p.second.firstMs : 0) / 1000.0;
        std::printf("  %-40s %8llu  %10llu bytes", p.first.c_str(), static_cast<unsigned long long>(p.second.count),
                    static_cast<unsigned long long>(p.second.bytes));
        if (window > 0) std::printf("  %.0f/s", static_cast<double>(p.second.count - 1) / window);
        std::printf("\n");
        pushTotal += p.second.count;
    }

    printHeading("Records to the analytics proxy:");
    const auto records = journal.records();
    if (records.empty()) std::printf("  none\n");
    for (const auto& r : records)
        std::printf("  %9.1f ms  %s %s {%s}\n", r.atMs, r.kind.c_str(), r.name.c_str(), r.fields.c_str());

    if (opt.trace) {
        printHeading("Start-up trace (from the library's log lines; +ms since the previous step):");
        sample::printStartupTrace(journal.logLines(), initAt, linked ? loggedInAt : listenEndAt);
    }

    printHeading("Checks:");
    verdict.check(initCount >= 1, "the library initialised (init returned " + std::to_string(initCount) + ")");
    verdict.check(linked, "a link to an access point came up");
    if (linked) {
        verdict.check(completed && journal.completions() == 1, "the login completed exactly once");
        verdict.check(loggedIn, "the login was accepted and the session is LOGGED_IN");
        verdict.check(!rtts.empty(), "the heartbeat got a pong");
    }
    if (loggedIn) {
        verdict.check(stateAfterListening == nimbra::NIMBRA_LOGGED_IN && !journal.kicked(),
                      "the session stayed LOGGED_IN while listening");
        verdict.check(logoutId != 0, "logout was accepted");
    }
    if (!service) {
        verdict.skip("listener, subscriptions and sendRawBin: svc::service() is null in this build of the library");
    } else if (loggedIn) {
        verdict.check(subscribeId != 0 && joinId != 0, "the subscriptions were sent");
        if (opt.expectPushes) verdict.check(pushTotal > 0, "pushes reached the listener");
    }
    verdict.check(deinitCount == 0, "deinit ended the session (returned " + std::to_string(deinitCount) + ")");

    if (verdict.ok()) {
        std::printf("\nsample host: everything worked\n");
        return 0;
    }
    std::printf("\nsample host: FAILED (%zu check(s): %s)\n", verdict.failed().size(),
                verdict.failed().front().c_str());
    return 1;
}
