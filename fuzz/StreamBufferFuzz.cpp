// The AP link's packet cutter: the input is cut into pieces (sizes taken from its first bytes)
// and fed piece by piece. The packets taken out must be the stream's own bytes, in order, each at
// least a header long, and must match what the receive-buffer scan finds in the whole stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Request.h"
#include "nimbra/internal/proto/StreamBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const std::size_t pieceA = data[0] % 32 + 1;
    const std::size_t pieceB = data[1] % 32 + 1;
    const char* stream = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;

    nimbra::svc::StreamBuffer buffer;
    std::vector<std::string> cut;
    bool malformed = false;
    std::size_t fed = 0;
    for (int turn = 0; fed < length && !malformed; ++turn) {
        const std::size_t piece = std::min(length - fed, turn % 2 ? pieceB : pieceA);
        buffer.append(stream + fed, piece);
        fed += piece;
        std::string packet;
        for (std::size_t guard = 0; guard <= length; ++guard) {
            const auto result = buffer.nextPacket(packet);
            if (result == nimbra::svc::StreamBuffer::Cut::kMalformed) malformed = true;
            if (result != nimbra::svc::StreamBuffer::Cut::kPacket) break;
            if (packet.size() < 10) __builtin_trap();
            cut.push_back(packet);
        }
    }

    std::vector<std::string> scanned;
    const TransCommonV3::FrameScan scan = TransCommonV3::scanRequests(stream, length, [&](TransCommonV3::Request& r) {
        scanned.emplace_back(r.packet(), r.length);
        return true;
    });
    std::size_t offset = 0;
    for (const std::string& p : cut) {
        if (p != std::string(stream + offset, p.size())) __builtin_trap();
        offset += p.size();
    }
    // The scan needs 10 bytes where the cutter needs 4, so they agree up to a short tail.
    if (scanned.size() != cut.size() || scan.consumed != offset) __builtin_trap();
    if (offset + buffer.total() != fed) __builtin_trap();
    return 0;
}
