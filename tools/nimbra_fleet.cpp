// nimbra-fleet: the fleet simulator as a program. It starts the roles named by the flags on
// loopback, prints one JSON line per event (the first one "ready", with the ports it got) and
// ends by itself after --duration seconds.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/platform/Platform.h"
#include "fleet/Fleet.h"

namespace {

using namespace nimbra::fleet;

const char kUsage[] =
    "usage: nimbra-fleet [flags]\n"
    "  --host ADDR            where every role listens (127.0.0.1 by default; loopback only)\n"
    "  --bind-address ADDR    listen on ADDR, an address that is not loopback, inside a network\n"
    "                         namespace of the caller's own (the network test bed); needs\n"
    "                         --i-own-this-namespace, and is refused in the initial namespace\n"
    "  --i-own-this-namespace this process runs in a network namespace its caller made for it\n"
    "  --lbs PORT             an LBS on UDP and TCP (0: any free port); may repeat\n"
    "  --lbs-only udp|tcp     LBS answers on one transport only\n"
    "  --lbs-delay MS         LBS waits before answering\n"
    "  --lbs-silent           LBS records requests and answers none\n"
    "  --lbs-copies N         identical packets per LBS answer\n"
    "  --lbs-rescode N        the resCode of the LBS answer's frame\n"
    "  --lbs-malformed K      short-body | random | short-frame\n"
    "  --ap PORT              an AP server (0: any free port); may repeat\n"
    "  --key-exchange K       accept | late | never (accept by default)\n"
    "  --key-delay MS         the delay of a late key exchange (1000 by default)\n"
    "  --login-script LIST    login rescodes in turn, e.g. 401,500,200; the last repeats\n"
    "  --compress-mode N      m_compressMode of the login answer\n"
    "  --ferno-id TEXT        KEY_FN_UID of the login answer\n"
    "  --no-pongs             do not answer pings\n"
    "  --echo-unknown         send packets of unknown uri back\n"
    "  --close-after-login    close each connection right after answering its login\n"
    "  --push-rate N          pushes per second to each logged-in connection\n"
    "  --push-kind K[,K...]   uid | uid-tl | rpc | sid | user-group | router | router-ack |\n"
    "                         router-rsp | lz4 | unknown (uid by default); with a list, the rate\n"
    "                         pushes take the kinds in turn, the next one every 50 ms\n"
    "  --push-size N          body bytes of the rate pushes (16 by default)\n"
    "  --wrong-crc            rate pushes carry a CRC that does not match\n"
    "  --quiet-pushes         no event line per push\n"
    "  --push-each MS         every MS milliseconds, one push of each kind a listener tells apart\n"
    "                         (uid, rpc, sid, user-group, unknown) to every AP connection\n"
    "  --collector            the HTTP statistics collector\n"
    "  --duration S           end after S seconds (300 by default)\n"
    "  --until-closed N       end once N AP connections have closed (or at --duration)\n";

// Accepts a decimal number only if it fills the whole text: "12x" fails because end stops at the
// x. The check for a minus sign is needed since strtoul would take "-1" and wrap it to a huge
// value. A null text, from a flag that came last, fails too, and *out is then left as it was.
bool number(const char* text, unsigned long max, unsigned long* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > max || text[0] == '-') return false;
    *out = v;
    return true;
}

bool pushKind(const std::string& s, PushKind* k) {
    const struct {
        const char* name;
        PushKind kind;
    } kinds[] = {{"uid", PushKind::ByUid},
                 {"uid-tl", PushKind::ByUidTL},
                 {"rpc", PushKind::ByRpc},
                 {"sid", PushKind::BySid},
                 {"user-group", PushKind::UserGroup},
                 {"router", PushKind::Router},
                 {"router-ack", PushKind::RouterAck},
                 {"router-rsp", PushKind::RouterRsp},
                 {"lz4", PushKind::Lz4},
                 {"unknown", PushKind::Unknown}};
    for (const auto& e : kinds)
        if (s == e.name) {
            *k = e.kind;
            return true;
        }
    return false;
}

