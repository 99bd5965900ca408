#pragma once
// The collector role: the fleet's HTTP statistics collector, which serves on a thread of its
// own. This role owns it, starts and stops it with the fleet, and turns each request it has
// taken into one "report" event. start() and stop() run where the fleet starts and stops, while
// the fleet thread is not running; poll() runs on the fleet thread; collector() from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/platform/Platform.h"
#include "fleet/Fleet.h"

namespace nimbra {
namespace fleet {

class CollectorRole {
public:
    explicit CollectorRole(Fleet::Engine& engine);
    ~CollectorRole();
    CollectorRole(const CollectorRole&) = delete;
    CollectorRole& operator=(const CollectorRole&) = delete;

    // Starts serving on the loopback address of that family; the port, 0 when it cannot.
    uint16_t start(platform::Family family);
    void stop();
    // Whether the fleet has a collector (started, even if it has stopped since).
    bool present() const { return m_http != nullptr; }
    test::HttpCollector* collector() { return m_http.get(); }
    // One "report" event for each request taken since the last poll.
    void poll();

private:
    Fleet::Engine& m_engine;
    std::unique_ptr<test::HttpCollector> m_http;
    size_t m_reportsSeen = 0;
};

}  // namespace fleet
}  // namespace nimbra
