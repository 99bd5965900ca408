// The callback objects of the flat C interface: a destroy while a call of the same object runs,
// every waiting function and destroy refused from inside every kind of callback, and host
// functions that throw.
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CLayer.h"
#include "nimbra/Delegate.h"
#include "nimbra/Svc.h"

namespace nimbra {
namespace capi_test {
namespace {

using namespace std::chrono_literals;

fleet::Push pushOf(const std::string& body) {
    fleet::Push p;
    p.body = body;
    return p;
}

// ---- a destroy while a call runs ---------------------------------------------------------

// The first call off the test's own thread blocks until a destroy has started, then waits a
// little longer for that destroy to return, which it must not do while the call runs.
struct Blocker {
    std::thread::id testThread = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> destroying{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyReturnedInside{false};

    void inside() {
        calls.fetch_add(1);
        if (std::this_thread::get_id() == testThread || entered.exchange(true)) return;
        test::waitUntil([&] { return destroying.load(); }, 5000ms);
        destroyReturnedInside = test::waitUntil([&] { return destroyed.load(); }, 200ms);
    }
};

Blocker& blockerOf(void* user) { return *static_cast<Blocker*>(user); }
void NIMBRA_CALL blockState(void* user, int32_t, int32_t) { blockerOf(user).inside(); }
void NIMBRA_CALL blockUid(void* user, uint32_t, const nimbra_message*) { blockerOf(user).inside(); }
void NIMBRA_CALL blockEvent(void* user, const char*, const nimbra_dict*) { blockerOf(user).inside(); }
void NIMBRA_CALL blockLog(void* user, int32_t, const char*) { blockerOf(user).inside(); }

struct DestroyCase {
    const char* kind;
    // Makes and registers the object with `user`; returns its destroy.
    std::function<std::function<nimbra_status()>(Blocker* user)> make;
    // Makes the library call it (more than once).
    std::function<void()> trigger;
};

TEST_F(CLayer, ADestroyWhileACallOfTheSameObjectRunsWaitsForItAndNoCallFollows) {
    const std::vector<DestroyCase> cases = {
        {"delegate",
         [](Blocker* b) {
             nimbra_delegate_callbacks cb{};
             cb.struct_size = sizeof cb;
             cb.on_state_changed = blockState;
             nimbra_delegate* d = nullptr;
             EXPECT_EQ(nimbra_delegate_create(&cb, b, &d), NIMBRA_OK);
             EXPECT_EQ(nimbra_add_delegate(d), NIMBRA_OK);
             return [d] { return nimbra_delegate_destroy(d); };
         },
         [this] { ASSERT_EQ(login(m_login), NIMBRA_OK); }},
        {"listener",
         [](Blocker* b) {
             nimbra_listener_callbacks cb{};
             cb.struct_size = sizeof cb;
             cb.on_uid_message = blockUid;
             nimbra_listener* l = nullptr;
             EXPECT_EQ(nimbra_listener_create(&cb, b, &l), NIMBRA_OK);
             EXPECT_EQ(nimbra_add_listener(l), NIMBRA_OK);
             return [l] { return nimbra_listener_destroy(l); };
         },
         [this] {
             ASSERT_EQ(login(m_login), NIMBRA_OK);
             ASSERT_TRUE(m_login.waitFor("complete 200"));
             m_fleet->push(0, pushOf("one"));
             m_fleet->push(0, pushOf("two"));
         }},
        {"analytics",
         [](Blocker* b) {
             nimbra_analytics_callbacks cb{};
             cb.struct_size = sizeof cb;
             cb.report_event = blockEvent;
             nimbra_analytics* a = nullptr;
             EXPECT_EQ(nimbra_analytics_create(&cb, b, &a), NIMBRA_OK);
             EXPECT_EQ(nimbra_set_analytics(a), NIMBRA_OK);
             return [a] { return nimbra_analytics_destroy(a); };
         },
         // The login's establishment record.
         [this] { ASSERT_EQ(login(m_login), NIMBRA_OK); }},
        {"logger",
         [](Blocker* b) {
             nimbra_logger* l = nullptr;
             EXPECT_EQ(nimbra_logger_create(blockLog, b, &l), NIMBRA_OK);
             EXPECT_EQ(nimbra_add_logger(l), NIMBRA_OK);
             return [l] { return nimbra_logger_destroy(l); };
         },
         [this] { ASSERT_EQ(login(m_login), NIMBRA_OK); }},
    };
    for (const DestroyCase& c : cases) {
        m_login.clear();
        startFleet();
        ASSERT_TRUE(initAndLink()) << c.kind;
        Blocker blocker;
        const std::function<nimbra_status()> destroy = c.make(&blocker);
        // Off this thread: the call that blocks may come from inside the trigger's own job.
        std::thread trigger(c.trigger);
        const bool entered = test::waitUntil([&] { return blocker.entered.load(); });
        nimbra_status status = NIMBRA_E_INTERNAL;
        std::thread destroyer([&] {
            blocker.destroying = true;
            status = destroy();
            blocker.destroyed = true;
        });
        destroyer.join();
        trigger.join();
        ASSERT_TRUE(entered) << c.kind << " not called";
        EXPECT_EQ(status, NIMBRA_OK) << c.kind;
        EXPECT_FALSE(blocker.destroyReturnedInside.load()) << c.kind << ": destroy returned while its call ran";
        // More of the same: a call to the freed object would show here (and to the sanitizer).
        const int calls = blocker.calls.load();
        m_fleet->push(0, pushOf("after"));
        uint64_t id = 0;
        nimbra_logout(&id);
        deinitAll();
        EXPECT_EQ(blocker.calls.load(), calls) << c.kind << ": called after its destroy";
    }
}

// ---- calls from inside callbacks ---------------------------------------------------------

// Calls every waiting function and every destroy from inside a callback, once per kind of
// callback, and keeps what each returned.
struct Probe {
    nimbra_delegate* spareDelegate = nullptr;
    nimbra_listener* spareListener = nullptr;
    nimbra_analytics* spareAnalytics = nullptr;
    nimbra_logger* spareLogger = nullptr;
    nimbra_groups* groups = nullptr;
    std::string packet = rawPacket(0x00ABCD58, "probe");

