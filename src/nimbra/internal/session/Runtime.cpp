// One piece, past the usual size: every path here (init, login and its retries, the answers, logout,
// kicks, deinit) changes the session through _changeState and the one login context, so halves of
// it would each reach into the other's state.
#include "nimbra/internal/session/Runtime.h"

#include <cstdlib>
#include <vector>

#include "common/Clock.h"
#include "nimbra/NimbraException.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/Dummies.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/OSAdapter.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/session/HostCall.h"
#include "nimbra/internal/session/RuntimeSessionView.h"
#include "nimbra/internal/session/SessionLink.h"

namespace nimbra {
namespace svc {
namespace {

const char* const kTag = "SVC-Runtime";
const char* const kNoContext = "未正确设置Runtime::m_loginContext";

// Timed jobs are posted in whole seconds; a deadline is met by the first run at or after it.
int secondsUntil(uint64_t deadlineMs) {
    // Read once, so the comparison and the subtraction below use the same moment.
    const uint64_t nowMs = steadyMillis();
    // Must precede the subtraction: the values are unsigned, and a passed deadline would wrap to a
    // huge delay.
    if (deadlineMs <= nowMs) return 0;
    // Rounds up, so 1 ms left gives 1, 1000 ms gives 1 and 1001 ms gives 2. Rounding down would
    // run the job before its deadline.
    return static_cast<int>((deadlineMs - nowMs + 999) / 1000);
}

// Relies on log::toText giving at least four characters; substr throws std::out_of_range on a
// shorter text.
std::string codeWithoutWord(const Code& code) {
    std::string text = log::toText(code);
    return text.substr(4);  // "Code{...}" -> "{...}"
}

// The service facade and the records read the session through core's view. The runtime's is
// installed while the library loads, and from this file: every program that holds the runtime
// links it, so they read the runtime from their first call on.
const bool g_viewInstalled = [] {
    setDefaultSessionView(runtimeSessionView());
    return true;
}();

}  // namespace

Runtime& Runtime::instance() {
    // Concurrent first calls still build one object, because the language makes the initialisation
    // of a local static thread-safe.
    static Runtime runtime;
    return runtime;
}

// Request ids start from a clock value, not zero. The pacer's seed mixes two clock readings with
// this object's address, so two instances built at the same instant still get different seeds.
Runtime::Runtime()
    : m_nextId(now() / 1000), m_pacer(steadyMicros() ^ (now() << 16) ^ reinterpret_cast<uintptr_t>(this)) {}

Runtime::~Runtime() = default;

// ---- accessors ------------------------------------------------------------------------------

std::string Runtime::appName() const {
    // Held until the returned copy is made, so a caller on another thread cannot see a
    // half-assigned string.
    std::lock_guard<std::mutex> guard(m_textLock);
    return m_appName;
}

std::string Runtime::version() const {
    std::lock_guard<std::mutex> guard(m_textLock);
    return m_version;
}

void Runtime::_setAppName(const std::string& appName, const std::string& version) {
    std::lock_guard<std::mutex> guard(m_textLock);
    m_appName = appName;
    m_version = version;
}

TalvoEventProxy* Runtime::talvoProxy() const {
    // Loaded once into a local: testing and then loading again could return null if deinit clears
    // the pointer in between.
    TalvoEventProxy* proxy = m_talvoProxy.load(std::memory_order_acquire);
    return proxy ? proxy : sharedDummyTalvoEventProxy();
}

size_t Runtime::delegateCount() const { return m_delegates.size(); }

// The atomic increment gives each caller its own id, even across threads. _isAttemptOfCurrentLogin
// depends on later ids being larger.
uint64_t Runtime::nextRequestId() { return m_nextId.fetch_add(1); }

// With prefix "login", no OS adapter, instId 42, uid 0 and request 1700 the result is
// "login_owin_c259_i42_u0_r1700".
std::string Runtime::buildTraceId(const char* prefix, uint64_t requestId) const {
    // A null prefix counts as empty, since building a std::string from a null pointer is
    // undefined.
    std::string id = prefix ? prefix : "";
    id += "_o";
    id += m_osAdapter ? m_osAdapter->osName() : std::string("win");
    id += "_c" + std::to_string(kAppId);
    id += "_i" + std::to_string(instId());
    id += "_u" + std::to_string(uid());
    // Must stay the last part: _isAttemptOfCurrentLogin reads everything after the last "_r" as
    // the request id.
    id += "_r" + std::to_string(requestId);
    return id;
}

// ---- entry operations -----------------------------------------------------------------------

void Runtime::init(const std::string& appName, const std::string& version) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "init")
        .kv("appName", appName)
        .kv("version", version)
        .kv("sdkVersion", kSdkVersion)
        .kv("pid", m_osAdapter ? m_osAdapter->pid() : 0u)
        .debug();
    // A second init without a deinit changes nothing; the first name and version stay in force.
    if (state() != NIMBRA_UNAVAILABLE) return;
    _setAppName(appName, version);
    // Done before the link starts. If the link came up first, this change would overwrite the
    // state set by that report, and delegates would hear CONNECTING after CONNECTED.
    _changeState(NIMBRA_CONNECTING, Codes::OK(nullptr), Codes::OK(nullptr));
    if (m_link) {
        m_link->addListener(this);
        // A snapshot of the current values: flags given later to setInitParams or setTestFlags do
        // not reach this object.
        SessionSettings settings;
        settings.uid = uid();
        settings.appName = appName;
        settings.version = version;
        settings.useIPv6 = useIPv6();
        settings.testMode = testMode();
        settings.isApDEBUG = isApDEBUG();
        m_link->setSessionSettings(settings);
        m_link->start();
    }
}

