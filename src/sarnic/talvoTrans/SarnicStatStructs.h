#pragma once
// The records of the transport statistics: connect outcomes per connection kind, and transfer
// time-outs. Each writes its figures as an HTTP query text.
#include <cstdint>
#include <sstream>
#include <string>

namespace TalvoTrans {

// The fields every record starts with, in the collector's key order.
struct SarnicStatHeader {
    explicit SarnicStatHeader(const char* kind) : act(kind) {}
    // "act=...&time=...&appid=...&userId=...&version=...&terminal=..."
    void writeHeader(std::ostringstream& out) const;
    void resetHeader();

    std::string act;
    uint32_t time = 0;
    uint32_t appid = 0;
    uint64_t userId = 0;
    uint32_t version = 0;
    uint32_t terminal = 0;
};

struct SarnicConnectEventStatStruct : SarnicStatHeader {
    SarnicConnectEventStatStruct();
    virtual ~SarnicConnectEventStatStruct() = default;

    // Appends "act=...&time=...&..." in the collector's key order; minDelay is left out while unset.
    virtual void writeQuery(std::ostringstream& out) const;
    // Every counter and delay 0, minDelay unset, connType 0.
    void reset();
    bool empty() const { return connFailCnt == 0 && connSuccCnt == 0; }

    static constexpr uint64_t kNoDelay = 0xFFFFFFFFu;

    uint32_t connFailCnt = 0;
    uint32_t connSuccCnt = 0;
    uint64_t minDelay = kNoDelay;
    uint64_t maxDelay = 0;
    uint64_t avgDelay = 0;
    uint16_t connType = 0;
    uint32_t connApiFailCnt = 0;
    uint64_t totalDelay = 0;  // not sent
};

struct SarnicAbnormalStatStruct : SarnicStatHeader {
    SarnicAbnormalStatStruct();
    virtual ~SarnicAbnormalStatStruct() = default;

    // The time-out counters are written only when non-zero.
    virtual void writeQuery(std::ostringstream& out) const;
    void reset();

    uint32_t udpTransTimeoutCnt = 0;
    uint32_t tcpTransTimeoutCnt = 0;
};

// "GET /c.gif?" query " HTTP/1.1\r\nHost: " host "\r\n\r\n"; an IPv6 literal host goes in brackets
std::string buildReportRequest(const std::string& query, const std::string& host);

}  // namespace TalvoTrans
