#pragma once
// What the push fault tests share: a host session against one fleet AP through the exported API,
// numbered push bodies and a listener that checks and records each one as it arrives, and the
// process's threads and handles before and after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/Platform.h"
#include "fleet/Fleet.h"
#include "nimbra/RkService.h"
#include "nimbra/RkServiceListener.h"
#include "nimbra/Svc.h"
#include "nimbra/internal/link/APLink.h"
#include "nimbra/internal/link/APLinkImpl.h"
#include "support/Bounded.h"
#include "support/FixedTokenProvider.h"
#include "support/TestClock.h"

namespace nimbra {
namespace faults {

using namespace std::chrono_literals;

constexpr uint64_t kUid = 5150;
constexpr size_t kIdDigits = 12;

// The body of push `id`: the id in fixed-width decimal, then pattern bytes up to `size`, so that
// every push of a run is told apart by its body alone, whichever connection carried it.
inline std::string numberedBody(uint64_t id, uint32_t size) {
    char head[kIdDigits + 1];
    std::snprintf(head, sizeof head, "%012llu", static_cast<unsigned long long>(id));
    std::string body(head, kIdDigits);
    if (size > kIdDigits) body += fleet::patternBody(size - static_cast<uint32_t>(kIdDigits));
    return body;
}

// Takes the id back out of a body; false when the body is not exactly numberedBody(id, its size).
inline bool idOfBody(const char* data, size_t size, uint64_t* id) {
    if (size < kIdDigits) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < kIdDigits; ++i) {
        if (data[i] < '0' || data[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(data[i] - '0');
    }
    const std::string expected = numberedBody(v, static_cast<uint32_t>(size));
    if (expected.compare(0, std::string::npos, data, size) != 0) return false;
    *id = v;
    return true;
}

// Keeps the id of every push that reaches the host, in arrival order, after checking its body;
// a body that is not one the fleet was given counts as corrupt. `pace` runs first in every push
// call (on the SDK thread), for a listener that is slow on purpose.
class LedgerListener : public RkServiceListener {
public:
    std::function<void(size_t pushesSoFar)> pace;

    void onRecvRaw(uint32_t, const char*, uint32_t) override { m_raw.fetch_add(1); }
    void onUidMessage(uint32_t, const Message& m) override { take(m); }
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const Message& m) override { take(m); }
    void onRpcMessage(uint32_t, const Message& m) override { take(m); }

    std::vector<uint64_t> ids() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_ids;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_ids.size();
    }
    size_t corrupt() const { return m_corrupt.load(); }
    size_t raw() const { return m_raw.load(); }
    bool has(uint64_t id) const {
        std::lock_guard<std::mutex> g(m_mutex);
        for (uint64_t i : m_ids)
            if (i == id) return true;
        return false;
    }

private:
    void take(const Message& m) {
        if (pace) pace(size());
        const char* data = static_cast<const char*>(m.body().content());
        const size_t n = static_cast<size_t>(m.body().size());
        uint64_t id = 0;
        if (!idOfBody(data, n, &id)) {
            m_corrupt.fetch_add(1);
            return;
        }
        std::lock_guard<std::mutex> g(m_mutex);
        m_ids.push_back(id);
    }

    mutable std::mutex m_mutex;
    std::vector<uint64_t> m_ids;
    std::atomic<size_t> m_corrupt{0};
    std::atomic<size_t> m_raw{0};
};

class Provider : public test::FixedTokenProvider {
public:
    Provider() : FixedTokenProvider(kUid, "fault-ticket", "faults") {}
};

class QuietCompletion : public Completion {
public:
    void onComplete(uint64_t, const Code&) override {}
};

struct Resources {
    int threads = -1;
    int handles = -1;
    static Resources now() { return {platform::threadCount(), platform::openHandleCount()}; }
};

// One fleet AP and the host session on it. SetUp runs one whole session against a fleet of its
// own first, so that the process-wide objects the first session creates are in the baseline;
// TearDown ends the session, stops the fleet and checks that every thread and handle is gone.
class PushFaultTest : public ::testing::Test {
protected:
    static constexpr int kScale = NIMBRA_TEST_TIME_SCALE;

