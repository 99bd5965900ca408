#pragma once
// The common fixture of the statistics tests: a loop thread standing in for the transport
// thread, a loopback collector, a capture of the transport log, and a teardown that uninits
// the process-wide report objects on the loop, waits for the resolution thread to end by
// itself and checks that no socket and no thread is left behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ReportLoop.h"
#include "common/SocketAddress.h"
#include "sarnic/talvoTrans/TalvoReportManager.h"
#include "support/HttpCollector.h"
#include "support/NetTestSupport.h"

namespace nimbra {
namespace test {

class ReportFixture : public ::testing::Test {
protected:
    ~ReportFixture() override;

    static TalvoTrans::TalvoReportManager* sender() { return TalvoTrans::TalvoReportManager::getInstance(); }
    static const char* loopbackHost(platform::Family f) { return f == platform::Family::V4 ? "127.0.0.1" : "::1"; }

    // Inits the sender on the loop; true when init said so.
    bool initSender(const std::string& host, uint16_t port);
    // Starts the collector on `family` and points the sender at it by its address literal.
    void startCollectorAndSender(platform::Family family = platform::Family::V4);
    // Inits the connect statistics on the loop and waits for their first check, from which the
    // first minute counts.
    void startStatistics();
    bool waitAddressKnown();
    TransCommonV3::SocketAddress remoteAddress();

    int queueText(const std::string& text);
    uint32_t queued();
    uint32_t attempts();
    bool hasConnection();
    size_t logCount(const std::string& needle) const;

    ResourceSnapshot resources;
    TransLogCapture logs;
    HttpCollector collector;
    std::unique_ptr<ReportLoop> loop{new ReportLoop()};
    std::string host;
    uint16_t port = 0;
};

}  // namespace test
}  // namespace nimbra