void Runtime::deinit() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "deinit").debug();
    if (state() == NIMBRA_UNAVAILABLE) return;
    // The listener stays attached until stop returns, so a link report made during stop is still
    // handled here.
    if (m_link) {
        m_link->stop();
        m_link->removeListener(this);
    }
    _doDelegateJob("onNimbraConnectionChanged: DISCONNECTED",
                   [](Delegate* d) { d->onNimbraConnectionChanged(DISCONNECTED); });
    // Completes a login still waiting with "Terminated by deinit" and drops its context, so timed
    // jobs that run later find nothing to do.
    _changeState(NIMBRA_UNAVAILABLE, Codes::OK(nullptr), Codes::OK(nullptr));
    // Comes after the last notifications, which would otherwise have no receivers.
    clearDelegate();
    // The proxy, like the delegates, is only promised to be used until deinit returns.
    m_talvoProxy.store(nullptr, std::memory_order_release);
    // Only the test flags are reset; the values from setInitParams carry over into the next init.
    m_testMode.store(false);
    m_isApDEBUG.store(false);
}

// Returns the id that onComplete will carry. An accepted login only stores its context here: in
// NIMBRA_ANONYMOUS the request is then posted, while in NIMBRA_CONNECTING it waits for
// onAPLinkStateChanged to report the link up.
uint64_t Runtime::login(uint64_t uid, APLoginTokenProvider* provider, Completion* completion) {
    NIMBRA_CHECK_SDK_THREAD();
    const uint64_t id = nextRequestId();
    if (completion == nullptr) completion = sharedDummyCompletion();
    log::Record(kTag, "login")
        .kv("appName", appName())
        .kv("uid", uid)
        .kv("version", version())
        .kv("sdkVersion", kSdkVersion)
        .kv("pid", m_osAdapter ? m_osAdapter->pid() : 0u)
        .info();

    Code code = Codes::OK(nullptr);
    // Zero is the value uid() has when nobody is logged in, so it cannot also name a user.
    if (uid == 0) {
        code = Codes::BAD_REQUEST("UID should not be Anonymous");
    } else if (provider == nullptr) {
        // Without a provider no request could ever be sent and the login would never end.
        code = Codes::BAD_REQUEST("Token provider should not be null");
    } else if (state() == NIMBRA_UNAVAILABLE) {
        code = Codes::BAD_REQUEST("SDK not init");
    } else if (m_loginContext) {
        // The context outlives the host's callback and stays until the session ends, so
        // callbackDone tells a finished login from one still under way.
        code = m_loginContext->callbackDone ? Codes::BAD_REQUEST("Already called login, logout first")
                                            : Codes::BAD_REQUEST("Already in process of logging");
    }
    if (code != Codes::OK(nullptr)) {
        log::Record(kTag, "login").kv("uid", uid).msg("Failed ").msg(codeWithoutWord(code)).error();
        // Captures copies because a posted job runs after this call's locals are gone. The host's
        // completion object must stay valid until then.
        auto job = [completion, id, code] { callHost("onComplete", [&] { completion->onComplete(id, code); }); };
        Dispatcher* dispatcher = Dispatcher::current();
        // Once deinit has run, the SDK thread may stop at any moment and drop a posted job, and
        // the login would never end: complete it here. Before that, a posted job is queued
        // ahead of any deinit and is run even by a stopping SDK thread.
        if (state() != NIMBRA_UNAVAILABLE && dispatcher && dispatcher->isRunning())
            Dispatcher::async("Runtime::login::completion", job);
        else
            job();
        // A refusal leaves m_loginContext untouched, so a login already in progress goes on
        // undisturbed.
        return id;
    }

    // attemptId starts at 0, which tells _sendLoginRequest that no request has been sent for this
    // login yet.
    m_loginContext.reset(new LoginContext());
    m_loginContext->uid = uid;
    m_loginContext->completion = completion;
    m_loginContext->requestId = id;
    m_loginContext->tokenContext.provider = provider;
    // The new login starts its retry delays afresh instead of continuing those of an earlier
    // session.
    m_pacer.reset();
    if (state() == NIMBRA_ANONYMOUS) _changeState(NIMBRA_LOGGING_IN, Codes::OK(nullptr), Codes::OK(nullptr));
    return id;
}

