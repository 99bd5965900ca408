/*
 * Turns the statistics records into query text and wraps such a text in an HTTP GET. Each
 * writeQuery writes the shared header first, so its own keys can all start with '&'.
 */
#include "sarnic/talvoTrans/SarnicStatStructs.h"

namespace TalvoTrans {

void SarnicStatHeader::writeHeader(std::ostringstream& out) const {
    out << "act=" << act << "&time=" << time << "&appid=" << appid << "&userId=" << userId << "&version=" << version
        << "&terminal=" << terminal;
}

// act stays: it is set only at construction, and a reset record must still name its kind in the
// next report.
void SarnicStatHeader::resetHeader() {
    time = 0;
    appid = 0;
    userId = 0;
    version = 0;
    terminal = 0;
}

SarnicConnectEventStatStruct::SarnicConnectEventStatStruct() : SarnicStatHeader("websarnicconnecteventstat") {}

void SarnicConnectEventStatStruct::reset() {
    resetHeader();
    connFailCnt = 0;
    connSuccCnt = 0;
    minDelay = kNoDelay;
    maxDelay = 0;
    avgDelay = 0;
    connType = 0;
    connApiFailCnt = 0;
    totalDelay = 0;
}

void SarnicConnectEventStatStruct::writeQuery(std::ostringstream& out) const {
    writeHeader(out);
    out << "&connFailCnt=" << connFailCnt << "&connSuccCnt=" << connSuccCnt;
    // With failures alone no delay was measured, and the marker would go out as 4294967295.
    if (minDelay != kNoDelay) out << "&minDelay=" << minDelay;
    out << "&maxDelay=" << maxDelay << "&avgDelay=" << avgDelay << "&connType=" << connType
        << "&connApiFailCnt=" << connApiFailCnt;
}

SarnicAbnormalStatStruct::SarnicAbnormalStatStruct() : SarnicStatHeader("websarnicabnormalstat") {}

void SarnicAbnormalStatStruct::reset() {
    resetHeader();
    udpTransTimeoutCnt = 0;
    tcpTransTimeoutCnt = 0;
}

void SarnicAbnormalStatStruct::writeQuery(std::ostringstream& out) const {
    writeHeader(out);
    if (udpTransTimeoutCnt != 0) out << "&udpTransTimeoutCnt=" << udpTransTimeoutCnt;
    if (tcpTransTimeoutCnt != 0) out << "&tcpTransTimeoutCnt=" << tcpTransTimeoutCnt;
}

// "::1" becomes "Host: [::1]", while "[::1]" stays as it is. An empty host is fine: find() fails
// first, so front() is not reached. The closing blank line ends the request, so several can be
// joined into one text.
std::string buildReportRequest(const std::string& query, const std::string& host) {
    std::string s = "GET /c.gif?";
    s += query;
    s += " HTTP/1.1\r\nHost: ";
    // An IPv6 literal goes in brackets, or its colons would read as a port.
    const bool v6Literal = host.find(':') != std::string::npos && host.front() != '[';
    if (v6Literal) s += '[';
    s += host;
    if (v6Literal) s += ']';
    s += "\r\n\r\n";
    return s;
}

}  // namespace TalvoTrans