// Returns 2 so that main() can end with "return fail(...)"; exit code 1 is kept for a fleet that
// does not start.
int fail(const std::string& what) {
    std::fprintf(stderr, "nimbra-fleet: %s\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    FleetConfig cfg;
    LbsConfig lbs;
    ApConfig ap;
    std::vector<uint16_t> lbsPorts, apPorts;
    std::vector<PushKind> rateKinds;
    unsigned long duration = 300;
    unsigned long untilClosed = 0;
    unsigned long pushEachMs = 0;
    std::string bindAddress;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        auto takeNumber = [&](unsigned long max) {
            if (!number(value, max, &n)) return false;
            ++i;
            return true;
        };
        auto takeText = [&](std::string* out) {
            if (!value) return false;
            *out = value;
            ++i;
            return true;
        };
        std::string text;
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (flag == "--host") {
            if (!takeText(&cfg.host)) return fail("--host needs an address");
        } else if (flag == "--bind-address") {
            if (!takeText(&bindAddress)) return fail("--bind-address needs an address");
        } else if (flag == "--i-own-this-namespace") {
            cfg.ownNamespace = true;
        } else if (flag == "--lbs") {
            if (!takeNumber(65535)) return fail("--lbs needs a port");
            lbsPorts.push_back(static_cast<uint16_t>(n));
        } else if (flag == "--ap") {
            if (!takeNumber(65535)) return fail("--ap needs a port");
            apPorts.push_back(static_cast<uint16_t>(n));
        } else if (flag == "--lbs-only") {
            if (!takeText(&text) || (text != "udp" && text != "tcp")) return fail("--lbs-only needs udp or tcp");
            lbs.answerUdp = text == "udp";
            lbs.answerTcp = text == "tcp";
        } else if (flag == "--lbs-delay") {
            if (!takeNumber(3600000)) return fail("--lbs-delay needs milliseconds");
            lbs.delayMs = static_cast<uint32_t>(n);
        } else if (flag == "--lbs-silent") {
            lbs.silent = true;
        } else if (flag == "--lbs-copies") {
            if (!takeNumber(1000)) return fail("--lbs-copies needs a count");
            lbs.copies = static_cast<uint32_t>(n);
        } else if (flag == "--lbs-rescode") {
            if (!takeNumber(65535)) return fail("--lbs-rescode needs a number");
            lbs.frameResCode = static_cast<uint16_t>(n);
        } else if (flag == "--lbs-malformed") {
            if (!takeText(&text)) return fail("--lbs-malformed needs a kind");
            if (text == "short-body")
                lbs.malformed = LbsMalformed::ShortBody;
            else if (text == "random")
                lbs.malformed = LbsMalformed::RandomBytes;
            else if (text == "short-frame")
                lbs.malformed = LbsMalformed::ShortFrame;
            else
                return fail("unknown --lbs-malformed kind: " + text);
        } else if (flag == "--key-exchange") {
            if (!takeText(&text)) return fail("--key-exchange needs a mode");
            if (text == "accept")
                ap.keyExchange = KeyExchange::OnAccept;
            else if (text == "late")
                ap.keyExchange = KeyExchange::Late;
            else if (text == "never")
                ap.keyExchange = KeyExchange::Never;
            else
                return fail("unknown --key-exchange mode: " + text);
        } else if (flag == "--key-delay") {
            if (!takeNumber(3600000)) return fail("--key-delay needs milliseconds");
            ap.keyExchangeDelayMs = static_cast<uint32_t>(n);
        } else if (flag == "--login-script") {
            if (!takeText(&text)) return fail("--login-script needs a list");
            ap.loginScript.clear();
            size_t at = 0;
            while (at <= text.size()) {
                const size_t comma = text.find(',', at);
                const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                unsigned long code = 0;
                if (!number(item.c_str(), 0xFFFFFFFFul, &code)) return fail("bad --login-script entry: " + item);
                ap.loginScript.push_back(static_cast<uint32_t>(code));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (flag == "--compress-mode") {
            if (!takeNumber(255)) return fail("--compress-mode needs a number");
            ap.compressMode = static_cast<uint8_t>(n);
        } else if (flag == "--ferno-id") {
            if (!takeText(&ap.fernoId)) return fail("--ferno-id needs a value");
        } else if (flag == "--no-pongs") {
            ap.answerPings = false;
        } else if (flag == "--echo-unknown") {
            ap.echoUnknown = true;
        } else if (flag == "--close-after-login") {
            ap.closeAfterLogin = true;
        } else if (flag == "--push-rate") {
            if (!takeNumber(100000000)) return fail("--push-rate needs a rate");
            ap.pushRate = static_cast<uint32_t>(n);
        } else if (flag == "--push-kind") {
            if (!takeText(&text)) return fail("--push-kind needs a kind");
            rateKinds.clear();
            size_t at = 0;
            while (true) {
                const size_t comma = text.find(',', at);
                PushKind kind = PushKind::ByUid;
                if (!pushKind(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), &kind))
                    return fail("unknown --push-kind: " + text);
                rateKinds.push_back(kind);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            ap.ratePush.kind = rateKinds.front();
        } else if (flag == "--push-size") {
            if (!takeNumber(16 * 1024 * 1024)) return fail("--push-size needs a size");
            ap.ratePush.size = static_cast<uint32_t>(n);
        } else if (flag == "--wrong-crc") {
            ap.ratePush.wrongCrc = true;
        } else if (flag == "--quiet-pushes") {
            ap.pushEvents = false;
        } else if (flag == "--push-each") {
            if (!takeNumber(3600000) || n == 0) return fail("--push-each needs milliseconds above 0");
            pushEachMs = n;
        } else if (flag == "--collector") {
            cfg.collector = true;
        } else if (flag == "--duration") {
            if (!takeNumber(7 * 24 * 3600)) return fail("--duration needs seconds");
            duration = n;
        } else if (flag == "--until-closed") {
            if (!takeNumber(1000000) || n == 0) return fail("--until-closed needs a count above 0");
            untilClosed = n;
        } else {
            return fail("unknown flag " + flag);
        }
    }
    if (!bindAddress.empty()) {
        if (!cfg.ownNamespace)
            return fail("--bind-address " + bindAddress +
                        " leaves loopback: only inside a network namespace of your own, with --i-own-this-namespace");
        cfg.host = bindAddress;
    }
    for (uint16_t p : lbsPorts) {
        cfg.lbs.push_back(lbs);
        cfg.lbs.back().port = p;
    }
    for (uint16_t p : apPorts) {
        cfg.ap.push_back(ap);
        cfg.ap.back().port = p;
    }
    cfg.keepEvents = false;
    // A driver that runs the fleet as a child ends it by closing its connections, instead of
    // waiting out the duration.
    std::atomic<unsigned long> closed{0};
    cfg.onEvent = [&closed](const FleetEvent& e) {
        if (e.event == "close" && e.role == "ap") closed.fetch_add(1);
        const std::string line = e.json() + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    };
    Fleet fleet(cfg);
    if (!fleet.start()) {
        std::fprintf(stderr,
                     "nimbra-fleet: cannot listen on %s (loopback only, or an address of this process's own network "
                     "namespace with --i-own-this-namespace; ports free?)\n",
                     cfg.host.c_str());
        return 1;
    }
    const uint64_t end = nimbra::steadyMillis() + uint64_t(duration) * 1000;
    uint64_t nextEach = nimbra::steadyMillis() + pushEachMs;
    const struct {
        PushKind kind;
        const char* body;
    } each[] = {{PushKind::ByUid, "each uid"},
                {PushKind::ByRpc, "each rpc"},
                {PushKind::BySid, "each sid"},
                {PushKind::UserGroup, "each user-group"},
                {PushKind::Unknown, "each unknown"}};
    size_t turn = 0;
    while (nimbra::steadyMillis() < end && (untilClosed == 0 || closed.load() < untilClosed)) {
        if (pushEachMs != 0 && nimbra::steadyMillis() >= nextEach) {
            for (size_t a = 0; a < cfg.ap.size(); ++a)
                for (const auto& e : each) {
                    Push p;
                    p.kind = e.kind;
                    p.body = e.body;
                    fleet.push(a, p);
                }
            nextEach = nimbra::steadyMillis() + pushEachMs;
        }
        nimbra::platform::sleepMillis(50);
        // A host that listens for every kind of push gets each of them within a few ticks.
        if (rateKinds.size() > 1) {
            const PushKind kind = rateKinds[++turn % rateKinds.size()];
            for (size_t i = 0; i < apPorts.size(); ++i) {
                ApConfig next = fleet.apConfig(i);
                next.ratePush.kind = kind;
                fleet.setAp(i, next);
            }
        }
    }
    fleet.stop();
    return 0;
}
