#pragma once
// What the fleet thread keeps of each socket it owns: a listener of one role's server, and a
// TCP connection with its buffers and the AP session state the AP role keeps on it. The engine
// owns every Listener and Conn and reads and writes their sockets; the roles read and change a
// connection's state through it. Fleet thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "common/platform/Platform.h"
#include "fleet/Fleet.h"
#include "fleet/PushBuilder.h"

namespace nimbra {
namespace fleet {

enum class Kind : uint8_t { LbsUdp, LbsTcp, Ap };

struct Listener {
    platform::SocketHandle handle = platform::kInvalidSocket;
    Kind kind = Kind::Ap;
    size_t server = 0;
};

// A push command of more than one push, written in batches as the connection drains.
struct Burst {
    Push push;
    uint32_t left = 0;
    uint32_t total = 0;
    uint64_t bytes = 0;
    uint32_t crc = 0;
};

struct Conn {
    uint64_t id = 0;
    Kind kind = Kind::Ap;
    size_t server = 0;
    platform::SocketHandle handle = platform::kInvalidSocket;
    platform::SockAddr peer;
    std::string in;
    std::string out;
    size_t outAt = 0;
    bool closed = false;
    bool silent = false;
    bool finPending = false;
    bool finSent = false;
    uint64_t finAt = 0;
    bool keySent = false;
    uint64_t keyDue = 0;  // steady micros; 0 when none is due
    bool loggedIn = false;
    uint32_t logins = 0;
    PushBuilder pushes;
    uint64_t rateLast = 0;
    double rateCredit = 0;
    std::deque<Burst> bursts;
    // A packet written one byte at a time once `out` has been written up to trickleAfter.
    std::string trickle;
    size_t trickleAt = 0;
    size_t trickleAfter = 0;
    uint64_t trickleDue = 0;
};

}  // namespace fleet
}  // namespace nimbra
