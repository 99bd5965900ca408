#pragma once
// A small HTTP/1.1 server on loopback that plays the statistics collector: it accepts any
// number of connections, parses each request's line and headers (and skips a body by its
// Content-Length), records the request, and answers 200 with a one-pixel GIF unless told to
// stay silent. It notes how each connection ended. Runs on a thread of its own that start()
// starts and stop() (or the destructor) joins; every accessor is safe from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/Platform.h"

namespace nimbra {
namespace test {

class HttpCollector {
public:
    struct Request {
        std::string method;
        std::string target;   // as sent: path and query
        std::string version;  // "HTTP/1.1"
        std::string path;
        std::string query;                                         // after '?', empty when none
        std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
        std::vector<std::pair<std::string, std::string>> params;   // the query split at '&' and '='
        size_t rawLength = 0;                                      // bytes of the request on the wire
        int connection = 0;                                        // 1 for the first connection accepted, and so on

        // The value of the first header of that name (case-insensitive); empty when absent.
        std::string header(const std::string& name) const;
        size_t headerCount(const std::string& name) const;
        std::vector<std::string> keys() const;
        // The value of the first parameter of that key; empty when absent.
        std::string param(const std::string& key) const;
        bool hasParam(const std::string& key) const;
    };

    enum class Reply { Ok, OkThenClose, Silent };

    HttpCollector() = default;
    ~HttpCollector();
    HttpCollector(const HttpCollector&) = delete;
    HttpCollector& operator=(const HttpCollector&) = delete;

    // Listens on "127.0.0.1" or "::1", port 0, and starts serving; returns the port, 0 on failure.
    uint16_t start(platform::Family family);
    void stop();
    void setReply(Reply reply) { m_reply.store(reply); }

    std::vector<Request> requests() const;
    size_t requestCount() const;
    int accepted() const { return m_accepted.load(); }
    // Connections the client ended (end of stream or reset).
    int endedByClient() const { return m_endedByClient.load(); }
    int open() const;
    // Anything that was not a well-formed HTTP/1.1 request.
    std::vector<std::string> faults() const;

    // Waits (scaled) until `n` requests have arrived.
    bool waitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    bool waitEndedByClient(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

private:
    struct Connection {
        platform::SocketHandle handle;
        int index;
        std::string buffer;
    };

    void serve();
    void acceptOne();
    // False when the connection is finished and must be closed.
    bool readFrom(Connection& c);
    // Cuts every complete request at the front of the buffer; false on a malformed one.
    bool parse(Connection& c);
    void fault(const std::string& what);

    platform::SocketHandle m_listener = platform::kInvalidSocket;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<Reply> m_reply{Reply::Ok};
    std::vector<Connection> m_connections;  // serving thread only
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_endedByClient{0};
    std::atomic<int> m_open{0};

    mutable std::mutex m_mutex;  // guards the two below
    std::vector<Request> m_requests;
    std::vector<std::string> m_faults;
};

}  // namespace test
}  // namespace nimbra