uint64_t Runtime::logout() {
    NIMBRA_CHECK_SDK_THREAD();
    const uint64_t id = nextRequestId();
    log::Record(kTag, "logout").info();
    // An id is returned even when there is nothing to log out. It is not put into the logout
    // request, so no answer can be matched to it.
    if (state() == NIMBRA_UNAVAILABLE || !m_loginContext) return id;
    // With the link down no logout message is sent and the state does not move. _changeState is
    // therefore not involved, and the completion and clean-up are done by hand here.
    if (state() == NIMBRA_CONNECTING) {
        const Code code = Codes::BAD_REQUEST("Terminated by logout");
        if (!m_loginContext->callbackDone) {
            log::Record(kTag, "logout")
                .kv("requestId", m_loginContext->requestId)
                .kv("code", code)
                .keyValuesIntoMessage()
                .info();
            // Both values are copied out of the context first, so the call does not depend on the
            // context surviving what the host does inside it.
            Completion* completion = m_loginContext->completion;
            const uint64_t requestId = m_loginContext->requestId;
            // Set before the host is called, so re-entry from the callback cannot complete the
            // same login twice.
            m_loginContext->callbackDone = true;
            callHost("onComplete", [&] { completion->onComplete(requestId, code); });
        }
        // Dropped only after the callback, so a login made directly from inside onComplete still
        // meets the old context and is refused.
        m_loginContext.reset();
        // The session is over even though the state stays CONNECTING: no stale identity.
        m_uid.store(0);
        m_fernoId.store(0);
        m_instId.store(0);
        return id;
    }
    _sendLogoutRequest();
    // The first code reaches onComplete only if the login was still unanswered. The OK kick code
    // keeps onNimbraKicked silent, as the host ended the session itself.
    _changeState(NIMBRA_ANONYMOUS, Codes::BAD_REQUEST("Terminated by logout"), Codes::OK(nullptr));
    return id;
}

void Runtime::addDelegate(Delegate* delegate) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "addDelegate").kv("delegate", log::pointerText(delegate)).debug();
    // A set of unowned pointers: adding the same delegate twice has no effect, and delegates are
    // called in pointer order, not in order of registration.
    m_delegates.insert(delegate);
}

void Runtime::removeDelegate(Delegate* delegate) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "removeDelegate").kv("delegate", log::pointerText(delegate)).debug();
    // Takes effect at once, even within a running round, because _doDelegateJob looks each pointer
    // up again before calling it.
    m_delegates.erase(delegate);
}

void Runtime::clearDelegate() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "clearDelegate").debug();
    m_delegates.clear();
}

void Runtime::setTalvoProxy(TalvoEventProxy* proxy) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "setTalvoProxy").kv("proxy", log::pointerText(proxy)).debug();
    // The release store pairs with the acquire load in talvoProxy, so another thread that sees the
    // pointer also sees the object as it was before this call.
    m_talvoProxy.store(proxy, std::memory_order_release);
}

