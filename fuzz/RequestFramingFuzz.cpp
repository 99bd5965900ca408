// The transport's receive-buffer framing: the input arrives in two reads (the split taken from
// the first byte); whatever was left of the first read is kept and the second appended, as the
// socket's input buffer does. Every packet must be delivered once, whole and inside the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    const std::size_t split = length ? data[0] % (length + 1) : 0;

    std::vector<std::string> delivered;
    auto deliver = [&](TransCommonV3::Request& r) {
        if (r.length < 10 || r.length > r.available()) __builtin_trap();
        // The body reader covers exactly the body.
        if (r.up.remaining() != r.length - 10) __builtin_trap();
        while (!r.up.empty() && !r.up.failed()) r.up.pop_varstr();
        delivered.emplace_back(r.packet(), r.length);
        return true;
    };
    std::string input(bytes, split);
    const TransCommonV3::FrameScan first = TransCommonV3::scanRequests(input.data(), input.size(), deliver);
    if (first.consumed > input.size()) __builtin_trap();
    bool malformed = first.malformed;
    if (!malformed) {
        input.erase(0, first.consumed);
        input.append(bytes + split, length - split);
        const TransCommonV3::FrameScan second = TransCommonV3::scanRequests(input.data(), input.size(), deliver);
        if (second.consumed > input.size()) __builtin_trap();
        malformed = second.malformed;
    }
    std::size_t offset = 0;
    for (const std::string& p : delivered) {
        if (offset + p.size() > length || p != std::string(bytes + offset, p.size())) __builtin_trap();
        offset += p.size();
    }
    // Without a malformed length, the whole-buffer scan finds the same packets.
    if (!malformed) {
        const TransCommonV3::FrameScan whole =
            TransCommonV3::scanRequests(bytes, length, [](TransCommonV3::Request&) { return true; });
        if (whole.packets != delivered.size() || whole.consumed != offset) __builtin_trap();
    }
    return 0;
}
