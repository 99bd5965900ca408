/*
 * Turns the collector's growing request list into fleet events, with m_reportsSeen marking how far
 * poll() has read.
 */
#include "fleet/CollectorRole.h"

#include <vector>

#include "fleet/FleetEngine.h"
#include "support/HttpCollector.h"

namespace nimbra {
namespace fleet {

CollectorRole::CollectorRole(Fleet::Engine& engine) : m_engine(engine) {}

// Defined here because unique_ptr needs the complete HttpCollector, which the header only
// forward-declares.
CollectorRole::~CollectorRole() = default;

uint16_t CollectorRole::start(platform::Family family) {
    m_http.reset(new test::HttpCollector());
    return m_http->start(family);
}

void CollectorRole::stop() {
    if (m_http) m_http->stop();
}

void CollectorRole::poll() {
    if (!m_http) return;
    const std::vector<test::HttpCollector::Request> reqs = m_http->requests();
    // With 3 requests seen and 5 listed, this emits entries 3 and 4.
    for (; m_reportsSeen < reqs.size(); ++m_reportsSeen) {
        FleetEvent e;
        e.event = "report";
        e.role = "collector";
        e.server = 0;
        e.length = reqs[m_reportsSeen].rawLength;
        e.text = reqs[m_reportsSeen].target;
        m_engine.emit(std::move(e));
    }
}

}  // namespace fleet
}  // namespace nimbra