void Runtime::setInitParams(uint32_t appFaction, uint64_t terminalType, bool useIPv6) {
    NIMBRA_CHECK_SDK_THREAD();
    // The first two values are read again for each login request, so a change applies from the
    // next attempt; useIPv6 is read when init fills the link settings.
    m_appFaction.store(appFaction);
    m_terminalType.store(terminalType);
    m_useIPv6.store(useIPv6);
}

void Runtime::setTestFlags(bool testMode, bool isApDEBUG) {
    NIMBRA_CHECK_SDK_THREAD();
    m_testMode.store(testMode);
    m_isApDEBUG.store(isApDEBUG);
}

// ---- notifications --------------------------------------------------------------------------

template <typename Job> void Runtime::_doDelegateJob(const std::string& text, Job job) {
    log::Record(kTag, "_doDelegateJob").kv("", text).info();
    if (m_delegates.empty()) return;
    const std::vector<Delegate*> round(m_delegates.begin(), m_delegates.end());
    for (Delegate* d : round) {
        // A delegate removed by an earlier callback of this round may already be freed.
        if (d == nullptr || m_delegates.count(d) == 0) continue;
        callHost(text.c_str(), [&] { job(d); });
    }
    log::Record(kTag).msg("doDelegateJob end").info();
}

// Reports a login's outcome at most once per context. m_loginContext must not be null here: it is
// dereferenced before any test.
void Runtime::_complete(const char* stateText, const Code& code) {
    LoginContext& ctx = *m_loginContext;
    // After a link loss the session logs in again with the same context, and this keeps the host
    // from getting a second onComplete for it.
    if (ctx.callbackDone) return;
    log::Record(kTag)
        .msg(stateText)
        .kv("callback requestId", ctx.requestId)
        .kv("code", code)
        .keyValuesIntoMessage()
        .info();
    ctx.callbackDone = true;
    // Copied because the callback may end the session and free the context, which would leave ctx
    // dangling.
    Completion* completion = ctx.completion;
    const uint64_t requestId = ctx.requestId;
    if (completion) callHost("onComplete", [&] { completion->onComplete(requestId, code); });
}

void Runtime::_changeState(State to, const Code& failedCode, const Code& kickCode) {
    const State from = state();
    if (to == from) return;
    log::Record(kTag, "_changeState")
        .msg(log::toText(from))
        .msg(" -> ")
        .msg(log::toText(to))
        .msg(" | ")
        .msg("failedCode: ")
        .msg(log::toText(failedCode))
        .msg(" | ")
        .msg("kickCode: ")
        .msg(log::toText(kickCode))
        .info();
    m_state.store(to, std::memory_order_release);
    switch (to) {
        case NIMBRA_LOGGING_IN:
            if (from != NIMBRA_CONNECTING && from != NIMBRA_ANONYMOUS && from != NIMBRA_LOGGED_IN)
                throw NimbraException(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                      "pre state of NIMBRA_LOGGING_IN is invalid");
            // Its own generator: reseeding rand() here would reset every other part's sequence.
            if (uid() == 0) m_instId.store(m_pacer.draw());
            Dispatcher::async("sendLoginRequest", [this] { _sendLoginRequest(); });
            break;
        case NIMBRA_ANONYMOUS:
            if (!m_loginContext) break;
            if (from != NIMBRA_LOGGING_IN && from != NIMBRA_LOGGED_IN)
                throw NimbraException(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                      "pre state of NIMBRA_ANONYMOUS is invalid");
            if (uid() != 0 && kickCode != Codes::OK(nullptr)) {
                _doDelegateJob("onNimbraKicked: " + log::toText(kickCode),
                               [&kickCode](Delegate* d) { d->onNimbraKicked(kickCode); });
            }
            if (m_loginContext) _complete("onComplete NIMBRA_ANONYMOUS", failedCode);
            m_uid.store(0);
            m_fernoId.store(0);
            m_instId.store(0);
            m_loginContext.reset();
            break;
        case NIMBRA_LOGGED_IN:
            if (from != NIMBRA_LOGGING_IN)
                throw NimbraException(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                      "pre state of NIMBRA_LOGGED_IN is invalid");
            if (m_loginContext) {
                // The user is in before the host hears of it: a completion that reads the user id
                // finds it, as it finds the state.
                m_uid.store(m_loginContext->uid);
                _complete("onComplete NIMBRA_LOGGED_IN", Codes::OK(nullptr));
            }
            break;
        case NIMBRA_UNAVAILABLE:
            if (m_loginContext) _complete("onComplete NIMBRA_UNAVAILABLE", Codes::BAD_REQUEST("Terminated by deinit"));
            m_loginContext.reset();
            _setAppName("", version());
            m_uid.store(0);
            m_fernoId.store(0);
            break;
        case NIMBRA_CONNECTING:
            _doDelegateJob("onNimbraConnectionChanged: CONNECTING",
                           [](Delegate* d) { d->onNimbraConnectionChanged(CONNECTING); });
            break;
    }
    _printState();
    _doDelegateJob("onNimbraStateChanged: " + log::toText(from) + " -> " + log::toText(to),
                   [from, to](Delegate* d) { d->onNimbraStateChanged(from, to); });
}