    virtual fleet::ApConfig apConfig() {
        fleet::ApConfig ap;
        ap.packetEvents = false;
        return ap;
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startFleet());
        // Counted with a thread running, as a sanitizer starts one of its own with the first.
        const int threadsWithFleet = platform::threadCount();
        ASSERT_NO_FATAL_FAILURE(initAndLogin());
        ASSERT_EQ(svc::deinit(), 0);
        // The warm-up's threads that end by themselves are not part of the baseline.
        test::waitUntil([&] { return platform::threadCount() <= threadsWithFleet; }, 5000ms);
        m_fleet->stop();
        // The fleet's own thread is gone too; a library thread still ending would otherwise
        // count in the baseline and make the end look short of it.
        test::waitUntil([&] { return platform::threadCount() < threadsWithFleet; }, 5000ms);
        m_baseline = Resources::now();
        ASSERT_NO_FATAL_FAILURE(startFleet());
        ASSERT_NO_FATAL_FAILURE(initAndLogin());
        svc::service()->addListener(&m_listener);
    }

    void TearDown() override {
        if (svc::state() != NIMBRA_UNAVAILABLE) {
            test::endsWithin(20000ms, "deinit", [] { EXPECT_EQ(svc::deinit(), 0); });
        }
        m_fleet->stop();
        // A thread that ends by itself after the deinit (the dispatcher's solo thread) gets a
        // bounded moment on a loaded machine; one that leaked is still there after it.
        test::waitUntil([&] { return Resources::now().threads <= m_baseline.threads; }, 5000ms);
        const Resources after = Resources::now();
        EXPECT_EQ(after.threads, m_baseline.threads);
        EXPECT_EQ(after.handles, m_baseline.handles);
    }

    void startFleet() {
        fleet::FleetConfig config;
        config.ap.push_back(apConfig());
        m_fleet = std::make_unique<fleet::Fleet>(config);
        ASSERT_TRUE(m_fleet->start());
    }

    void initAndLogin() {
        SDKInitExParam param;
        param.apTestIP = "127.0.0.1";
        param.apTestPort = m_fleet->apPorts().at(0);
        ASSERT_EQ(svc::initWithTest("faults", "1.0", param), 1);
        svc::login(kUid, &m_provider, &m_completion);
        ASSERT_TRUE(test::waitUntil([] { return svc::state() == NIMBRA_LOGGED_IN; }, 10000ms));
        ASSERT_NE(nextLogin(10000ms), 0u);
    }

    // The connection of the next successful login the fleet answers; 0 when none comes.
    uint64_t nextLogin(std::chrono::milliseconds limit) {
        auto e = m_fleet->waitEvent([](const fleet::FleetEvent& ev) { return ev.event == "login" && ev.code == 200; },
                                    limit);
        if (!e) return 0;
        ++m_loginsSeen;
        m_conn = e->conn;
        return e->conn;
    }

    // The next login after the library lost its link: the test clock moves past whatever
    // back-off the link waits after links that ended soon after they began.
    uint64_t nextLoginAfterLoss() {
        for (int i = 0; i < 3; ++i) {
            const uint64_t conn = nextLogin(i == 0 ? std::chrono::milliseconds(500) : std::chrono::milliseconds(10000));
            if (conn != 0) return conn;
            test::advanceClock(std::chrono::seconds(svc::APRacer::kMaxBackoffSeconds + 1));
        }
        return 0;
    }

    static svc::APLinkImpl* link() { return dynamic_cast<svc::APLinkImpl*>(apLink()); }

    fleet::Push numberedPush(uint64_t id, uint32_t size) const {
        fleet::Push p;
        p.kind = fleet::PushKind::ByUid;
        p.body = numberedBody(id, size);
        p.seq = id;
        return p;
    }

    std::unique_ptr<fleet::Fleet> m_fleet;
    Provider m_provider;
    QuietCompletion m_completion;
    LedgerListener m_listener;
    Resources m_baseline;
    uint64_t m_conn = 0;  // the connection of the latest login
    size_t m_loginsSeen = 0;
};

}  // namespace faults
}  // namespace nimbra
