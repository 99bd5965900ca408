// The exported entry functions of nimbra::svc: thin shells that make sure the process objects
// exist, log the call and run the work on the SDK thread.
//
// Lifecycle: init, initWithTest, deinit, addDelegate, removeDelegate and changeNetworkState hold
// one process-wide lock for their whole course (load step, job and, for the last deinit, the
// SDK thread's stop), so a racing init and deinit cannot leave the library counted as
// initialised with its SDK thread stopped. Only init starts the SDK thread: the calls allowed
// before init act on the runtime directly while no SDK thread exists, so nothing starts a thread
// that no deinit would stop. Every waiting function first refuses a call made on the SDK thread
// (from any library callback) or inside a host log sink (core/WaitingCall.h), before it takes
// any lock: the lifecycle lock may be held by a host thread that waits for the SDK thread, or by
// the very thread whose line the sink is writing.
#include <atomic>
#include <memory>
#include <string>

#include "nimbra/NimbraException.h"
#include "nimbra/Svc.h"
#include "nimbra/internal/core/Dummies.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/OSAdapter.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "nimbra/internal/core/WaitingCall.h"
#include "nimbra/internal/discovery/LBSServiceImpl.h"
#include "nimbra/internal/link/APLinkImpl.h"
#include "nimbra/internal/service/RkServiceImpl.h"
#include "nimbra/internal/session/HostCall.h"
#include "nimbra/internal/session/LoadStep.h"
#include "nimbra/internal/session/Runtime.h"

