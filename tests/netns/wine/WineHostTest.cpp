// The 32-bit Windows build's sample host under Wine, inside the bed's client namespace, against
// the fleet in the server namespaces: the racing and the lossy long link of the native host's
// tests, with the Windows socket layer in the path. The Windows tree must be built first
// (scripts/test.sh runs these after its Windows stage); a missing program fails the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/Fleet.h"
#include "netns/bed/Netns.h"

namespace {

using namespace nimbra;
using namespace nimbra::test;
using namespace nimbra::test::netns;
using Clock = std::chrono::steady_clock;

// A figure the sample host prints, e.g. "link up after 12.3 ms"; -1 when absent.
double figureAfter(const std::string& text, const std::string& lead) {
    const size_t at = text.find(lead);
    if (at == std::string::npos) return -1;
    const size_t after = text.find(" after ", at);
    if (after == std::string::npos) return -1;
    return std::atof(text.c_str() + after + 7);
}

class WineHost : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st {};
        ASSERT_EQ(::stat(NIMBRA_WINE_HOST, &st), 0)
            << NIMBRA_WINE_HOST << " is not there: build the Windows tree (build/win) first";
        ASSERT_EQ(::stat(NIMBRA_WINE_PREFIX "/system.reg", &st), 0)
            << NIMBRA_WINE_PREFIX << " is not a booted Wine prefix: run the Windows stage of scripts/test.sh first";
        ::setenv("WINEDEBUG", "-all", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree=;mshtml=", 1);
    }
    void TearDown() override {
        for (auto& f : m_fleets) f->stop();
        if (!m_prefix.empty()) {
            run({"wineserver", "-k"});
            run({"rm", "-rf", m_prefix});
        }
        std::printf("[figure] %s: test duration %.1f s\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    std::chrono::duration<double>(Clock::now() - m_started).count());
    }
    // Wine makes a program's sockets in its wineserver, not in the program: the server must run
    // in the client namespace, or the host's packets would leave from the machine's own. So each
    // test has a prefix of its own (the booted one's registry, its drive shared), whose server
    // it starts inside the client namespace and checks there before any Windows program runs.
    void startWineServer() {
        m_prefix = "/tmp/" + m_bed->client().name() + "-wine";
        ASSERT_EQ(run({"mkdir", "-p", m_prefix}), 0);
        for (const char* file : {".update-timestamp", "system.reg", "user.reg", "userdef.reg"})
            ASSERT_EQ(run({"cp", std::string(NIMBRA_WINE_PREFIX "/") + file, m_prefix + "/"}), 0) << file;
        for (const char* dir : {"drive_c", "dosdevices"})
            ASSERT_EQ(run({"ln", "-s", std::string(NIMBRA_WINE_PREFIX "/") + dir, m_prefix + "/" + dir}), 0) << dir;
        ::setenv("WINEPREFIX", m_prefix.c_str(), 1);
        const int pid = m_bed->client().spawn({"wineserver", "-f", "-p"});
        ASSERT_GT(pid, 0);
        struct stat ns {};
        ASSERT_EQ(::stat(("/run/netns/" + m_bed->client().name()).c_str(), &ns), 0);
        bool inside = false;
        // The spawn reaches wineserver through setpriv and ip netns exec, each replacing the last.
        for (int i = 0; i < 200 && !inside; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::string exe;
            run({"readlink", "/proc/" + std::to_string(pid) + "/exe"}, &exe);
            struct stat mine {};
            inside = exe.find("wineserver") != std::string::npos &&
                     ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &mine) == 0 &&
                     mine.st_ino == ns.st_ino && mine.st_dev == ns.st_dev;
        }
        ASSERT_TRUE(inside) << "the wineserver is not running inside " << m_bed->client().name();
        // A moment for it to listen; a Windows program that came first would start a server of
        // its own, in the client namespace too.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    fleet::Fleet& startFleet(size_t i, bool withLbs) {
        fleet::FleetConfig config;
        if (withLbs) config.lbs.emplace_back();
        config.ap.emplace_back();
        config.host = m_bed->link(i).v4B();
        config.ownNamespace = true;
        m_fleets.emplace_back(new fleet::Fleet(config));
        fleet::Fleet& f = *m_fleets.back();
        bool started = false;
        EXPECT_TRUE(m_bed->server(i).runInside([&] { started = f.start(); }));
        EXPECT_TRUE(started);
        return f;
    }
    // Runs the sample host under Wine in the client namespace; its exit status and output. Its
    // output goes through a file: Wine's background services inherit it and outlive the host.
    int runHost(const std::string& lbs, std::string* output) {
        const std::string log = "/tmp/" + m_bed->client().name() + "-wine.log";
        const std::string command =
            "exec wine '" NIMBRA_WINE_HOST "' --lbs " + lbs + " --listen 1 --timeout 60 >'" + log + "' 2>&1 </dev/null";
        std::string shell;
        const int rc = m_bed->client().exec({"sh", "-c", command}, &shell, 240000);
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        *output = shell + s.str();
        std::remove(log.c_str());
        return rc;
    }

