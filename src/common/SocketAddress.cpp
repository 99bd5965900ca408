#include "common/SocketAddress.h"

#include <cstdio>
#include <cstring>

#include "common/TransLog.h"

namespace TransCommonV3 {

using nimbra::platform::Family;
using nimbra::platform::SockAddr;

namespace {

// Returns -1 for anything but a hex digit, which makes parseV6 refuse the text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string dotted(const uint8_t* b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

}  // namespace

// Strict dotted quad: four decimal parts of 0..255, nothing else.
bool SocketAddress::parseV4(const std::string& text, uint8_t out[4]) {
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        unsigned value = 0;
        size_t digits = 0;
        // Reads up to four digits so that a fourth is noticed and refused below, while value stays
        // far from overflow. Leading zeros within three digits are decimal: "010" gives 10, not 8.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    // Refuses leftovers such as "1.2.3.4.5". On any failure, out may already hold the parts read
    // so far.
    return pos == text.size();
}

// RFC 4291 text: hex groups, at most one "::", optionally a dotted IPv4 tail.
bool SocketAddress::parseV6(const std::string& text, uint8_t out[16]) {
    uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;  // index of the group where "::" stands
    size_t pos = 0;
    const size_t n = text.size();
    if (n < 2) return false;
    if (text[0] == ':') {
        if (text[1] != ':') return false;
        gap = 0;
        pos = 2;
        if (pos == n) {
            std::memset(out, 0, 16);
            return true;
        }
    }
    while (pos < n) {
        if (count == 8) return false;
        // A dotted IPv4 tail takes the last two groups.
        const size_t nextColon = text.find(':', pos);
        const std::string piece =
            text.substr(pos, nextColon == std::string::npos ? std::string::npos : nextColon - pos);
        if (nextColon == std::string::npos && piece.find('.') != std::string::npos) {
            uint8_t v4[4];
            if (count > 6 || !parseV4(piece, v4)) return false;
            groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
            groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
            pos = n;
            break;
        }
        if (piece.empty() || piece.size() > 4) return false;
        unsigned value = 0;
        for (char c : piece) {
            const int h = hexValue(c);
            if (h < 0) return false;
            value = value << 4 | static_cast<unsigned>(h);
        }
        groups[count++] = static_cast<uint16_t>(value);
        pos += piece.size();
        if (pos == n) break;
        ++pos;  // the colon
        if (pos < n && text[pos] == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++pos;
            if (pos == n) break;
        } else if (pos == n) {
            return false;  // a trailing single colon
        }
    }
    uint16_t full[8] = {};
    if (gap >= 0) {
        if (count > 7) return false;
        for (int i = 0; i < gap; ++i) full[i] = groups[i];
        const int tail = count - gap;
        for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
    } else {
        if (count != 8) return false;
        for (int i = 0; i < 8; ++i) full[i] = groups[i];
    }
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xFF);
    }
    return true;
}

// RFC 5952: lower-case hex, the longest run of two or more zero groups (the first of equals)
// written as "::". The NAT64 prefix 64:ff9b::/96 shows its IPv4 address in dotted form.
std::string SocketAddress::formatV6(const uint8_t a[16]) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
    if (g[0] == 0x0064 && g[1] == 0xff9b) return "64:ff9b::" + dotted(a + 12);
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as
        // 2001:db8::1:0:0:1. A single zero group is not shortened and prints as "0".
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // One less than the run, because the loop's own ++i takes the last step.
            i += bestLen - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so no further one is added.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

SocketAddress::SocketAddress(const std::string& text, uint16_t port) {
    SockAddr a;
    a.port = port;
    if (parseV4(text, a.addr)) {
        a.family = Family::V4;
    } else if (parseV6(text, a.addr)) {
        a.family = Family::V6;
    } else {
        // parseV4 may have stored some parts before failing, for example 10 and 1 from "10.1.x". A
        // successful parseV6 overwrites all 16 bytes, so only this branch has to clear them.
        std::memset(a.addr, 0, sizeof a.addr);
    }
    init(a);
}

void SocketAddress::init(const SockAddr& address) {
    m_addr = address;
    char buf[128];
    if (address.family == Family::V4) {
        m_text = dotted(address.addr);
        std::snprintf(buf, sizeof buf, "%s:%u", m_text.c_str(), address.port);
        m_textWithPort = buf;
    } else if (address.family == Family::V6) {
        m_text = formatV6(address.addr);
        // The brackets keep the port apart from the address's own colons, as in "[::1]:80".
        std::snprintf(buf, sizeof buf, "[%s]:%u", m_text.c_str(), address.port);
        m_textWithPort = buf;
    } else {
        m_text.clear();
        m_textWithPort.clear();
    }
    SARNIC_LOG(7) << "--init-URL " << m_textWithPort;
}

int SocketAddress::family() const { return empty() ? 0 : nimbra::platform::familyCode(m_addr.family); }

std::string detectIpStack(const std::string& host) {
    std::vector<SockAddr> results;
    const int status = nimbra::platform::resolveStream(host.c_str(), nullptr, &results);
    // Failure and an empty result both return an empty string, which is the caller's only sign of
    // either.
    if (status != 0 || results.empty()) {
        SARNIC_LOG(3) << "getaddrinfo is fail, status:" << status << " host:" << host;
        return std::string();
    }
    const SocketAddress first(results.front());
    SARNIC_LOG(5) << "ipType:" << first.family() << "ip:" << first.addressText();
    return first.addressText();
}

int detectIpStack(const std::string& host, std::vector<std::string>& v4, std::vector<std::string>& v6, size_t maximum) {
    std::vector<SockAddr> results;
    const int status = nimbra::platform::resolveStream(host.c_str(), "80", &results);
    if (status != 0) {
        SARNIC_LOG(3) << "getaddrinfo is fail, status:" << status << " host:" << host;
        return status;
    }
    for (const SockAddr& r : results) {
        if (v4.size() + v6.size() >= maximum) break;
        const SocketAddress a(r);
        SARNIC_LOG(5) << "ipType:" << a.family() << " ip:" << a.addressText();
        (a.isV4() ? v4 : v6).push_back(a.addressText());
    }
    return 0;
}

}  // namespace TransCommonV3
