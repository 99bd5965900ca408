// What the entry functions leave inside the library, where the host cannot look: the discovery
// and test flags of the session, the analytics proxy, and the SDK thread's solo thread.
#include <gtest/gtest.h>

#include "nimbra/Nimbra.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "nimbra/internal/discovery/LBSService.h"
#include "nimbra/internal/session/LoadStep.h"
#include "nimbra/internal/session/Runtime.h"

namespace nimbra {
namespace test {
namespace {

using svc::Runtime;

SDKInitExParam testLbs() {
    SDKInitExParam p;
    p.lbsTestIP = "127.0.0.1";
    p.lbsTestPort = 1;  // never answered; only the choice of discovery matters here
    return p;
}

TEST(EntryFunctionsCore, TestModeBelongsToTheSessionThatAskedForIt) {
    const SDKInitExParam plain;
    ASSERT_EQ(svc::init("app", "1.0", plain), 1);
    LBSService* standard = LBSService::instance();
    EXPECT_FALSE(Runtime::instance().testMode());
    // While initialised, initWithTest only counts: the running discovery stays.
    EXPECT_EQ(svc::initWithTest("app", "1.0", testLbs()), 2);
    EXPECT_EQ(LBSService::instance(), standard);
    EXPECT_FALSE(Runtime::instance().testMode());
    EXPECT_EQ(svc::deinit(), 1);
    EXPECT_EQ(svc::deinit(), 0);

    ASSERT_EQ(svc::initWithTest("app", "1.0", testLbs()), 1);
    EXPECT_NE(LBSService::instance(), standard);
    EXPECT_TRUE(Runtime::instance().testMode());
    EXPECT_FALSE(Runtime::instance().isApDEBUG());
    EXPECT_EQ(svc::deinit(), 0);
    // A later plain init is a plain session again.
    ASSERT_EQ(svc::init("app", "1.0", plain), 1);
    EXPECT_EQ(LBSService::instance(), standard);
    EXPECT_FALSE(Runtime::instance().testMode());
    EXPECT_EQ(svc::deinit(), 0);

    SDKInitExParam unusable;
    ASSERT_EQ(svc::initWithTest("app", "1.0", unusable), 1);
    EXPECT_TRUE(Runtime::instance().testMode());  // still test mode, standard discovery
    EXPECT_EQ(LBSService::instance(), standard);
    EXPECT_EQ(svc::deinit(), 0);
}

struct Proxy : svc::TalvoEventProxy {
    void reportStat(uint64_t, const char*, const char*, uint32_t) override {}
    void reportUriStat(uint64_t, const char*, uint64_t, const char*) override {}
    void reportEvent(const char*, const Dictionary&) override {}
};

TEST(EntryFunctionsCore, TheProxyCanBeWithdrawnAndEndsWithTheSession) {
    Proxy proxy;
    ASSERT_EQ(svc::init("app", "1.0", SDKInitExParam()), 1);
    svc::TalvoEventProxy* dummy = Runtime::instance().talvoProxy();
    svc::setTalvoEventProxy(&proxy);
    EXPECT_EQ(Runtime::instance().talvoProxy(), &proxy);
    svc::setTalvoEventProxy(nullptr);
    EXPECT_EQ(Runtime::instance().talvoProxy(), dummy);
    svc::setTalvoEventProxy(&proxy);
    EXPECT_EQ(svc::deinit(), 0);
    ASSERT_EQ(svc::init("app", "1.0", SDKInitExParam()), 1);
    EXPECT_EQ(Runtime::instance().talvoProxy(), dummy);  // not the freed proxy of before
    EXPECT_EQ(svc::deinit(), 0);
}

TEST(EntryFunctionsCore, NoThreadOfTheDispatcherOutlivesTheLastDeinit) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(svc::init("app", "1.0", SDKInitExParam()), 1);
        ASSERT_EQ(svc::deinit(), 0);
        EXPECT_EQ(svc::loadProcessObjects().dispatcher->liveSoloThreads(), 0);
        EXPECT_FALSE(svc::loadProcessObjects().dispatcher->isRunning());
    }
}

}  // namespace
}  // namespace test
}  // namespace nimbra
