#pragma once
// The AP link's state, a plain value: STOPPED until started, CONNECTING while it races for an
// AP, CONNECTED while it has an active connection. Only the link's one transition function
// changes it.
#include <cstdint>

namespace nimbra {

enum class LinkState : uint32_t { kStopped = 0, kConnecting = 1, kConnected = 2 };

// "STOPPED", "CONNECTING", "CONNECTED", or "?".
const char* linkStateName(LinkState state);

}  // namespace nimbra
