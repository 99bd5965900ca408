// The library as a host runs it, for the namespace tests that need a process of its own: run
// under `ip netns exec`, it sees that namespace's resolver configuration (/etc/netns/NAME/
// resolv.conf), which a thread moved in with setns does not. It initialises the library with
// discovery towards the given LBS host name and port, logs in, and prints one line of figures:
//
//   logged_in=1 login_ms=812.3 deinit_ms=4.1
//
// Every library log line goes to the file given by --log. Exit status 0 when the login
// succeeded, 1 when it did not within --login-ms, 2 on bad arguments.
//
// Arguments: --lbs-host NAME --lbs-port N [--use-ipv6] [--login-ms N] [--log PATH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nimbra/Nimbra.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "nimbra/internal/link/APLinkImpl.h"
#include "nimbra/internal/session/LoadStep.h"
#include "support/FixedTokenProvider.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

class FileLog : public nimbra::NimbraLogger {
public:
    explicit FileLog(const std::string& path) : m_file(path.empty() ? nullptr : std::fopen(path.c_str(), "w")) {}
    ~FileLog() override {
        if (m_file) std::fclose(m_file);
    }
    void log(int, const char* text) override {
        if (!m_file) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::fprintf(m_file, "%s\n", text);
        std::fflush(m_file);
    }

private:
    std::FILE* m_file;
    std::mutex m_mutex;
};

class QuietCompletion : public nimbra::Completion {
public:
    void onComplete(uint64_t, const nimbra::Code&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    std::string lbsHost, logPath;
    int lbsPort = 0;
    bool useIPv6 = false;
    int loginMs = 20000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--lbs-host" && more) {
            lbsHost = argv[++i];
        } else if (a == "--lbs-port" && more) {
            lbsPort = std::atoi(argv[++i]);
        } else if (a == "--use-ipv6") {
            useIPv6 = true;
        } else if (a == "--login-ms" && more) {
            loginMs = std::atoi(argv[++i]);
        } else if (a == "--log" && more) {
            logPath = argv[++i];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (lbsHost.empty() || lbsPort <= 0 || lbsPort > 65535) {
        std::fprintf(stderr, "usage: %s --lbs-host NAME --lbs-port N [--use-ipv6] [--login-ms N] [--log PATH]\n",
                     argv[0]);
        return 2;
    }

    FileLog log(logPath);
    nimbra::setNimbraLogger(&log);
    // Discovery towards the given name and port instead of the build's LBS host and port list.
    const uint16_t port = static_cast<uint16_t>(lbsPort);
    nimbra::svc::loadProcessObjects().link->setLBSAdapterFactory(
        [lbsHost, port](nimbra::svc::ZuEstablishmentRecordBuilder* builder,
                        const nimbra::svc::SessionSettings& settings) {
            auto adapter = std::make_shared<nimbra::svc::LBSAdapterImpl>(builder, settings);
            adapter->setLbsHost(lbsHost);
            adapter->setPorts({port}, {port});
            return std::shared_ptr<nimbra::LBSAdapter>(adapter);
        });

    nimbra::SDKInitExParam param;
    param.useIPv6 = useIPv6;
    const Clock::time_point begin = Clock::now();
    if (nimbra::svc::init("netns-host", "1.0", param) < 1) {
        std::fprintf(stderr, "init failed\n");
        return 1;
    }
    nimbra::test::FixedTokenProvider provider(4242, "ticket", "account");
    QuietCompletion completion;
    nimbra::svc::login(4242, &provider, &completion);
    bool loggedIn = false;
    // Bounded: at most loginMs, in 5 ms steps.
    while (msSince(begin) < loginMs) {
        if (nimbra::svc::state() == nimbra::NIMBRA_LOGGED_IN) {
            loggedIn = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double loginTook = msSince(begin);
    const Clock::time_point deinitBegin = Clock::now();
    nimbra::svc::deinit();
    const double deinitTook = msSince(deinitBegin);
    nimbra::setNimbraLogger(nullptr);
    std::printf("logged_in=%d login_ms=%.1f deinit_ms=%.1f\n", loggedIn ? 1 : 0, loginTook, deinitTook);
    std::fflush(stdout);
    return loggedIn ? 0 : 1;
}