void Runtime::_printState() {
    log::Record r(kTag, "_printState");
    // Below, "logging in requestid" is the latest attempt and "login callback requestid" the
    // host's id. They are equal on the first attempt and differ after a resend.
    r.msg("state: ").msg(static_cast<int>(state())).msg(", current uid: ").msg(uid()).msg(", instid: ").msg(instId());
    if (m_loginContext) {
        r.msg("login uid: ")
            .msg(m_loginContext->uid)
            .msg(", logging in requestid: ")
            .msg(m_loginContext->attemptId)
            .msg(", login callback requestid: ")
            .msg(m_loginContext->requestId)
            .msg(", tokenCtx.isInvalid: ")
            .msg(m_loginContext->tokenContext.isInvalid ? 1 : 0);
    } else {
        r.msg("login context is nullptr: ");
    }
    r.info();
}

// ---- the login request ----------------------------------------------------------------------

uint64_t Runtime::_sendLoginRequest() {
    NIMBRA_CHECK_SDK_THREAD();
    // A logout or deinit may have come between the posting of this job and its run.
    if (!m_loginContext) {
        log::Record(kTag, "_sendLoginRequest").msg(kNoContext).warning();
        return 0;
    }
    // The link may have dropped since the job was posted. When it comes back, entering
    // NIMBRA_LOGGING_IN posts a new request.
    if (state() != NIMBRA_LOGGING_IN) {
        log::Record(kTag, "_sendLoginRequest").msg("expect LOGGING_IN state, ignore request!").error();
        return 0;
    }
    LoginContext& ctx = *m_loginContext;
    APLoginTokenProvider* provider = ctx.tokenContext.provider;
    if (provider == nullptr) {
        log::Record(kTag, "_login").msg("provider null").warning();
        return 0;
    }
    // The first attempt reuses the login's own id and later ones take new, larger ids: login 100
    // may send attempts 100 and then 103. Changing the id also makes older time-outs and paced
    // retries stale.
    ctx.attemptId = ctx.attemptId == 0 ? ctx.requestId : nextRequestId();
    const uint64_t attemptId = ctx.attemptId;

    // The provider is asked for each attempt, so a retry carries the token it gives then, not one
    // kept from before.
    APLoginToken token;
    if (!callHost("getToken", [&] { token = provider->getToken(); })) {
        // No request without credentials; the time-out asks the provider again.
        _armLoginTimeout(attemptId);
        return attemptId;
    }
    // The provider may have called back into the runtime (logout is refused there, but be sure).
    if (!m_loginContext || m_loginContext->attemptId != attemptId) return 0;

    TransCommonV3::PCS_APLogin req;
    req.strAccount = token.strAccount;
    req.tokenStr4 = token.tokenStr4;
    req.strCliInfo = token.strCliInfo;
    req.ticket = token.ticket;
    req.tokenStr2 = token.tokenStr2;
    // The request's uid comes from the provider's token, while uid() later reports the one passed
    // to login.
    req.uid = token.uid;
    req.isMobile = (m_osAdapter && m_osAdapter->deviceType() == "mobile") ? 1 : 0;
    req.appName = appName();
    req.version = version();
    // One 64-bit value is split in two: 0x0000000500000007 gives appKey 5 and terminalTypeLow 7.
    req.appKey = terminalType() >> 32;
    req.terminalTypeLow = terminalType() & 0xFFFFFFFFu;
    req.pid = std::to_string(m_osAdapter ? m_osAdapter->pid() : 0u);
    req.appId = kAppId;
    // True when an established session logs in again, false while the host still waits for its
    // first answer.
    req.callbackDone = ctx.callbackDone;
    req.traceId = buildTraceId("login", attemptId);
    req.ext8 = 1;
    req.sdkVersion = kSdkBuild;
    req.appFaction = appFaction();

    // Neither the ticket nor the tokens are ever logged: only the ticket's length.
    log::Record(kTag, "_login")
        .kv("traceId", req.traceId)
        .kv("retryTimes", ctx.retryTimes)
        .kv("callbackDone", ctx.callbackDone)
        .kv("uid", req.uid)
        .kv("strAccount", req.strAccount)
        .kv("strCliInfo", req.strCliInfo)
        .kv("appId", req.appId)
        .kv("appKey", req.appKey)
        .kv("appFaction", req.appFaction)
        .kv("sdkVersion", req.sdkVersion)
        .kv("ticketLen", req.ticket.size())
        .keyValuesIntoMessage()
        .info();
    if (m_link) m_link->send(kUriLogin, req);
    // Armed even when no link is bound, so the attempt is repeated after the time-out in that case
    // too.
    _armLoginTimeout(attemptId);
    return attemptId;
}

