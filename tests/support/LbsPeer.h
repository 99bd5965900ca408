#pragma once
// A minimal LBS server on loopback for the discovery tests: answers every PCS_GetAPInfo that
// arrives over UDP or TCP (one port number for both) with fixed bytes, or stays silent, and
// counts what it saw. Runs its own thread; every wait is bounded.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Platform.h"

namespace nimbra {
namespace test {

// A framed PCS_GetAPInfoRes listing `aps` (ip, ports) in its plain list.
std::string apInfoAnswer(const std::vector<std::pair<std::string, std::vector<uint16_t>>>& aps,
                         const std::string& localIpV6 = std::string());

class LbsPeer {
public:
    struct Options {
        bool udp = true;
        bool tcp = true;
        bool silent = false;
        std::string answer;  // sent whole for every request
    };

    explicit LbsPeer(Options options);
    ~LbsPeer();
    LbsPeer(const LbsPeer&) = delete;
    LbsPeer& operator=(const LbsPeer&) = delete;

    // Binds 127.0.0.1 (UDP and TCP on the same port) and starts serving; the port, 0 on failure.
    uint16_t start();
    void stop();
    void setAnswer(const std::string& answer);
    void setSilent(bool silent) { m_silent.store(silent); }

    int datagrams() const { return m_datagrams.load(); }
    int connects() const { return m_connects.load(); }
    int tcpRequests() const { return m_tcpRequests.load(); }
    int requests() const { return datagrams() + tcpRequests(); }

private:
    void run();

    Options m_options;
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_datagrams{0};
    std::atomic<int> m_connects{0};
    std::atomic<int> m_tcpRequests{0};
    platform::SocketHandle m_udp = platform::kInvalidSocket;
    platform::SocketHandle m_listener = platform::kInvalidSocket;
    std::thread m_thread;
    std::string m_answer;  // the serving thread's own; setAnswer hands it a new one
    std::string m_nextAnswer;
    std::atomic<bool> m_answerChanged{false};
};

}  // namespace test
}  // namespace nimbra
