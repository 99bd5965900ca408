#pragma once
// The session state, the link status reported to delegates and the host's network status.

namespace nimbra {

enum State : int {
    NIMBRA_UNAVAILABLE = 0,  // not initialised, or de-initialised
    NIMBRA_CONNECTING = 1,   // initialised; no access point link is up
    NIMBRA_ANONYMOUS = 2,    // link up, no user logged in
    NIMBRA_LOGGING_IN = 3,   // a login request is under way
    NIMBRA_LOGGED_IN = 4,    // a user session is established
};

enum ConnectionStatus : int {
    DISCONNECTED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
};

// Only NETWORK_NONE is told apart from every other value.
enum NetworkStatus : int {
    NETWORK_NONE = 0,
    NETWORK_WIFI = 1,
    NETWORK_WWAN = 2,
    NETWORK_ETHERNET = 3,
};

}  // namespace nimbra
