// The readers built on the throwing views: the versioned session messages and the routed
// envelopes with their TLV headers. A read that throws must throw MarshalError with one of the known texts; one
// that succeeds must write bytes that read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/MarshalError.h"
#include "common/Pack.h"
#include "common/Unpack.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"

namespace {

using namespace nimbra::protocol::service;
using TransCommonV3::Marshallable;

// The pick is taken modulo 10, so every first byte names a message: 13 gives case 3, PCS_APLogin,
// and 19 falls to the default, PAPRouterHeaders. The entry point calls this twice with the same
// pick, so that the second read uses the same type as the first.
std::unique_ptr<Marshallable> make(uint8_t pick) {
    switch (pick % 10) {
        case 0: return std::unique_ptr<Marshallable>(new PAPRouter());
        case 1: return std::unique_ptr<Marshallable>(new PAPRouterRsp());
        case 2: return std::unique_ptr<Marshallable>(new TransCommonV3::PCS_APLoginRes());
        case 3: return std::unique_ptr<Marshallable>(new TransCommonV3::PCS_APLogin());
        case 4: return std::unique_ptr<Marshallable>(new TransCommonV3::PCS_APPong());
        case 5: return std::unique_ptr<Marshallable>(new TransCommonV3::PCS_APPing());
        case 6: return std::unique_ptr<Marshallable>(new TransCommonV3::PCS_APForceOut());
        case 7: return std::unique_ptr<Marshallable>(new TransCommonV3::PCS_APLogoutRes());
        case 8: return std::unique_ptr<Marshallable>(new TransCommonV3::PCS_APLogout());
        default: return std::unique_ptr<Marshallable>(new PAPRouterHeaders());
    }
}

// Compares the whole text, so a MarshalError with new or changed wording traps until it is listed
// here.
bool known(const char* text) {
    static const char* const texts[] = {
        "pop_uint8: not enough data", "pop_uint16: not enough data",  "pop_uint32: not enough data",
        "pop_int64: not enough data", "peek_uint32: not enough data", "pop_fetch_ptr: not enough data",
        "TLV: not enough data",       "TLV_finish: not end properly", "TLV: bad element length",
        "VS: not enough data",
    };
    for (const char* t : texts)
        if (std::strcmp(t, text) == 0) return true;
    return false;
}

// Every message written here was read without failure, so a pack that fails is trapped and not
// treated as a dropped input.
std::string written(const Marshallable& m) {
    TransCommonV3::PackBlockBuffer buffer;
    TransCommonV3::Pack pack(buffer);
    m.marshal(pack);
    if (pack.failed()) __builtin_trap();
    return pack.size() ? std::string(pack.data(), pack.size()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    auto message = make(pick);
    // An input of one byte leaves an empty view, so each message is also tried with no data at
    // all.
    TransCommonV3::Unpack unpack(data + 1, size - 1);
    try {
        message->unmarshal(unpack);
    } catch (const TransCommonV3::MarshalError& e) {
        if (!known(e.what())) __builtin_trap();
        return 0;
    }
    if (unpack.remaining() > size - 1) __builtin_trap();
    // A read can also fail without throwing, by setting this flag; the message may then be half
    // filled and is not written back.
    if (unpack.failed()) return 0;
    // The first writing is the reference, not the input: the reader may leave bytes unread at the
    // end, which a rewritten message would not contain.
    const std::string once = written(*message);
    auto again = make(pick);
    TransCommonV3::Unpack reread(once.data(), once.size());
    try {
        again->unmarshal(reread);
    } catch (const TransCommonV3::MarshalError&) {
        // These bytes came from the message's own marshal, so here even a known error text is a
        // failure.
        __builtin_trap();
    }
    if (reread.failed() || written(*again) != once) __builtin_trap();
    return 0;
}