namespace nimbra {
namespace svc {
namespace {

const char* const kTag = "SVC-Service";
// A solo thread told to end ends at once unless a job holds it; a job gets this long.
constexpr int kSoloEndWaitMs = 2000;

std::atomic<int> g_initCounter{0};
// The test discovery of the running session; replaced only while the library is down. Like the
// process objects it is never destroyed at exit: its destructors log, and the loggers may be
// gone by then (the order of the statics' teardown is the linker's).
std::unique_ptr<LBSService>& testLbs() {
    static auto* const held = new std::unique_ptr<LBSService>();
    return *held;
}

struct TestSetup {
    bool useDbgService = false;
    bool isApDEBUG = false;
    SDKInitExParam param;
};

void refuseReentrant(const char* function) { refuseWaitingCallHere(__FILE__, __LINE__, function); }

void logNotReady(const char* function) { log::Record("ERROR", function).msg("Nimbra not ready!").error(); }

uint32_t pid() {
    OSAdapter* adapter = osAdapter();
    return adapter ? adapter->pid() : 0;
}

// Creates the process objects; with `start`, also starts the SDK thread. Lifecycle lock held.
bool loadStep(bool start) {
    ProcessObjects& objects = loadProcessObjects();
    if (Dispatcher::current() == nullptr) throw NimbraException(__FILE__, __LINE__, "_onload", "no dispatcher");
    if (start && !objects.dispatcher->isRunning() && !objects.dispatcher->start()) {
        log::Record(kTag, "_onload").msg("dispatcher start error").error();
        return false;
    }
    return true;
}

// Puts the discovery of the coming session in place; SDK thread, library down.
void installDiscovery(const TestSetup* test) {
    ProcessObjects& objects = loadProcessObjects();
    std::unique_ptr<LBSService>& current = testLbs();
    std::unique_ptr<LBSService> previous = std::move(current);
    if (test && test->useDbgService) {
        const SDKInitExParam& p = test->param;
        current.reset(new LBSServiceImpl_Dbg(p.lbsTestIP, p.lbsTestPort, p.apTestIP, p.apTestPort, 0, "", 0, 0));
        LBSService::setInstance(current.get());
    } else {
        LBSService::setInstance(objects.defaultLbs);
    }
    // The previous test service was stopped with the link at the last deinit.
    previous.reset();
    Runtime::instance().setTestFlags(test != nullptr, test && test->isApDEBUG);
}

int initImpl(const char* appNameArg, const char* versionArg, const SDKInitExParam& param, const TestSetup* test) {
    refuseReentrant("nimbra::svc::init");
    const std::string appName = appNameArg ? appNameArg : "";
    const std::string version = versionArg ? versionArg : "";
    std::lock_guard<std::mutex> lifecycle(lifecycleLock());
    if (!loadStep(true)) return -1;

    log::Record line(kTag, "init");
    line.kv("appName", appName)
        .kv("version", version)
        .kv("sdkVersion", Runtime::kSdkVersion)
        .kv("pid", pid())
        .kv("terminalType", param.terminalType)
        .kv("appFaction", param.appFaction)
        .kv("useIPv6", param.useIPv6 ? "yes" : "no");
    line.info();

    bool failed = true;
    int count = -1;
    Dispatcher::sync("init", [&] {
        Runtime& runtime = Runtime::instance();
        if (runtime.state() != NIMBRA_UNAVAILABLE) {
            const std::string stored = runtime.appName();
            if (appName != stored) {
                log::Record(line).msg("ERROR with diff appName").msg(stored).error();
                return;
            }
            count = ++g_initCounter;
            failed = false;
            log::Record(line)
                .kv("initCounter", count)
                .msg("IGNORED at state ")
                .msg(log::toText(runtime.state()))
                .warning();
            return;
        }
        count = ++g_initCounter;
        failed = false;
        log::Record(line).kv("initCounter", count).info();
        runtime.addDelegate(&RkServiceImpl::instance());
        runtime.addDelegate(loadProcessObjects().link);
        runtime.setInitParams(param.appFaction, param.terminalType, param.useIPv6);
        installDiscovery(test);
        runtime.init(appName, version);
    });
    log::Record(kTag, "init | end").kv("pid", pid()).info();
    return failed ? -1 : count;
}

// Runs `job` on the SDK thread, or here when no SDK thread exists (lifecycle lock held).
template <typename Job> void onSdkThreadOrHere(const char* name, Job job) {
    PortableDispatcher* dispatcher = loadProcessObjects().dispatcher;
    if (dispatcher->isRunning())
        Dispatcher::sync(name, job);
    else
        job();
}

}  // namespace

int init(const char* appName, const char* version, const SDKInitExParam& param) {
    return initImpl(appName, version, param, nullptr);
}

int initWithTest(const char* appName, const char* version, const SDKInitExParam& param) {
    refuseReentrant("nimbra::svc::initWithTest");
    log::Record(kTag, "initWithTest")
        .kv("appName", appName ? appName : "")
        .kv("version", version ? version : "")
        .kv("enableTestLbs", "yes")
        .kv("lbsTestIP", param.lbsTestIP)
        .kv("lbsTestPort", param.lbsTestPort)
        .kv("apTestIP", param.apTestIP)
        .kv("apTestPort", param.apTestPort)
        .info();
    TestSetup test;
    test.param = param;
    const bool lbsUsable = !param.lbsTestIP.empty() && param.lbsTestPort != 0;
    const bool apUsable = !param.apTestIP.empty() && param.apTestPort != 0;
    if (lbsUsable || apUsable) {
        log::Record(kTag, "initWithTest").msg("using LBSServiceImpl_Dbg").info();
        test.useDbgService = true;
        test.isApDEBUG = apUsable;
    }
    return initImpl(appName, version, param, &test);
}

int deinit() {
    refuseReentrant("nimbra::svc::deinit");
    std::lock_guard<std::mutex> lifecycle(lifecycleLock());
    if (state() == NIMBRA_UNAVAILABLE) {
        logNotReady("deinit");
        return -1;
    }
    log::Record(kTag, "deinit").info();
    bool stopDispatcher = false;
    int count = g_initCounter.load();
    Dispatcher::sync("deinit", [&] {
        Runtime& runtime = Runtime::instance();
        log::Record line(kTag, "deinit");
        line.kv("pid", pid()).kv("at state", log::toText(runtime.state()));
        if (runtime.state() == NIMBRA_UNAVAILABLE || g_initCounter.load() <= 0) {
            line.kv("initCounter", g_initCounter.load()).msg("IGNORED with invalid state or initCounter").warning();
            count = g_initCounter.load();
            return;
        }
        count = --g_initCounter;
        if (count < 1) {
            line.kv("initCounter", count).info();
            stopDispatcher = true;
            runtime.deinit();
        } else {
            line.kv("initCounter", count).msg("IGNORED").warning();
        }
    });
    if (stopDispatcher) {
        PortableDispatcher* dispatcher = loadProcessObjects().dispatcher;
        dispatcher->stop();
        // No thread of the library is left once the last deinit has returned: the host may
        // unload the library right after.
        dispatcher->awaitSoloThreads(kSoloEndWaitMs);
    }
    log::Record(kTag, "deinit | end").kv("pid", pid()).info();
    return count;
}

uint64_t login(uint64_t uid, APLoginTokenProvider* provider, Completion* completion) {
    refuseReentrant("nimbra::svc::login");
    if (completion == nullptr) completion = sharedDummyCompletion();
    const auto notInit = [completion] {
        const Code code = Codes::BAD_REQUEST("SDK not init");
        callHost("onComplete", [&] { completion->onComplete(0, code); });
        return uint64_t{0};
    };
    if (state() == NIMBRA_UNAVAILABLE) return notInit();
    log::Record(kTag, "login").msg("login from user").info();
    uint64_t id = 0;
    bool ran = false;
    Dispatcher::sync("login", [&] {
        ran = true;
        id = Runtime::instance().login(uid, provider, completion);
    });
    // A deinit on another thread stopped the SDK thread before the job could run.
    if (!ran) return notInit();
    return id;
}

uint64_t logout() {
    refuseReentrant("nimbra::svc::logout");
    if (state() == NIMBRA_UNAVAILABLE) {
        logNotReady("logout");
        return 0;
    }
    log::Record(kTag, "logout").info();
    uint64_t id = 0;
    Dispatcher::sync("logout", [&] { id = Runtime::instance().logout(); });
    return id;
}

void addDelegate(Delegate* delegate) {
    refuseReentrant("nimbra::svc::addDelegate");
    std::lock_guard<std::mutex> lifecycle(lifecycleLock());
    if (!loadStep(false)) return;
    log::Record(kTag, "addDelegate").kv("delegate", log::pointerText(delegate)).info();
    Delegate* added = delegate ? delegate : sharedDummyDelegate();
    onSdkThreadOrHere("addDelegate", [added] { Runtime::instance().addDelegate(added); });
}

void removeDelegate(Delegate* delegate) {
    refuseReentrant("nimbra::svc::removeDelegate");
    // Allowed before init like addDelegate: a delegate added then and freed must be removable.
    std::lock_guard<std::mutex> lifecycle(lifecycleLock());
    if (!loadStep(false)) return;
    log::Record(kTag, "removeDelegate").kv("delegate", log::pointerText(delegate)).info();
    if (delegate == nullptr) return;
    onSdkThreadOrHere("removeDelegate", [delegate] { Runtime::instance().removeDelegate(delegate); });
}

void setTalvoEventProxy(TalvoEventProxy* proxy) {
    refuseReentrant("nimbra::svc::setTalvoEventProxy");
    if (state() == NIMBRA_UNAVAILABLE) {
        logNotReady("setTalvoEventProxy");
        return;
    }
    log::Record(kTag, "setTalvoEventProxy").kv("proxy", log::pointerText(proxy)).info();
    // Null too: it puts the do-nothing proxy back before the host frees its own.
    Dispatcher::sync("setTalvoDelegate", [proxy] { Runtime::instance().setTalvoProxy(proxy); });
}

void changeNetworkState(NetworkStatus from, NetworkStatus to) {
    refuseReentrant("nimbra::svc::changeNetworkState");
    std::lock_guard<std::mutex> lifecycle(lifecycleLock());
    if (!loadStep(false)) return;
    // While the library is down the link is stopped and acts on no network change.
    if (!loadProcessObjects().dispatcher->isRunning()) return;
    APLinkImpl* link = loadProcessObjects().link;
    Dispatcher::sync("changeNetworkState", [link, from, to] { link->notifyNetworkStateChanged(from, to); });
}

State state() { return Runtime::instance().state(); }
uint64_t userId() { return Runtime::instance().uid(); }
uint64_t fernoId() { return Runtime::instance().fernoId(); }
RkService* service() { return &RkServiceImpl::instance(); }

}  // namespace svc
}  // namespace nimbra
