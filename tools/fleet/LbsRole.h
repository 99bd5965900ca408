#pragma once
// The LBS role: every LBS server's behaviour. It binds a server's UDP and TCP sockets on one
// port number, reads each PCS_GetAPInfo request it is handed, and answers it (at once or after
// a delay, whole or broken as configured) through the engine, which owns the sockets. It owns
// the fleet thread's copy of the LBS configurations. Fleet thread only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fleet/Conn.h"
#include "fleet/Fleet.h"

namespace nimbra {
namespace fleet {

class LbsRole {
public:
    LbsRole(Fleet::Engine& engine, std::vector<LbsConfig> configs);

    size_t size() const { return m_configs.size(); }
    LbsConfig& config(size_t server) { return m_configs[server]; }

    // Binds server `server` on base's address: UDP picks the number, TCP takes the same one.
    // The handles not configured stay invalid; false (nothing left open) when it cannot bind.
    bool bind(size_t server, const platform::SockAddr& base, platform::SocketHandle* udp, platform::SocketHandle* tcp,
              uint16_t* port);
    // One request: a datagram (c null, from its sender) or a packet framed on a TCP connection.
    void onRequest(size_t server, const char* transport, const std::string& packet, Conn* c,
                   const platform::SockAddr* from);

private:
    // The packets of one answer, as many copies as configured.
    std::vector<std::string> answer(const LbsConfig& cfg, const std::string& traceId) const;

    Fleet::Engine& m_engine;
    std::vector<LbsConfig> m_configs;
};

}  // namespace fleet
}  // namespace nimbra
