#pragma once
// The synchronous name-resolution proxy discovery asks first, and its one implementation Dns.
// A resolution blocks its caller for as long as the system resolver takes, so discovery runs it
// on the DNS thread, never on its network thread. Stateless: safe from any thread.
#include <string>
#include <vector>

namespace nimbra {

class GSLBProxy {
public:
    // The host's IPv4 addresses as dotted text; empty when it does not resolve (and, for Dns,
    // when this host has no IPv4 route).
    virtual std::vector<std::string> resolve(const std::string& host) = 0;
    virtual ~GSLBProxy() = default;

    // The process-wide proxy, null until the load step installs one. Safe from any thread.
    static GSLBProxy* global();
    // Safe from any thread.
    static void setGlobal(GSLBProxy* proxy);
};

class Dns : public GSLBProxy {
public:
    // The process-wide instance, created on first use and never destroyed.
    static Dns* instance();
    std::vector<std::string> resolve(const std::string& host) override;
};

}  // namespace nimbra