void Runtime::_armLoginTimeout(uint64_t attemptId) {
    // Measured on the steady clock: a wall-clock step must neither fire it early nor late.
    const uint64_t deadline = steadyMillis() + static_cast<uint64_t>(kLoginTimeoutSeconds) * 1000;
    // No handle is kept to cancel this job. A superseded one is recognised by its attempt id when
    // it runs.
    Dispatcher::asyncAfter(kLoginTimeoutSeconds, "Runtime::_cleanupTimeoutLogin",
                           [this, attemptId, deadline] { _cleanupTimeoutLogin(attemptId, deadline); });
}

void Runtime::_cleanupTimeoutLogin(uint64_t attemptId, uint64_t deadlineMs) {
    NIMBRA_CHECK_SDK_THREAD();
    if (state() == NIMBRA_UNAVAILABLE) {
        log::Record("ERROR", "_cleanupTimeoutLogin").msg("Nimbra not ready!").error();
        return;
    }
    if (!m_loginContext) {
        log::Record(kTag, "_cleanupTimeoutLogin").msg("m_loginContext null").warning();
        return;
    }
    const bool current = state() == NIMBRA_LOGGING_IN && m_loginContext->attemptId == attemptId;
    if (current && steadyMillis() < deadlineMs) {
        // The job's wall-clock due time came early (the wall clock was stepped): wait on.
        const int seconds = secondsUntil(deadlineMs);
        // The clock is read again in secondsUntil and may have passed the deadline, giving 0; the
        // minimum of 1 avoids a job with no delay.
        Dispatcher::asyncAfter(seconds < 1 ? 1 : seconds, "Runtime::_cleanupTimeoutLogin",
                               [this, attemptId, deadlineMs] { _cleanupTimeoutLogin(attemptId, deadlineMs); });
        return;
    }
    if (current) {
        log::Record(kTag, "_cleanupTimeoutLogin").msg("login from user after timeout").info();
        // Silence is not counted in retryTimes and does not complete the login: the request is
        // repeated until an answer, a logout or a deinit ends the wait.
        _sendLoginRequest();
        return;
    }
    log::Record(kTag, "_cleanupTimeoutLogin")
        .msg("state change or loging version not matched state:")
        .msg(static_cast<int>(state()))
        .msg(", loginContext->requestId:")
        .msg(m_loginContext->attemptId)
        .msg(", requestId:")
        .msg(attemptId)
        .info();
}

void Runtime::_paceRetry(const char* name, uint64_t attemptId, void (Runtime::*action)()) {
    const uint64_t delayMs = m_pacer.nextDelayMs();
    const uint64_t deadline = steadyMillis() + delayMs;
    log::Record(kTag, "_paceRetry").kv("act", name).kv("afterMs", delayMs).kv("attemptId", attemptId).info();
    const int seconds = secondsUntil(deadline);
    Dispatcher::asyncAfter(seconds < 1 ? 1 : seconds, name,
                           [this, name, attemptId, deadline, action] { _runPaced(name, attemptId, deadline, action); });
}

