// The always-on owner check: a call from a thread other than the owner is logged with both
// thread ids and, in the test builds, aborts; the event loop and the TCP sessions use it, and a
// session's close state moves only through its one transition.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/SelectorEPoll.h"
#include "common/ThreadOwner.h"
#include "common/TimerFd.h"
#include "common/platform/Platform.h"
#include "sarnic/tcpTrans/TcpSession.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

using namespace TransCommonV3;

namespace {

// Logs instead of aborting for the test's length, so that the log line can be read.
class LoggedOwnerCheck : public ::testing::Test {
protected:
    void SetUp() override { setWrongThreadAborts(false); }
    void TearDown() override { setWrongThreadAborts(m_aborted); }
    nimbra::test::TransLogCapture m_log;
    const bool m_aborted = wrongThreadAborts();
};

// Runs `call` on a thread of its own and returns that thread's id.
template <class Call> uint64_t onOtherThread(Call call) {
    uint64_t id = 0;
    std::thread t([&] {
        id = nimbra::platform::currentThreadId();
        call();
    });
    t.join();
    return id;
}

TEST(ThreadOwner, TestBuildsAbortOnAWrongThreadCall) {
    EXPECT_TRUE(wrongThreadAborts()) << "the tests are built with NIMBRA_ABORT_ON_WRONG_THREAD";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ThreadOwner owner;
            owner.bindToCurrentThread();
            std::thread t([&] { owner.check("owned"); });
            t.join();
        },
        "");
}

TEST_F(LoggedOwnerCheck, WrongThreadCallLogsTheOperationAndBothThreadIds) {
    ThreadOwner owner;
    owner.bindToCurrentThread();
    owner.check("fromTheOwner");
    const uint64_t other = onOtherThread([&] { owner.check("fromAnother"); });
    EXPECT_FALSE(m_log.contains("fromTheOwner"));
    EXPECT_TRUE(m_log.contains("wrong thread: fromAnother owner thread:" + std::to_string(owner.ownerId()) +
                               " calling thread:" + std::to_string(other)));
}

TEST_F(LoggedOwnerCheck, WithoutAnOwnerEveryThreadPasses) {
    ThreadOwner owner;
    onOtherThread([&] { owner.check("beforeBind"); });
    owner.bindToCurrentThread();
    owner.release();
    onOtherThread([&] { owner.check("afterRelease"); });
    EXPECT_FALSE(m_log.contains("wrong thread"));
}

// The loop belongs to the thread inside run(): its operations called elsewhere meanwhile are
// caught, and set-up and take-down while it does not run are not.
TEST_F(LoggedOwnerCheck, EventLoopOperationsOffTheLoopThreadAreCaughtWhileItRuns) {
    struct Idle : TimerHandler {
        void onTimer() override {}
    } handler;
    SelectorEPoll sel;
    sel.addTimerHandler(&handler);  // before run(): any thread
    std::atomic<bool> stop{false};
    std::thread loop([&] { nimbra::test::runLoopUntil(sel, [&] { return stop.load(); }); });
    ASSERT_TRUE(nimbra::test::waitUntil([&] { return sel.running(); }));
    EXPECT_FALSE(sel.isInLoopThread());
    // Reads only, so that the stray calls race on nothing once logged.
    (void)sel.isRegistered(nullptr);
    (void)sel.socketCount();
    stop = true;
    loop.join();
    EXPECT_TRUE(m_log.contains("TransCommonV3::SelectorEPoll::isRegistered"));
    EXPECT_TRUE(m_log.contains("TransCommonV3::SelectorEPoll::socketCount"));
    const size_t before = m_log.lines().size();
    sel.removeTimerHandler(&handler);  // after run(): any thread again
    EXPECT_EQ(m_log.lines().size(), before);
}

TEST_F(LoggedOwnerCheck, SessionBelongsToTheThreadThatCreatedIt) {
    TcpTransV1::TcpSession session(7, std::make_shared<TcpTransV1::svc::TcpProtoAdapterImpl>(), nullptr, true, 0);
    session.setConnectTimeout(100);
    EXPECT_FALSE(m_log.contains("wrong thread"));
    onOtherThread([&] { session.setConnectTimeout(200); });
    EXPECT_TRUE(m_log.contains("TcpTransV1::TcpSession::setConnectTimeout"));
}

// Only an open session moves, and only to a state that reports or needs no report.
TEST_F(LoggedOwnerCheck, CloseStateLeavesOpenOnceAndNeverReturns) {
    using S = TcpTransV1::TcpSession;
    const S::CloseState ends[] = {S::kConnectTimeoutReported, S::kTransTimeoutReported, S::kClosedByUser};
    for (S::CloseState first : ends) {
        S session(8, std::make_shared<TcpTransV1::svc::TcpProtoAdapterImpl>(), nullptr, true, 0);
        EXPECT_EQ(session.closeState(), S::kOpen);
        EXPECT_TRUE(session.changeCloseState(first)) << first;
        for (S::CloseState next : {S::kOpen, S::kConnectTimeoutReported, S::kTransTimeoutReported, S::kClosedByUser}) {
            EXPECT_FALSE(session.changeCloseState(next)) << first << " to " << next;
            EXPECT_EQ(session.closeState(), first);
        }
    }
    S open(9, std::make_shared<TcpTransV1::svc::TcpProtoAdapterImpl>(), nullptr, true, 0);
    EXPECT_FALSE(open.changeCloseState(S::kOpen));
    EXPECT_TRUE(m_log.contains("close state 0 cannot become 0"));
}

}  // namespace
