#pragma once
// The session state machine: the public State, the logged-in user, the pending login with its
// host completion and token provider, and the host's delegates. It reacts to the entry
// functions, to the AP link's state changes and messages, and to its own timers, all on the SDK
// thread; every operation but the accessors starts with the SDK-thread check. It owns the login
// context; it owns no host object and no link (the link is bound through SessionLink).
// One instance per process (instance()); it is never destroyed, so the timed jobs it posts may
// hold its address.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "nimbra/APLoginTokenProvider.h"
#include "nimbra/Code.h"
#include "nimbra/Completion.h"
#include "nimbra/Delegate.h"
#include "nimbra/State.h"
#include "nimbra/TalvoEventProxy.h"
#include "nimbra/internal/core/Version.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/link/LinkState.h"
#include "nimbra/internal/session/RetryPacer.h"

namespace TransCommonV3 {
class Marshallable;
}  // namespace TransCommonV3

namespace nimbra {
namespace svc {

class OSAdapter;
class SessionLink;

// The token provider of one login and the state printed with it.
struct TokenContext {
    APLoginTokenProvider* provider = nullptr;
    bool isInvalid = false;
};

// One accepted svc::login, kept across link losses until logout or deinit.
struct LoginContext {
    uint64_t attemptId = 0;  // request id of the login request on the wire
    uint64_t uid = 0;
    uint32_t retryTimes = 0;  // retries spent on error answers of a fresh login
    Completion* completion = nullptr;
    uint64_t requestId = 0;  // the id handed to onComplete
    bool callbackDone = false;
    TokenContext tokenContext;
};

class Runtime {
public:
    static constexpr uint32_t kAppId = 259;
    static constexpr uint32_t kSdkBuild = version::kBuildNumber;
    static constexpr const char* kSdkVersion = version::kText;
    static constexpr int kLoginTimeoutSeconds = 15;
    static constexpr uint32_t kMaxFreshRetries = 5;

    static constexpr uint32_t kUriLogin = TransCommonV3::PCS_APLogin::kUri;
    static constexpr uint32_t kUriLoginRes = TransCommonV3::PCS_APLoginRes::kUri;
    static constexpr uint32_t kUriLogout = TransCommonV3::PCS_APLogout::kUri;
    static constexpr uint32_t kUriLogoutRes = TransCommonV3::PCS_APLogoutRes::kUri;
    static constexpr uint32_t kUriForceOut = TransCommonV3::PCS_APForceOut::kUri;

    // The process's runtime.
    static Runtime& instance();

    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Binding, done by the load step before the SDK thread runs (tests: before use).
    void setLink(SessionLink* link) { m_link = link; }
    void setOSAdapter(OSAdapter* adapter) { m_osAdapter = adapter; }

    // ---- called by the entry functions, on the SDK thread ----
    void init(const std::string& appName, const std::string& version);
    void deinit();
    uint64_t login(uint64_t uid, APLoginTokenProvider* provider, Completion* completion);
    uint64_t logout();
    void addDelegate(Delegate* delegate);
    void removeDelegate(Delegate* delegate);
    void clearDelegate();
    // Null goes back to the shared do-nothing proxy.
    void setTalvoProxy(TalvoEventProxy* proxy);
    void setInitParams(uint32_t appFaction, uint64_t terminalType, bool useIPv6);
    void setTestFlags(bool testMode, bool isApDEBUG);

    // ---- the AP link's listener calls, on the SDK thread ----
    void onSyncServerTimestamp(uint64_t serverTimestamp);
    void onAPLinkStateChanged(LinkState from, LinkState to);
    void onRecvRaw(uint32_t uri, const char* data, uint32_t length);
    void onRecv(uint32_t uri, const TransCommonV3::Marshallable* message);

    // Safe from any thread.
    uint64_t nextRequestId();
    // "<prefix>_o<os>_c259_i<instId>_u<uid>_r<requestId>". Safe from any thread.
    std::string buildTraceId(const char* prefix, uint64_t requestId) const;

    // Safe from any thread: each returns the value last stored on the SDK thread.
    State state() const { return m_state.load(std::memory_order_acquire); }
    uint64_t uid() const { return m_uid.load(std::memory_order_acquire); }
    uint64_t fernoId() const { return m_fernoId.load(std::memory_order_acquire); }
    uint32_t instId() const { return m_instId.load(std::memory_order_acquire); }
    std::string appName() const;
    std::string version() const;
    uint32_t appFaction() const { return m_appFaction.load(); }
    uint64_t terminalType() const { return m_terminalType.load(); }
    bool useIPv6() const { return m_useIPv6.load(); }
    bool testMode() const { return m_testMode.load(); }
    bool isApDEBUG() const { return m_isApDEBUG.load(); }
    uint32_t appId() const { return kAppId; }
    // Never null: the shared do-nothing proxy while the host has set none.
    TalvoEventProxy* talvoProxy() const;
    // Delegates registered now (for tests and the entry functions' log).
    size_t delegateCount() const;

private:
    void _changeState(State to, const Code& failedCode, const Code& kickCode);
    void _printState();
    template <typename Job> void _doDelegateJob(const std::string& text, Job job);
    void _complete(const char* stateText, const Code& code);

    uint64_t _sendLoginRequest();
    void _armLoginTimeout(uint64_t attemptId);
    void _cleanupTimeoutLogin(uint64_t attemptId, uint64_t deadlineMs);
    // Runs `action` once the pacer's next delay has passed, if attempt `attemptId` is still the
    // one on the wire and the login still waits for its answer.
    void _paceRetry(const char* name, uint64_t attemptId, void (Runtime::*action)());
    void _runPaced(const char* name, uint64_t attemptId, uint64_t deadlineMs, void (Runtime::*action)());
    void _resendLogin();
    void _reconnectLink();
    void _sendLogoutRequest();

    void _handleLoginResponse(const TransCommonV3::PCS_APLoginRes& res);
    void _handleLogoutResponse(const TransCommonV3::PCS_APLogoutRes& res);
    void _handleForceOutResponse(const TransCommonV3::PCS_APForceOut& res);
    // True when a non-empty trace id names an attempt of the current login.
    bool _isAttemptOfCurrentLogin(const std::string& traceId) const;
    void _setAppName(const std::string& appName, const std::string& version);

    SessionLink* m_link = nullptr;
    OSAdapter* m_osAdapter = nullptr;
    std::unique_ptr<LoginContext> m_loginContext;
    std::set<Delegate*> m_delegates;
    std::atomic<TalvoEventProxy*> m_talvoProxy{nullptr};
    std::atomic<uint32_t> m_appFaction{0};
    std::atomic<uint64_t> m_terminalType{0};
    std::atomic<bool> m_useIPv6{false};
    std::atomic<bool> m_testMode{false};
    std::atomic<bool> m_isApDEBUG{false};
    std::atomic<State> m_state{NIMBRA_UNAVAILABLE};
    std::atomic<uint64_t> m_uid{0};
    std::atomic<uint64_t> m_fernoId{0};
    std::atomic<uint32_t> m_instId{0};
    mutable std::mutex m_textLock;  // guards m_appName and m_version for the accessors
    std::string m_appName;
    std::string m_version;
    std::atomic<uint64_t> m_nextId;
    RetryPacer m_pacer;
};

}  // namespace svc
}  // namespace nimbra