    const Clock::time_point m_started = Clock::now();
    std::string m_prefix;
    std::unique_ptr<Bed> m_bed;
    std::vector<std::unique_ptr<fleet::Fleet>> m_fleets;
};

LinkCondition oneWay(uint32_t delayMs, double loss = 0.0) {
    LinkCondition c;
    c.delayMs = delayMs;
    c.loss = loss;
    return c;
}

TEST_F(WineHost, RacingTakesTheNearestOfThreeAps) {
    ASSERT_TRUE(bedAvailable());
    m_bed.reset(new Bed(3));
    ASSERT_TRUE(m_bed->ok()) << m_bed->error();
    ASSERT_NO_FATAL_FAILURE(startWineServer());
    m_bed->link(0).relay().setBoth(oneWay(5));
    m_bed->link(1).relay().setBoth(oneWay(150));
    LinkCondition hole;
    hole.blackhole = true;
    m_bed->link(2).relay().setCondition(Direction::AtoB, hole);
    fleet::Fleet& near = startFleet(0, true);
    fleet::Fleet& far = startFleet(1, false);
    fleet::Fleet& gone = startFleet(2, false);
    fleet::LbsConfig lbs = near.lbsConfig(0);
    lbs.apInfos = {{m_bed->link(2).v4B(), 0, {gone.apPorts().at(0)}},
                   {m_bed->link(1).v4B(), 0, {far.apPorts().at(0)}},
                   {m_bed->link(0).v4B(), 0, {near.apPorts().at(0)}}};
    near.setLbs(0, lbs);

    std::string out;
    const int rc = runHost(m_bed->link(0).v4B() + ":" + std::to_string(near.lbsPorts().at(0)), &out);
    EXPECT_EQ(rc, 0) << out;
    const double link = figureAfter(out, "link up"), login = figureAfter(out, "login: request");
    ASSERT_GE(link, 0) << out;
    ASSERT_GE(login, 0) << out;
    std::printf("[figure] Wine host, racing 5 ms / 150 ms / blackholed: time to login %.3f s\n",
                (link + login) / 1000.0);
    EXPECT_EQ(near.count("login"), 1u) << out;
    EXPECT_EQ(far.count("login"), 0u) << out;
    EXPECT_EQ(gone.count("accept"), 0u) << out;
}

TEST_F(WineHost, LoginAcrossALossyLongLink) {
    ASSERT_TRUE(bedAvailable());
    m_bed.reset(new Bed(1));
    ASSERT_TRUE(m_bed->ok()) << m_bed->error();
    ASSERT_NO_FATAL_FAILURE(startWineServer());
    m_bed->link(0).relay().setBoth(oneWay(100, 0.02));
    fleet::Fleet& f = startFleet(0, true);
    std::string out;
    const int rc = runHost(m_bed->link(0).v4B() + ":" + std::to_string(f.lbsPorts().at(0)), &out);
    EXPECT_EQ(rc, 0) << out;
    const double link = figureAfter(out, "link up"), login = figureAfter(out, "login: request");
    ASSERT_GE(link, 0) << out;
    ASSERT_GE(login, 0) << out;
    std::printf("[figure] Wine host, 200 ms round trip, 2 %% loss: time to login %.3f s\n", (link + login) / 1000.0);
    EXPECT_EQ(f.count("login"), 1u) << out;
}

}  // namespace
