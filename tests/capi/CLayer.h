#pragma once
// The flat C interface against the fleet simulator in-process, with the test clock: a fixture
// that starts one AP and checks at teardown that nothing is left behind, and Journal, which
// records in order what the C callbacks of every kind are told, from whichever thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Fleet.h"
#include "nimbra/nimbra_c.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/TestClock.h"

namespace nimbra {
namespace capi_test {

constexpr uint64_t kUid = 1001;

class Journal {
public:
    void note(const std::string& entry);
    std::vector<std::string> events() const;
    size_t count(const std::string& entry) const;
    // Entries that begin with `prefix`.
    size_t countPrefix(const std::string& prefix) const;
    // Waits (scaled) until `entry` has been noted `times` times.
    bool waitFor(const std::string& entry, size_t times = 1,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;
    void clear();

    // Callbacks of every kind; user is the Journal. A login's entries are "token", "complete
    // <value>" and "release"; a delegate's "state <from>-><to>", "conn <status>", "kicked
    // <value>", "reauth"; a listener's "raw <uri>", "uid <type> <body>", "group <sid> <gid>
    // <type> <body>", "rpc <type> <body>".
    static nimbra_login_callbacks loginCallbacks();
    static nimbra_delegate_callbacks delegateCallbacks();
    static nimbra_listener_callbacks listenerCallbacks();

    // get_token answers "none now" while this is above 0 (counting down), then fills a token.
    std::atomic<int> tokensRefused{0};

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_events;
};

class CLayer : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the fleet (one AP unless the config has its own).
    void startFleet(fleet::FleetConfig config = fleet::FleetConfig());
    // init_with_test against AP 0, with m_session as a delegate; true once ANONYMOUS.
    bool initAndLink();
    // A login of `uid` with `journal` as its user; the status of nimbra_login.
    nimbra_status login(Journal& journal, uint64_t uid = kUid, uint64_t* id = nullptr);
    bool waitState(int32_t state, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    void deinitAll();

    // Members, so that they outlive the session that TearDown ends.
    Journal m_session;  // what the fixture's delegate is told
    Journal m_login;    // what a test's login is told
    test::LogCapture m_log;
    std::unique_ptr<fleet::Fleet> m_fleet;
    nimbra_delegate* m_delegate = nullptr;
    nimbra_init_params m_params{};
    std::optional<test::ResourceSnapshot> m_before;
};

// A complete packet of uri with a text body.
std::string rawPacket(uint32_t uri, const std::string& body);

}  // namespace capi_test
}  // namespace nimbra
