// A host program's view: only the exported headers and the shared library. Everything here
// crosses the library boundary (libnimbra.so, or nimbra.dll under Wine).
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "nimbra/Nimbra.h"

namespace {

using namespace nimbra;

// Exercises the library from the host's side of the boundary: exceptions caught here, log lines
// delivered to host sinks, value types built, copied and read back, and virtual calls made through
// exported interfaces. The tests share only the library's logger registration, which the one test
// that uses it sets up and undoes. The small host structs implement the callback interfaces, and
// slotOf turns a pointer to a virtual member into its table index, so that the last test can pin
// the order of the operations before it calls some of them.
TEST(HostBoundary, OutOfRangeExceptionReachesTheHost) {
    Dictionary d;
    d.add("k", "v");
    EXPECT_THROW(d.itemAt(1), std::out_of_range);
    try {
        d.itemAt(-1);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("itemAt"), std::string::npos);
    }
    EXPECT_EQ(d.count(), 1);
}

TEST(HostBoundary, NimbraExceptionIsCatchableAsRuntimeError) {
    try {
        throw NimbraException("f.cpp", 1, "g", "m");
    } catch (const std::runtime_error& e) {
        // The number and the third argument go inside the brackets, between the file name and the
        // message.
        EXPECT_STREQ(e.what(), "f.cpp: [1 | g] m");
    }
}

// Stores each line as level, space, text, so level 4 with text "abc" becomes "4 abc". The lock
// covers appending only; the test reads the vector directly, after both sinks have been
// unregistered.
struct HostSink : NimbraLogger {
    void log(int level, const char* text) override {
        std::lock_guard<std::mutex> g(mutex);
        lines.emplace_back(std::to_string(level) + " " + text);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(HostBoundary, LibraryLinesReachTheHostSinks) {
    HostSink primary, extra;
    setNimbraLogger(&primary);
    addNimbraLogger(&extra);
    UInt32tSet ids;
    ZuPBrocastGroups g(ZuPBrocastGroups::Group);
    // The object was built with type Group, and this call needs AppID, so it is refused with one
    // log line.
    g.subscribeAppId(ids);  // a usage error the library logs
    // Both sinks are locals of this test, so the library must let go of them before they are
    // destroyed.
    removeNimbraLogger(&extra);
    setNimbraLogger(nullptr);
    // Fatal on failure, because the checks below index the first line.
    ASSERT_EQ(primary.lines.size(), 1u);
    EXPECT_EQ(primary.lines, extra.lines);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // for the level that HostSink put in front.
    EXPECT_EQ(primary.lines[0].rfind("4 ", 0), 0u);
    EXPECT_NE(primary.lines[0].find("mType == AppID"), std::string::npos);
}

// The minimum level through the shared library: below it the host gets nothing.
TEST(HostBoundary, TheHostSetsTheLowestLevelItGets) {
    HostSink sink;
    addNimbraLogger(&sink);
    EXPECT_EQ(nimbraLogLevel(), 0);
    setNimbraLogLevel(4);
    EXPECT_EQ(nimbraLogLevel(), 4);
    svc::addDelegate(nullptr);  // an info line
    svc::logout();              // "Nimbra not ready!", an error line
    setNimbraLogLevel(99);
    EXPECT_EQ(nimbraLogLevel(), 5);
    svc::logout();
    setNimbraLogLevel(0);
    removeNimbraLogger(&sink);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "4 [ERROR] logout | Nimbra not ready!");
}

TEST(HostBoundary, EveryValueTypeIsUsable) {
    Code c = Codes::BAD_REQUEST("SDK not init");
    EXPECT_EQ(c.value(), 400u);
    EXPECT_STREQ(c.desc(), "Bad Request: SDK not init");
    EXPECT_EQ(LoginCodes::LGC_OVERLOADED(nullptr).value(), 406u);
    EXPECT_EQ(KickedCodes::KC_TOKEN_EXPIRED(nullptr).value(), 1004u);
    EXPECT_EQ(TokenCodes::TC_WILL_EXPIRE(nullptr).value(), 2999u);
    EXPECT_EQ(Code(), Code(0xFFFFFFFFu, nullptr, nullptr));

    Dictionary h;
    h.add("a", "1");
    Message m(h, Data("xy", 2, "raw"));
    Message copy = m;
    EXPECT_EQ(copy, m);
    // Compared by length, since the two bytes were passed with an explicit size and no terminator
    // is promised.
    EXPECT_EQ(std::memcmp(copy.body().content(), "xy", 2), 0);
    EXPECT_STREQ(copy.headers().itemAt(0)->value, "1");
    EXPECT_EQ(Message::empty().body().size(), 0);

    EXPECT_EQ(ServiceId("s", "f").functionName(), "f");
    RPCOptions o;
    EXPECT_EQ(o.timeoutIntervalAt(0), kDefaultTimeoutInterval);
    EXPECT_EQ(IPEndPoint("::1", 80).type(), 1u);

    DigitGroups dg(DigitGroup(1, 2));
    EXPECT_TRUE(dg.groupAt(0).isValid());
    StringGroups sg(2, "a", "b");
    EXPECT_STREQ(sg.groupAt(1), "b");
    UInt32tSet ids;
    ids.insert(3);
    ZuPBrocastGroups ag(ZuPBrocastGroups::AppGroup);
    ag.addAppGroup(1, 2, ids);
    // Reads from a temporary copy, so the id set has to survive the copy constructor.
    EXPECT_EQ(ZuPBrocastGroups(ag).appIdSetAt(0).valueAt(0), 3u);

    APLoginToken t;
    t.ticket = "secret";
    APLoginToken moved(std::move(t));
    EXPECT_EQ(moved.ticket, "secret");
    SDKInitExParam p;
    p.apTestIP = "127.0.0.1";
    SDKInitExParam p2 = p;
    EXPECT_EQ(p2.apTestIP, "127.0.0.1");
    EXPECT_STREQ(TokenType::TYPE_OVERSEAS, "Overseas");
}

// The host's implementations of the callback interfaces.
struct HostDelegate : DummyDelegate {
    void onNimbraKicked(const Code& c) override { kicked = c.value(); }
    unsigned kicked = 0;
};
struct HostProvider : APLoginTokenProvider {
    APLoginToken getToken() override {
        APLoginToken t;
        t.uid = 7;
        return t;
    }
};
// Creating an object of this type proves that no operation beyond these four is pure virtual; a
// new one would stop the test from compiling.
struct HostListener : RkServiceListener {
    void onRecvRaw(uint32_t, const char*, uint32_t) override {}
    void onUidMessage(uint32_t, const Message&) override {}
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const Message&) override {}
    void onRpcMessage(uint32_t, const Message&) override {}
};