    std::mutex mutex;
    std::map<std::string, std::map<std::string, nimbra_status>> results;  // kind -> call -> status
    std::map<std::string, int32_t> statesSeen;                            // kind -> nimbra_state() inside

    void run(const std::string& kind);
    std::set<std::string> kinds() {
        std::lock_guard<std::mutex> g(mutex);
        std::set<std::string> k;
        for (const auto& r : results) k.insert(r.first);
        return k;
    }
};

int32_t NIMBRA_CALL spareToken(void*, nimbra_token*) { return 0; }

void Probe::run(const std::string& kind) {
    {
        std::lock_guard<std::mutex> g(mutex);
        if (results.count(kind)) return;
        results[kind];
    }
    const nimbra_login_callbacks loginCb = {sizeof(nimbra_login_callbacks), spareToken, nullptr, nullptr};
    const std::vector<std::pair<const char*, std::function<nimbra_status()>>> calls = {
        {"nimbra_init", [] { return nimbra_init("c-layer", "1.0", nullptr, nullptr); }},
        {"nimbra_init_with_test", [] { return nimbra_init_with_test("c-layer", "1.0", nullptr, nullptr); }},
        {"nimbra_deinit", [] { return nimbra_deinit(nullptr); }},
        {"nimbra_change_network_state", [] { return nimbra_change_network_state(NIMBRA_NET_WIFI, NIMBRA_NET_NONE); }},
        {"nimbra_login", [&] { return nimbra_login(kUid, &loginCb, nullptr, nullptr); }},
        {"nimbra_logout", [] { return nimbra_logout(nullptr); }},
        {"nimbra_add_delegate", [&] { return nimbra_add_delegate(spareDelegate); }},
        {"nimbra_remove_delegate", [&] { return nimbra_remove_delegate(spareDelegate); }},
        {"nimbra_add_listener", [&] { return nimbra_add_listener(spareListener); }},
        {"nimbra_remove_listener", [&] { return nimbra_remove_listener(spareListener); }},
        {"nimbra_set_analytics", [&] { return nimbra_set_analytics(spareAnalytics); }},
        {"nimbra_send_raw",
         [&] { return nimbra_send_raw(packet.data(), static_cast<uint32_t>(packet.size()), 0x00ABCD58, "probe"); }},
        {"nimbra_subscribe", [&] { return nimbra_subscribe(groups, nullptr); }},
        {"nimbra_unsubscribe", [&] { return nimbra_unsubscribe(groups, nullptr); }},
        {"nimbra_delegate_destroy", [&] { return nimbra_delegate_destroy(spareDelegate); }},
        {"nimbra_listener_destroy", [&] { return nimbra_listener_destroy(spareListener); }},
        {"nimbra_analytics_destroy", [&] { return nimbra_analytics_destroy(spareAnalytics); }},
        {"nimbra_logger_destroy", [&] { return nimbra_logger_destroy(spareLogger); }},
    };
    std::map<std::string, nimbra_status> got;
    for (const auto& call : calls) got[call.first] = call.second();
    if (kind == "log") {
        got["nimbra_set_logger"] = nimbra_set_logger(spareLogger);
        got["nimbra_add_logger"] = nimbra_add_logger(spareLogger);
        got["nimbra_remove_logger"] = nimbra_remove_logger(spareLogger);
    }
    const int32_t state = nimbra_state();
    std::lock_guard<std::mutex> g(mutex);
    results[kind] = got;
    statesSeen[kind] = state;
}

Probe& probeOf(void* user) { return *static_cast<Probe*>(user); }
int32_t NIMBRA_CALL probeToken(void* user, nimbra_token*) {
    probeOf(user).run("get_token");
    return 0;
}
void NIMBRA_CALL probeComplete(void* user, const uint64_t*, const nimbra_code*) { probeOf(user).run("on_complete"); }
void NIMBRA_CALL probeRelease(void* user) { probeOf(user).run("release"); }
void NIMBRA_CALL probeState(void* user, int32_t, int32_t) { probeOf(user).run("on_state_changed"); }
void NIMBRA_CALL probeUid(void* user, uint32_t, const nimbra_message*) { probeOf(user).run("on_uid_message"); }
void NIMBRA_CALL probeEvent(void* user, const char*, const nimbra_dict*) { probeOf(user).run("report_event"); }
void NIMBRA_CALL probeLog(void* user, int32_t, const char*) { probeOf(user).run("log"); }

TEST_F(CLayer, EveryWaitingFunctionAndEveryDestroyIsRefusedFromInsideEveryKindOfCallback) {
    startFleet();
    ASSERT_TRUE(initAndLink());
    Probe probe;
    const nimbra_delegate_callbacks spareD = {
        sizeof(nimbra_delegate_callbacks), nullptr, nullptr, nullptr, nullptr, nullptr};
    const nimbra_listener_callbacks spareL = {sizeof(nimbra_listener_callbacks), nullptr, nullptr, nullptr, nullptr};
    const nimbra_analytics_callbacks spareA = {sizeof(nimbra_analytics_callbacks), nullptr, nullptr, nullptr};
    ASSERT_EQ(nimbra_delegate_create(&spareD, nullptr, &probe.spareDelegate), NIMBRA_OK);
    ASSERT_EQ(nimbra_listener_create(&spareL, nullptr, &probe.spareListener), NIMBRA_OK);
    ASSERT_EQ(nimbra_analytics_create(&spareA, nullptr, &probe.spareAnalytics), NIMBRA_OK);
    ASSERT_EQ(nimbra_logger_create(probeLog, nullptr, &probe.spareLogger), NIMBRA_OK);
    ASSERT_EQ(nimbra_groups_create(NIMBRA_GROUPS_GROUP, &probe.groups), NIMBRA_OK);
    ASSERT_EQ(nimbra_groups_join(probe.groups, 1, 1), NIMBRA_OK);

    const nimbra_delegate_callbacks d = {sizeof d, probeState, nullptr, nullptr, nullptr, nullptr};
    const nimbra_listener_callbacks l = {sizeof l, nullptr, probeUid, nullptr, nullptr};
    const nimbra_analytics_callbacks a = {sizeof a, nullptr, nullptr, probeEvent};
    nimbra_delegate* delegate = nullptr;
    nimbra_listener* listener = nullptr;
    nimbra_analytics* analytics = nullptr;
    nimbra_logger* logger = nullptr;
    ASSERT_EQ(nimbra_delegate_create(&d, &probe, &delegate), NIMBRA_OK);
    ASSERT_EQ(nimbra_listener_create(&l, &probe, &listener), NIMBRA_OK);
    ASSERT_EQ(nimbra_analytics_create(&a, &probe, &analytics), NIMBRA_OK);
    ASSERT_EQ(nimbra_logger_create(probeLog, &probe, &logger), NIMBRA_OK);
    ASSERT_EQ(nimbra_add_delegate(delegate), NIMBRA_OK);
    ASSERT_EQ(nimbra_add_listener(listener), NIMBRA_OK);
    ASSERT_EQ(nimbra_set_analytics(analytics), NIMBRA_OK);
    ASSERT_EQ(nimbra_add_logger(logger), NIMBRA_OK);

    const nimbra_login_callbacks cb = {sizeof cb, probeToken, probeComplete, probeRelease};
    ASSERT_EQ(nimbra_login(kUid, &cb, &probe, nullptr), NIMBRA_OK);
    ASSERT_TRUE(waitState(NIMBRA_STATE_LOGGED_IN));
    m_fleet->push(0, pushOf("probe"));
    const std::set<std::string> all = {"get_token",      "on_complete",  "on_state_changed",
                                       "on_uid_message", "report_event", "log"};
    ASSERT_TRUE(test::waitUntil([&] {
        const std::set<std::string> k = probe.kinds();
        return std::includes(k.begin(), k.end(), all.begin(), all.end());
    })) << "not every kind of callback ran";
    ASSERT_EQ(nimbra_logout(nullptr), NIMBRA_OK);
    ASSERT_TRUE(test::waitUntil([&] { return probe.kinds().count("release") == 1; }));

    std::map<std::string, std::map<std::string, nimbra_status>> results;
    std::map<std::string, int32_t> states;
    {
        // Not held below: the calls log, and the log sink probes under this lock.
        std::lock_guard<std::mutex> g(probe.mutex);
        results = probe.results;
        states = probe.statesSeen;
    }
    for (const auto& kind : results) {
        for (const auto& call : kind.second)
            EXPECT_EQ(call.second, NIMBRA_E_REENTRANT) << call.first << " from inside " << kind.first;
        EXPECT_GE(states[kind.first], NIMBRA_STATE_CONNECTING) << "nimbra_state() from inside " << kind.first;
    }
    // Refused means refused: one init to undo, and every spare object still there to destroy.
    int32_t count = -1;
    EXPECT_EQ(nimbra_deinit(&count), NIMBRA_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(nimbra_remove_logger(logger), NIMBRA_OK);
    EXPECT_EQ(nimbra_logger_destroy(logger), NIMBRA_OK);
    EXPECT_EQ(nimbra_delegate_destroy(delegate), NIMBRA_OK);
    EXPECT_EQ(nimbra_listener_destroy(listener), NIMBRA_OK);
    EXPECT_EQ(nimbra_analytics_destroy(analytics), NIMBRA_OK);
    EXPECT_EQ(nimbra_delegate_destroy(probe.spareDelegate), NIMBRA_OK);
    EXPECT_EQ(nimbra_listener_destroy(probe.spareListener), NIMBRA_OK);
    EXPECT_EQ(nimbra_analytics_destroy(probe.spareAnalytics), NIMBRA_OK);
    EXPECT_EQ(nimbra_logger_destroy(probe.spareLogger), NIMBRA_OK);
    EXPECT_EQ(nimbra_groups_destroy(probe.groups), NIMBRA_OK);
}

// ---- host functions that throw, and calls the C++ layer refuses --------------------------

void NIMBRA_CALL throwingState(void*, int32_t, int32_t) { throw std::runtime_error("host boom"); }

TEST_F(CLayer, AHostFunctionThatThrowsIsLoggedAndTheOtherCallbacksGoOn) {
    startFleet();
    const nimbra_delegate_callbacks cb = {sizeof cb, throwingState, nullptr, nullptr, nullptr, nullptr};
    nimbra_delegate* thrower = nullptr;
    ASSERT_EQ(nimbra_delegate_create(&cb, nullptr, &thrower), NIMBRA_OK);
    ASSERT_EQ(nimbra_add_delegate(thrower), NIMBRA_OK);
    ASSERT_TRUE(initAndLink());
    ASSERT_EQ(login(m_login), NIMBRA_OK);
    ASSERT_TRUE(m_login.waitFor("complete 200"));
    EXPECT_TRUE(m_session.waitFor("state 3->4"));
    EXPECT_TRUE(m_log.contains("host callback on_state_changed threw: host boom"));
    deinitAll();
    EXPECT_EQ(nimbra_delegate_destroy(thrower), NIMBRA_OK);
}

// A delegate of the C++ interface, which the C layer does not see as one of its callbacks: the
// C++ layer refuses the waiting call itself, with an exception the guard must turn into a status.
class CppDelegate : public DummyDelegate {
public:
    void onNimbraStateChanged(State, State to) override {
        if (to == NIMBRA_LOGGED_IN) logoutStatus = nimbra_logout(nullptr);
    }
    static constexpr nimbra_status kNotCalled = 1;
    std::atomic<nimbra_status> logoutStatus{kNotCalled};
};

TEST_F(CLayer, AReentrantCallThatTheCppLayerRefusesComesBackAsReentrant) {
    startFleet();
    ASSERT_TRUE(initAndLink());
    CppDelegate cpp;
    svc::addDelegate(&cpp);
    ASSERT_EQ(login(m_login), NIMBRA_OK);
    ASSERT_TRUE(m_login.waitFor("complete 200"));
    ASSERT_TRUE(test::waitUntil([&] { return cpp.logoutStatus.load() != CppDelegate::kNotCalled; }));
    EXPECT_EQ(cpp.logoutStatus.load(), NIMBRA_E_REENTRANT);
    EXPECT_EQ(nimbra_state(), NIMBRA_STATE_LOGGED_IN) << "the refused logout did nothing";
    deinitAll();
}

}  // namespace
}  // namespace capi_test
}  // namespace nimbra
