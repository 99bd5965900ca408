#pragma once
// An IPv4 or IPv6 socket address with its texts ("1.2.3.4:80", "[::1]:80"). A plain value;
// parsing and formatting are our own, so both platforms print addresses alike.
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/Platform.h"

namespace TransCommonV3 {

class SocketAddress {
public:
    SocketAddress() = default;
    // Dotted IPv4 first, then IPv6 text; anything else gives an empty address (family 0).
    SocketAddress(const std::string& text, uint16_t port);
    explicit SocketAddress(const nimbra::platform::SockAddr& address) { init(address); }

    void init(const nimbra::platform::SockAddr& address);

    // The platform's family number (AF_INET, AF_INET6), 0 when empty.
    int family() const;
    bool isV4() const { return m_addr.family == nimbra::platform::Family::V4; }
    bool isV6() const { return m_addr.family == nimbra::platform::Family::V6; }
    bool empty() const { return m_addr.family == nimbra::platform::Family::None; }
    uint16_t port() const { return m_addr.port; }
    const std::string& addressText() const { return m_text; }
    const std::string& addressPortText() const { return m_textWithPort; }
    const nimbra::platform::SockAddr& raw() const { return m_addr; }

    // Text helpers shared with the resolver; false/empty when not an address.
    static bool parseV4(const std::string& text, uint8_t out[4]);
    static bool parseV6(const std::string& text, uint8_t out[16]);
    static std::string formatV6(const uint8_t addr[16]);

private:
    nimbra::platform::SockAddr m_addr;
    std::string m_text;
    std::string m_textWithPort;
};

// The first address `host` resolves to, as text; empty text when it does not resolve.
std::string detectIpStack(const std::string& host);
// Resolves `host` (service "80") and appends the addresses to the IPv4 and IPv6 lists until
// both together hold `maximum` or the results end. Returns the resolver's status (0 = ok).
int detectIpStack(const std::string& host, std::vector<std::string>& v4, std::vector<std::string>& v6, size_t maximum);

}  // namespace TransCommonV3