void Runtime::_runPaced(const char* name, uint64_t attemptId, uint64_t deadlineMs, void (Runtime::*action)()) {
    NIMBRA_CHECK_SDK_THREAD();
    // Skips the action after a logout, a newer attempt or a link loss, each of which has made this
    // retry pointless.
    if (!m_loginContext || m_loginContext->attemptId != attemptId || state() != NIMBRA_LOGGING_IN) {
        log::Record(kTag, "_runPaced").kv("act", name).msg("attempt no longer current, skipped").debug();
        return;
    }
    if (steadyMillis() < deadlineMs) {
        const int seconds = secondsUntil(deadlineMs);
        // The original deadline is passed on, so waking early does not lengthen the total wait.
        Dispatcher::asyncAfter(seconds < 1 ? 1 : seconds, name, [this, name, attemptId, deadlineMs, action] {
            _runPaced(name, attemptId, deadlineMs, action);
        });
        return;
    }
    (this->*action)();
}

// _paceRetry takes an action that returns void, while _sendLoginRequest returns an id.
void Runtime::_resendLogin() { _sendLoginRequest(); }

// Leaves the state alone; it moves when the link reports its own changes to onAPLinkStateChanged.
void Runtime::_reconnectLink() {
    if (m_link) m_link->reconnect();
}

// Nothing waits for the reply: _handleLogoutResponse only logs it.
void Runtime::_sendLogoutRequest() {
    TransCommonV3::PCS_APLogout req;
    req.appId = kAppId;
    req.logoutFlag = 0;
    if (m_link) m_link->send(kUriLogout, req);
}

// ---- the AP link's calls --------------------------------------------------------------------

void Runtime::onSyncServerTimestamp(uint64_t serverTimestamp) {
    NIMBRA_CHECK_SDK_THREAD();
    _doDelegateJob("onSyncServerTimestamp",
                   [serverTimestamp](Delegate* d) { d->onSyncServerTimestamp(serverTimestamp); });
}

void Runtime::onAPLinkStateChanged(LinkState from, LinkState to) {
    NIMBRA_CHECK_SDK_THREAD();
    if (from == LinkState::kConnecting && to == LinkState::kConnected) {
        _doDelegateJob("onNimbraConnectionChanged: CONNECTED",
                       [](Delegate* d) { d->onNimbraConnectionChanged(CONNECTED); });
        if (m_loginContext) {
            log::Record(kTag).msg("login from user after connected").info();
            _changeState(NIMBRA_LOGGING_IN, Codes::OK(nullptr), Codes::OK(nullptr));
        } else {
            _changeState(NIMBRA_ANONYMOUS, Codes::OK(nullptr), Codes::OK(nullptr));
        }
    } else if (from == LinkState::kConnected && to == LinkState::kConnecting) {
        _doDelegateJob("onNimbraConnectionChanged: DISCONNECTED",
                       [](Delegate* d) { d->onNimbraConnectionChanged(DISCONNECTED); });
        _changeState(NIMBRA_CONNECTING, Codes::OK(nullptr), Codes::OK(nullptr));
    }
}

void Runtime::onRecvRaw(uint32_t, const char*, uint32_t) {}

void Runtime::onRecv(uint32_t uri, const TransCommonV3::Marshallable* message) {
    NIMBRA_CHECK_SDK_THREAD();
    if (message == nullptr) return;
    switch (uri) {
        case kUriLoginRes:
            if (auto* res = dynamic_cast<const TransCommonV3::PCS_APLoginRes*>(message)) _handleLoginResponse(*res);
            break;
        case kUriLogoutRes:
            if (auto* res = dynamic_cast<const TransCommonV3::PCS_APLogoutRes*>(message)) _handleLogoutResponse(*res);
            break;
        case kUriForceOut:
            if (auto* res = dynamic_cast<const TransCommonV3::PCS_APForceOut*>(message)) _handleForceOutResponse(*res);
            break;
        default: break;
    }
}