// Itanium C++ ABI: a pointer to a virtual member holds 1 + the slot's byte offset.
template <typename M> long slotOf(M member) {
    static_assert(sizeof(M) == 2 * sizeof(void*), "Itanium member pointer layout");
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &member, sizeof raw);
    return static_cast<long>((raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// A compiled host depends on the order of the virtual operations; a virtual destructor takes
// two slots.
TEST(HostBoundary, CallbackSlotsKeepTheirOrder) {
    EXPECT_EQ(slotOf(&Delegate::onNimbraStateChanged), 2);
    EXPECT_EQ(slotOf(&Delegate::onNimbraConnectionChanged), 3);
    EXPECT_EQ(slotOf(&Delegate::onNimbraKicked), 4);
    EXPECT_EQ(slotOf(&Delegate::reservedNotify), 5);
    EXPECT_EQ(slotOf(&Delegate::onSyncServerTimestamp), 6);
    EXPECT_EQ(slotOf(&Delegate::onNimbraReAuth), 7);
    EXPECT_EQ(slotOf(&Completion::onComplete), 2);
    EXPECT_EQ(slotOf(&RPCCompletion::onRpcComplete), 2);
    // Slot 0 means that nothing virtual, not even a destructor, comes before this operation.
    // Adding one would shift the slot that compiled hosts call.
    EXPECT_EQ(slotOf(&APLoginTokenProvider::getToken), 0);
    EXPECT_EQ(slotOf(&NimbraLogger::log), 2);
    EXPECT_EQ(slotOf(&NimbraListener::onReserved1), 2);
    // Slots 2 and 4 for these two leave exactly one operation between them.
    EXPECT_EQ(slotOf(&NimbraListener::onReserved3), 4);
    EXPECT_EQ(slotOf(&RkServiceListener::onRecvRaw), 2);
    EXPECT_EQ(slotOf(&RkServiceListener::onUidMessage), 3);
    EXPECT_EQ(slotOf(&RkServiceListener::onGroupMessage), 4);
    EXPECT_EQ(slotOf(&RkServiceListener::onRpcMessage), 5);
    EXPECT_EQ(slotOf(&svc::TalvoEventProxy::reportStat), 0);
    EXPECT_EQ(slotOf(&svc::TalvoEventProxy::reportUriStat), 1);
    EXPECT_EQ(slotOf(&svc::TalvoEventProxy::reportEvent), 2);
    EXPECT_EQ(slotOf(&svc::RkService::subscribe), 0);
    EXPECT_EQ(slotOf(&svc::RkService::unsubscribe), 1);
    EXPECT_EQ(slotOf(&svc::RkService::addListener), 2);
    EXPECT_EQ(slotOf(&svc::RkService::removeListener), 3);
    EXPECT_EQ(slotOf(&svc::RkService::sendRawBin), 4);
    EXPECT_EQ(slotOf(&svc::RkService::getApEndPoint), 5);

    HostDelegate d;
    Delegate& base = d;
    // Called through the base reference, so the value arrives only if the override is found in the
    // table.
    base.onNimbraKicked(KickedCodes::KC_REJECTED(nullptr));
    EXPECT_EQ(d.kicked, 100u);
    HostProvider provider;
    EXPECT_EQ(static_cast<APLoginTokenProvider&>(provider).getToken().uid, 7u);
    HostListener listener;
    (void)listener;
    svc::DummyTalvoEventProxy proxy;
    // There is nothing to expect from the two dummies: the calls only have to link and return.
    proxy.reportEvent("e", Dictionary());
    DummyCompletion completion;
    completion.onComplete(1, Codes::OK());
}

}  // namespace
