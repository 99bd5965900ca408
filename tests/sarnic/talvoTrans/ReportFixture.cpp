/*
 * Sets up and tears down the collector, sender and statistics for the report tests, and gives them
 * access to the sender's state. Calls that change or count something go through the loop and wait
 * for its answer. The destructor undoes everything in order and then checks that no socket or
 * thread remains.
 */
#include "ReportFixture.h"

#include "common/DnsAnalysisThread.h"
#include "sarnic/talvoTrans/StatReportManager.h"
#include "support/TestClock.h"

namespace nimbra {
namespace test {

using TalvoTrans::StatReportManager;
using TransCommonV3::DnsAnalysisThread;

// The sender and statistics let go of the loop's selector before the loop is destroyed. Handles
// and threads are counted last, when nothing should be running.
ReportFixture::~ReportFixture() {
    if (loop) {
        loop->call([] {
            TalvoTrans::TalvoReportManager::getInstance()->unInit();
            StatReportManager::getInstance()->unInit();
        });
        loop.reset();
    }
    EXPECT_TRUE(waitUntil([] { return DnsAnalysisThread::getInstance()->joinIfIdle(); }))
        << "the resolution thread did not end with nothing registered";
    collector.stop();
    EXPECT_TRUE(resources.handlesBack()) << "a socket was left open";
    EXPECT_TRUE(resources.threadsBack()) << "a thread was left running";
}

bool ReportFixture::initSender(const std::string& h, uint16_t p) {
    bool ok = false;
    // The lambda captures by reference, so this relies on call returning only after it has run.
    EXPECT_TRUE(loop->call([&] { ok = sender()->init(&loop->selector(), h, p); }));
    return ok;
}

void ReportFixture::startCollectorAndSender(platform::Family family) {
    port = collector.start(family);
    // Port 0 means the collector did not start.
    ASSERT_NE(port, 0);
    host = loopbackHost(family);
    ASSERT_TRUE(initSender(host, port));
    ASSERT_TRUE(waitAddressKnown());
}

void ReportFixture::startStatistics() {
    ASSERT_TRUE(loop->call([&] { StatReportManager::getInstance()->init(&loop->selector()); }));
    // The first check sets the start of the minute. A clock moved before it would not count
    // towards that minute.
    ASSERT_TRUE(waitUntil(
        [&] { return loop->get<uint32_t>([] { return StatReportManager::getInstance()->lastReportSec(); }) != 0; }));
}

bool ReportFixture::waitAddressKnown() {
    return waitUntil([] {
        TransCommonV3::SocketAddress a;
        return sender()->remoteAddress(&a);
    });
}

TransCommonV3::SocketAddress ReportFixture::remoteAddress() {
    TransCommonV3::SocketAddress a;
    // The result is not checked: without a known address the default one is returned.
    sender()->remoteAddress(&a);
    return a;
}

int ReportFixture::queueText(const std::string& text) {
    return loop->get<int>([&] { return sender()->sendData(text); });
}

uint32_t ReportFixture::queued() {
    return loop->get<uint32_t>([] { return sender()->queuedCount(); });
}

uint32_t ReportFixture::attempts() {
    return loop->get<uint32_t>([] { return sender()->connectAttempts(); });
}

bool ReportFixture::hasConnection() {
    return loop->get<bool>([] { return sender()->hasConnection(); });
}

// Counts matching lines, so two hits in one line count once.
size_t ReportFixture::logCount(const std::string& needle) const {
    size_t n = 0;
    for (const std::string& l : logs.lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace test
}  // namespace nimbra
