#include "StartupTrace.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace sample {

namespace {

// The text after `key` up to the first of `stops` (or the end); empty when key is absent.
std::string after(const std::string& text, const std::string& key, const char* stops = ",} |)") {
    // `stops` is a set of single characters, not a sequence, so ", " ends the value at a comma or
    // a space, whichever comes first. With the default set, "resCode: 0, x" and key "resCode: "
    // give "0".
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    const size_t to = text.find_first_of(stops, from);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// One step of the start-up: when it began (ms since init), how long it took (negative: an
// instant, or it never finished) and what it was.
struct Step {
    double atMs = 0;
    // Stays negative until `finish` runs; the printing code and the failure branch both read that
    // as "still open".
    double tookMs = -1;
    std::string what;
    std::string result;
};

// What is remembered of one connection between its log lines. `step` is an index into `steps`, and
// the times are raw log times, not relative to `fromMs`.
struct Attempt {
    size_t step = 0;
    double startMs = 0;
    // Negative until the TCP connection is reported up.
    double tcpUpMs = -1;
};

}  // namespace

void printStartupTrace(const std::vector<LogLine>& lines, double fromMs, double toMs) {
    std::vector<Step> steps;
    std::map<std::string, size_t> lbsByTrace;    // LBS request trace id -> step
    std::map<std::string, Attempt> attempts;     // transport session id -> attempt
    std::map<std::string, size_t> loginByTrace;  // login trace id -> step
    std::string lbsTransport = "?";
    size_t dnsStep = 0;
    bool dnsOpen = false;
    int attemptCount = 0;
    auto add = [&](double at, const std::string& what) {
        Step s;
        s.atMs = at - fromMs;
        s.what = what;
        steps.push_back(s);
        return steps.size() - 1;
    };
    auto finish = [&](size_t i, double at, const std::string& result) {
        steps[i].tookMs = at - fromMs - steps[i].atMs;
        steps[i].result = result;
    };

    for (const auto& l : lines) {
        if (l.atMs < fromMs || l.atMs > toMs) continue;
        const std::string& t = l.text;
        if (has(t, "[SVC-Service] initWithTest(") || (has(t, "[SVC-Service] init(appName") && steps.empty())) {
            std::string what = "init on the built-in LBS names";
            if (has(t, "initWithTest")) {
                const std::string lbs = after(t, "lbsTestIP:"), ap = after(t, "apTestIP:");
                what = "init in test mode:";
                if (!lbs.empty()) what += " LBS " + lbs + ":" + after(t, "lbsTestPort:");
                if (!ap.empty()) what += " AP " + ap + ":" + after(t, "apTestPort:");
            }
            add(l.atMs, what);
        } else if (has(t, "runMain | begin")) {
            add(l.atMs, "SDK thread running");
        } else if (has(t, "getLbsServerIpByDNS | begin")) {
            dnsStep = add(l.atMs, "name resolution of the LBS hosts");
            dnsOpen = true;
        } else if ((has(t, "getLbsServerIpByDNS | host: ") || has(t, "getLbsServerIpByGSLB | host: ")) && dnsOpen) {
            if (!steps[dnsStep].result.empty()) steps[dnsStep].result += "; ";
            steps[dnsStep].result += after(t, "host: ", ",") + " -> v4 " + after(t, "ips v4: ", "|");
        } else if (has(t, "getLbsServerIpByDNS | done") && dnsOpen) {
            const std::string found = steps[dnsStep].result;
            finish(dnsStep, l.atMs, found.empty() ? "no address" : found);
            dnsOpen = false;
        } else if (has(t, "[SVC-LBS] UDP::start")) {
            lbsTransport = "UDP";
        } else if (has(t, "[SVC-LBS] TCP::onConnected") || has(t, "[SVC-LBS] TCP::start")) {
            lbsTransport = "TCP";
        } else if (has(t, "sendAPReqeust | GetApInfo")) {
            const std::string trace = after(t, "traceId: ");
            lbsByTrace[trace] = add(l.atMs, "LBS request over " + lbsTransport + " to " + after(t, "ip:port:", ", "));
        } else if (has(t, "handleAPResponse | GetApInfo")) {
            auto it = lbsByTrace.find(after(t, "traceId: "));
            if (it != lbsByTrace.end()) finish(it->second, l.atMs, "answer, resCode " + after(t, "resCode: "));
        } else if (has(t, "APLink::onUpdateEndPoints | endpoints.size: ")) {
            add(l.atMs, "endpoints handed to the link: " + after(t, "endpoints.size: ", " "));
        } else if (has(t, "[sarnic]") && has(t, "tcp connect to ")) {
            Attempt a;
            a.startMs = l.atMs;
            a.step = add(l.atMs,
                         "racing attempt " + std::to_string(++attemptCount) + ": " + after(t, "tcp connect to ", " "));
            attempts[after(t, "sessionId:", " ")] = a;
        } else if (has(t, "[sarnic]") && has(t, " onConnected, delay:")) {
            auto it = attempts.find(after(t, "sessionId:", " "));
            if (it != attempts.end()) it->second.tcpUpMs = l.atMs;
        } else if (has(t, "[sarnic]") && has(t, "onKeyExchange") && has(t, "connect is success")) {
            auto it = attempts.find(after(t, "sessionId:", " "));
            if (it != attempts.end() && it->second.tcpUpMs >= 0) {
                char text[96];
                std::snprintf(text, sizeof text, "TCP up after %.1f ms, key exchange %.1f ms",
                              it->second.tcpUpMs - it->second.startMs, l.atMs - it->second.tcpUpMs);
                finish(it->second.step, l.atMs, text);
            }
        } else if (has(t, "Connected timeout, connId: ") || has(t, "onConnectFailed | connId: ")) {
            auto it = attempts.find(after(t, "connId: "));
            if (it != attempts.end() && steps[it->second.step].tookMs < 0) finish(it->second.step, l.atMs, "failed");
        } else if (has(t, "APLink::onConnected | activeLink: ")) {
            auto it = attempts.find(after(t, "ConnId: ", " "));
            if (it != attempts.end()) steps[it->second.step].result += " (won the race)";
            add(l.atMs, "link CONNECTED to " + after(t, "activeLink: Linkage{0, ", "}"));
        } else if (has(t, "[SVC-Runtime] _login | {")) {
            loginByTrace[after(t, "traceId:")] = add(l.atMs, "login request (try " + after(t, "retryTimes:") + ")");
        } else if (has(t, "_handleLoginResponse | {")) {
            auto it = loginByTrace.find(after(t, "traceId:"));
            if (it != loginByTrace.end()) finish(it->second, l.atMs, "answer, rescode " + after(t, "rescode:"));
        } else if (has(t, "Receive heartbeat pong package, rtt: ")) {
            add(l.atMs, "first heartbeat pong, rtt " + after(t, "rtt: ") + " ms");
        }
    }

    if (dnsStep == 0 && !steps.empty() && steps[0].what.find("test mode") != std::string::npos)
        std::printf("  (no name resolution: the test address is used as given)\n");
    std::printf("  %9s  %9s  %9s  %s\n", "at ms", "+ms", "took ms", "step");
    double prev = 0;
    for (const auto& s : steps) {
        char took[32] = "";
        if (s.tookMs >= 0) std::snprintf(took, sizeof took, "%9.1f", s.tookMs);
        std::printf("  %9.1f  %9.1f  %9s  %s%s%s\n", s.atMs, s.atMs - prev, took, s.what.c_str(),
                    s.result.empty() ? (s.tookMs < 0 && (s.what.find("request") != std::string::npos ||
                                                         s.what.find("attempt") != std::string::npos)
                                            ? " -> no answer"
                                            : "")
                                     : " -> ",
                    s.result.c_str());
        prev = s.atMs;
    }
    if (steps.empty()) std::printf("  (no start-up steps in the log)\n");
}

std::vector<double> heartbeatRtts(const std::vector<LogLine>& lines) {
    std::vector<double> out;
    const std::string key = "rtt: ";
    for (const auto& l : lines) {
        const size_t at = l.text.find(key);
        // Both phrases are required, since other lines may also carry an "rtt: " value.
        if (at == std::string::npos || l.text.find("heartbeat pong") == std::string::npos) continue;
        // `strtod` stops at the first character that is not part of the number, so trailing text
        // is harmless; with no number it yields 0.
        out.push_back(std::strtod(l.text.c_str() + at + key.size(), nullptr));
    }
    return out;
}

std::string accessPointFromLog(const std::vector<LogLine>& lines) {
    std::string found;
    // No early exit: after a reconnect the last connected link replaces the earlier ones.
    for (const auto& l : lines)
        if (has(l.text, "APLink::onConnected | activeLink: ")) found = after(l.text, "activeLink: Linkage{0, ", "}");
    return found;
}

}  // namespace sample
