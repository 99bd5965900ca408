#pragma once
// Builds the packets an AP server sends: any message as one framed packet, and the pushes of
// every kind with their CRC. One PushBuilder per connection keeps what the pushes of that
// connection share: the next sequence number, the uid it logged in with, and its LZ4 stream
// (compressor state and ring buffer kept in step with the client's ring-buffer decoder).
// Lives on the fleet thread.
#include <cstdint>
#include <memory>
#include <string>

#include "fleet/Fleet.h"

namespace TransCommonV3 {
class Marshallable;
}

namespace nimbra {
namespace fleet {

// One framed packet (u32 length, u32 uri, u16 resCode, body); empty when it cannot be built.
std::string packetOf(uint32_t uri, const TransCommonV3::Marshallable& message, uint16_t resCode = 200);
// A frame around bytes that are already a body.
std::string frameOf(uint32_t uri, const std::string& body, uint16_t resCode = 200);
// The uri of the outer packet of a push kind.
uint32_t uriOf(PushKind kind, const Push& push);

class PushBuilder {
public:
    PushBuilder();
    ~PushBuilder();
    PushBuilder(const PushBuilder&) = delete;
    PushBuilder& operator=(const PushBuilder&) = delete;

    // A new login: the uid the pushes default to, and a fresh LZ4 stream.
    void startSession(uint64_t uid);
    uint64_t uid() const { return m_uid; }
    // The sequence number the next push without one of its own takes.
    uint64_t nextSeq() const { return m_nextSeq; }

    // One push as a whole packet; `crc` gets the CRC-32 of its body (the true one, whatever
    // the packet carries). Empty when it cannot be built (an LZ4 push over 64 KiB).
    std::string build(const Push& push, uint32_t* crc);
    // Appends `count` pushes to `out`. Pushes by uid (and their TL and RPC forms) are copied
    // from one built packet with only the sequence number changed, which is what lets one AP
    // fill a loopback link; the other kinds are built one by one.
    void appendMany(const Push& push, uint32_t count, std::string* out, uint32_t* crc, uint64_t* packetBytes);

private:
    class Lz4Stream;
    // The inner message of a push kind: its uri and its body without a header.
    uint32_t innerBody(PushKind kind, const Push& push, const std::string& body, uint64_t seq,
                       const std::string& crcText, std::string* out) const;
    uint64_t takeSeq(const Push& push);

    uint64_t m_uid = 0;
    uint64_t m_nextSeq = 1;
    std::unique_ptr<Lz4Stream> m_lz4;
    // The last body built from a pattern, with its CRC, so that floods do not hash every copy.
    uint32_t m_patternSize = 0;
    std::string m_pattern;
    uint32_t m_patternCrc = 0;
};

}  // namespace fleet
}  // namespace nimbra
