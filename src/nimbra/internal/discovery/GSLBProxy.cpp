#include "nimbra/internal/discovery/GSLBProxy.h"

#include <atomic>
#include <cstdio>

#include "common/platform/Platform.h"
#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {
namespace {
std::atomic<GSLBProxy*> g_proxy{nullptr};
}  // namespace

// The acquire load pairs with the release store below, so a thread that sees the pointer also sees
// the object fully built.
GSLBProxy* GSLBProxy::global() { return g_proxy.load(std::memory_order_acquire); }
void GSLBProxy::setGlobal(GSLBProxy* proxy) { g_proxy.store(proxy, std::memory_order_release); }

Dns* Dns::instance() {
    // The language runs this initialiser once, even when several threads make the first call
    // together.
    static Dns* dns = new Dns();  // lives until the process ends, like the other process objects
    return dns;
}

std::vector<std::string> Dns::resolve(const std::string& host) {
    std::vector<std::string> ips;
    platform::networkStartup();
    std::vector<platform::SockAddr> found;
    // IPv4 only, and only asked when the host can reach IPv4 at all: on an IPv6-only host the
    // name's IPv4 addresses would be unreachable servers that hide the dual-stack fallback's
    // IPv6 ones, so the answer is empty there and the fallback takes the name.
    if (platform::hasRouteFor(platform::Family::V4) &&
        platform::resolveStream(host.c_str(), nullptr, platform::Family::V4, &found) == 0) {
        for (const platform::SockAddr& a : found) {
            if (a.family != platform::Family::V4) continue;
            // Unsigned bytes: a byte above 127 must not print as a negative number.
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{a.addr[0]}, unsigned{a.addr[1]},
                          unsigned{a.addr[2]}, unsigned{a.addr[3]});
            ips.emplace_back(text);
        }
    }
    log::Record record("DNS", "resolve");
    for (const std::string& ip : ips) record.msg(ip).msg(" ");
    record.debug();
    return ips;
}

}  // namespace nimbra
