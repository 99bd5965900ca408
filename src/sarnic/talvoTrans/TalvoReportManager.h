#pragma once
// The process-wide report sender of the transport statistics. Each start of the transport
// thread inits it with its selector and the collector setting (collectorHost(),
// collectorPort()) and the loop's end uninits it; the facade pauses it while no transport runs.
// The collector defaults to a placeholder name under the special-use "invalid" domain, which
// fails on the machine itself, so that a build left at its defaults sends nothing anywhere, not
// even a name query.
#include <cstdint>
#include <string>

#include "common/ISingleton.h"
#include "common/SimpleHttpReportData.h"

namespace TalvoTrans {

class TalvoReportManager : public TransCommonV3::SimpleHttpReportData,
                           public TransCommonV3::ISingleton<TalvoReportManager> {
public:
    static constexpr const char* kDefaultCollectorHost = "collector.invalid";
    static constexpr uint16_t kDefaultCollectorPort = 80;

    bool init(TransCommonV3::SelectorEPoll* selector, const std::string& host, uint16_t port) override;

    // The collector the transport's start-up passes to init; a change applies from the next
    // start of the transport. False, and nothing changed, for port 0 or a host that validHost refuses. Any
    // thread.
    static bool setCollector(const std::string& host, uint16_t port);
    static std::string collectorHost();
    static uint16_t collectorPort();

private:
    friend class TransCommonV3::ISingleton<TalvoReportManager>;
    TalvoReportManager() = default;
    ~TalvoReportManager() override = default;
};

}  // namespace TalvoTrans