// Takes the number after the last "_r" and tests it against a range. For a login with id 100 and
// latest attempt 103, "_r101" passes and "_r99" fails. An empty trace id is accepted, since it
// gives nothing to compare.
bool Runtime::_isAttemptOfCurrentLogin(const std::string& traceId) const {
    if (traceId.empty() || !m_loginContext) return true;
    // Searched from the end, because the prefix or the OS name could itself contain "_r".
    const size_t at = traceId.rfind("_r");
    if (at == std::string::npos || at + 2 >= traceId.size()) return false;
    uint64_t id = 0;
    for (size_t i = at + 2; i < traceId.size(); ++i) {
        const char c = traceId[i];
        if (c < '0' || c > '9') return false;
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    // Request ids only grow: the attempts of this login lie between its first and its latest.
    return id >= m_loginContext->requestId && id <= m_loginContext->attemptId;
}

void Runtime::_handleLoginResponse(const TransCommonV3::PCS_APLoginRes& res) {
    log::Record(kTag, "_handleLoginResponse")
        .kv("traceId", res.traceId)
        .kv("rescode", res.rescode)
        .kv("m_uClientIp", log::ipv4Text(res.m_uClientIp))
        .kv("m_uClientPort", res.m_uClientPort)
        .kv("m_compressMode", static_cast<unsigned>(res.m_compressMode))
        .kv("m_strClientIpV6", res.m_strClientIpV6)
        .keyValuesIntoMessage()
        .info();
    if (state() != NIMBRA_LOGGING_IN) {
        log::Record(kTag, "_handleLoginResponse").msg("expect LOGGING_IN state, ignore request!").error();
        if (res.rescode == 200 && state() == NIMBRA_ANONYMOUS) {
            log::Record(kTag, "_handleLoginResponse").msg("send logout request!").error();
            _sendLogoutRequest();
        }
        return;
    }
    if (!_isAttemptOfCurrentLogin(res.traceId)) {
        log::Record(kTag, "_handleLoginResponse")
            .kv("traceId", res.traceId)
            .msg("answer to no attempt of this login, ignore response!")
            .warning();
        return;
    }
    switch (res.rescode) {
        case 200: {
            if (res.m_compressMode == 1 && m_link) m_link->prepareLz4Decoder();
            auto fn = res.extProps.find("KEY_FN_UID");
            if (fn != res.extProps.end()) m_fernoId.store(std::strtoull(fn->second.c_str(), nullptr, 10));
            m_pacer.reset();
            _changeState(NIMBRA_LOGGED_IN, Codes::OK(nullptr), Codes::OK(nullptr));
            return;
        }
        case 300:
        case 406:
        case 409:
            // Another AP is wanted; a fleet that keeps answering so must not be raced at
            // round-trip speed.
            if (m_loginContext)
                _paceRetry("Runtime::reconnect", m_loginContext->attemptId, &Runtime::_reconnectLink);
            else
                _reconnectLink();
            return;
        case 401: _doDelegateJob("reAuth", [](Delegate* d) { d->onNimbraReAuth(); }); return;
        default: break;
    }
    const Code failed(res.rescode, "", nullptr);
    if (!m_loginContext) {
        _changeState(NIMBRA_ANONYMOUS, failed, Codes::OK(nullptr));
        return;
    }
    LoginContext& ctx = *m_loginContext;
    if (ctx.callbackDone) {
        // A re-login of an established session never gives up; it only slows down.
        _paceRetry("Runtime::resendLogin", ctx.attemptId, &Runtime::_resendLogin);
        return;
    }
    if (ctx.retryTimes < kMaxFreshRetries) {
        ++ctx.retryTimes;
        _sendLoginRequest();
        return;
    }
    _changeState(NIMBRA_ANONYMOUS, failed, Codes::OK(nullptr));
}

void Runtime::_handleLogoutResponse(const TransCommonV3::PCS_APLogoutRes& res) {
    log::Record(kTag, "_handleLogoutResponse").kv("m_uAppID", res.m_uAppID).info();
}

void Runtime::_handleForceOutResponse(const TransCommonV3::PCS_APForceOut& res) {
    if (state() != NIMBRA_LOGGED_IN) {
        log::Record(kTag, "_handleForceOutResponse").msg("Not loged in yet!").warning();
        return;
    }
    if (res.appId != kAppId) {
        log::Record(kTag, "_handleForceOutResponse")
            .msg("SKIPPED, appid mismatch!")
            .msg(" current: ")
            .msg(kAppId)
            .msg(", inForceOut: ")
            .msg(res.appId)
            .warning();
        return;
    }
    log::Record(kTag, "_handleForceOutResponse")
        .kv("code", res.code)
        .kv("desc", res.desc)
        .keyValuesIntoMessage()
        .info();
    _changeState(NIMBRA_ANONYMOUS, Codes::OK(nullptr), Code(res.code, res.desc.c_str(), nullptr));
}

}  // namespace svc
}  // namespace nimbra
