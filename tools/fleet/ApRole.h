#pragma once
// The AP role: every AP server's session behaviour. It runs the session on each AP connection
// the engine accepts (key exchange, scripted logins, pongs, logouts), reads every upstream packet
// it is handed, and writes the pushes, force-outs and misbehaviours it is told to or that its
// configured rate asks for, through the engine, which owns the sockets and the connections.
// It owns the fleet thread's copy of the AP configurations. Fleet thread only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fleet/Conn.h"
#include "fleet/Fleet.h"

namespace nimbra {
namespace fleet {

class ApRole {
public:
    ApRole(Fleet::Engine& engine, std::vector<ApConfig> configs);

    size_t size() const { return m_configs.size(); }
    ApConfig& config(size_t server) { return m_configs[server]; }

    // A connection just accepted on an AP: the key exchange, as the AP's configuration says.
    void onAccept(Conn& c);
    // One whole upstream packet of an AP connection.
    void onPacket(Conn& c, const std::string& packet);
    // The key exchange due on c (late), the rate pushes owed to it; lowers *wait to when the
    // rate wants the loop back.
    void tick(Conn& c, uint64_t nowMicros, uint64_t* wait);
    // Tops up c's output from its running bursts; the engine calls it before each write.
    void refill(Conn& c);
    void keyExchange(Conn& c);

    // Commands to an AP's connections (conn 0: every one that qualifies, as Fleet says).
    void push(size_t ap, uint64_t conn, const Push& p, uint32_t count);
    void forceOut(size_t ap, uint64_t conn, uint32_t code, const std::string& desc);
    void misbehave(size_t ap, uint64_t conn, Misbehaviour what, const Push& p);
    void sendKeyExchange(size_t ap, uint64_t conn);
    void sendRaw(size_t ap, uint64_t conn, const std::string& bytes);

private:
    template <typename F> void forAp(size_t ap, uint64_t conn, bool needKey, F&& f);
    void startPushes(Conn& c, const Push& p, uint32_t count);
    void ratePushes(Conn& c, uint64_t nowMicros);
    void doMisbehave(Conn& c, Misbehaviour what, const Push& p);

    Fleet::Engine& m_engine;
    std::vector<ApConfig> m_configs;
};

}  // namespace fleet
}  // namespace nimbra
