#pragma once
// The logins of the flat C interface. A LoginObject is the token provider and the completion
// that one nimbra_login hands to the library; Logins owns every login that has not yet ended and
// releases each exactly once, when its end is seen: a completion other than OK, or, once it has
// completed OK, the session's end (logout, kick, deinit), seen on the SDK thread through the
// hub or right after the logout that ended it. Safe from any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "nimbra/APLoginTokenProvider.h"
#include "nimbra/Completion.h"
#include "nimbra/nimbra_c.h"

namespace nimbra {
namespace capi {

class LoginObject final : public APLoginTokenProvider,
                          public Completion,
                          public std::enable_shared_from_this<LoginObject> {
public:
    LoginObject(uint64_t uid, const nimbra_login_callbacks& callbacks, void* user);

    // SDK thread.
    APLoginToken getToken() override;
    void onComplete(uint64_t requestId, const Code& code) override;

    // Runs the host's release, the first time only, and drops the login from Logins.
    void release();

private:
    const uint64_t m_uid;
    const nimbra_login_callbacks m_callbacks;
    void* const m_user;
    std::atomic<bool> m_released{false};
};

class Logins {
public:
    static Logins& instance();

    void add(const std::shared_ptr<LoginObject>& login);
    void drop(const LoginObject* login);
    std::shared_ptr<LoginObject> find(const LoginObject* login);

    // The login whose completion was OK and that has not ended, if any.
    void setEstablished(LoginObject* login);
    std::shared_ptr<LoginObject> established();
    // The session ended (it went ANONYMOUS or UNAVAILABLE, or a logout returned): the
    // established login, if any, is released.
    void sessionEnded();

private:
    std::mutex m_lock;
    std::map<const LoginObject*, std::shared_ptr<LoginObject>> m_live;
    LoginObject* m_established = nullptr;
};

}  // namespace capi
}  // namespace nimbra
