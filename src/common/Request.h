#pragma once
// A received packet read in place from a receive buffer: the 10-byte header, then an Unpack
// positioned at the body. Neither copies nor owns the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Unpack.h"

namespace TransCommonV3 {

struct Header {
    static constexpr std::size_t kSize = 10;
    uint32_t length = 0;
    uint32_t uri = 0;
    uint16_t resCode = 200;
};

class Request : public Header {
public:
    enum HeadStatus {
        kComplete,    // the whole packet is available
        kIncomplete,  // fewer bytes than the header or the packet length
        kMalformed,   // a length below the header size: no packet can end there
    };

    Request(const void* data, std::size_t available)
        : up(data, available), m_packet(static_cast<const char*>(data)), m_available(available) {}

    // Reads the header through the Unpack (short reads follow the Unpack rules). When complete,
    // the Unpack then covers exactly the body.
    HeadStatus readHead();
    // True when the whole packet is available. A length below 10 is never complete, so a caller
    // advancing by length cannot stall on it.
    bool head() { return readHead() == kComplete; }

    const char* packet() const { return m_packet; }
    std::size_t available() const { return m_available; }

    Unpack up;

private:
    const char* m_packet;
    std::size_t m_available;
};

// A uri as log lines show it: "uri(" uri >> 8 "|" uri & 255 ")", e.g. uri(2082|88).
std::string uriText(uint32_t uri);

// The outcome of cutting a receive buffer into packets.
struct FrameScan {
    std::size_t consumed = 0;  // bytes of whole packets handed out
    std::size_t packets = 0;
    bool malformed = false;  // stopped at a length below 10: the stream cannot be resynchronised
};

// Hands every complete packet at the front of data to onPacket(Request&) in order; stops at the
// first incomplete or malformed one, or when onPacket returns false. The bytes after consumed
// belong to a packet still to come.
template <typename OnPacket> FrameScan scanRequests(const char* data, std::size_t size, OnPacket&& onPacket) {
    FrameScan scan;
    while (size - scan.consumed >= Header::kSize) {
        Request request(data + scan.consumed, size - scan.consumed);
        const Request::HeadStatus status = request.readHead();
        if (status == Request::kMalformed) {
            scan.malformed = true;
            break;
        }
        if (status != Request::kComplete) break;
        scan.consumed += request.length;
        ++scan.packets;
        if (!onPacket(request)) break;
    }
    return scan;
}

}  // namespace TransCommonV3
