// nimbra_login, nimbra_logout and the token setters.
#include "capi/Login.h"

#include <stdexcept>
#include <string>

#include "capi/Guard.h"
#include "capi/Views.h"
#include "nimbra/Svc.h"

namespace nimbra {
namespace capi {
namespace {

const std::size_t kCallbacksFirstSize = NIMBRA_C_FIRST_VERSION_SIZE(nimbra_login_callbacks, release);

// The login that nimbra_login is handing to the library on this thread. The library completes a
// login it refuses for want of an init on the calling thread, before svc::login returns 0; the C
// interface reports that as a status instead, so that completion is not passed on.
thread_local const LoginObject* t_handingOver = nullptr;

// Thrown out of getToken when the host has no token now: the library then sends no request
// and its login time-out asks again (it logs the text).
class NoTokenNow : public std::runtime_error {
public:
    explicit NoTokenNow(int32_t rc) : std::runtime_error("no token now, get_token returned " + std::to_string(rc)) {}
};

}  // namespace

LoginObject::LoginObject(uint64_t uid, const nimbra_login_callbacks& callbacks, void* user)
    : m_uid(uid), m_callbacks(callbacks), m_user(user) {}

APLoginToken LoginObject::getToken() {
    const std::shared_ptr<LoginObject> self = shared_from_this();
    APLoginToken token;
    token.uid = m_uid;
    int32_t rc = -1;
    if (!callHost("get_token", [&] { rc = m_callbacks.get_token(m_user, viewOf(token)); })) rc = -1;
    if (rc != 0) throw NoTokenNow(rc);
    return token;
}

void LoginObject::onComplete(uint64_t requestId, const Code& code) {
    if (t_handingOver == this) return;
    // Keeps this object alive until the call returns, whatever release() drops.
    const std::shared_ptr<LoginObject> self = shared_from_this();
    const bool ok = code.value() == NIMBRA_CODE_OK;
    if (ok) Logins::instance().setEstablished(this);
    if (m_callbacks.on_complete) {
        const nimbra_code c = codeOf(code);
        callHost("on_complete", [&] { m_callbacks.on_complete(m_user, &requestId, &c); });
    }
    if (!ok) release();
}

void LoginObject::release() {
    if (m_released.exchange(true)) return;
    // The last owner may be this one: the object goes when this call has returned.
    const std::shared_ptr<LoginObject> self = Logins::instance().find(this);
    Logins::instance().drop(this);
    if (m_callbacks.release) callHost("release", [&] { m_callbacks.release(m_user); });
}

Logins& Logins::instance() {
    static Logins* const logins = new Logins();
    return *logins;
}

void Logins::add(const std::shared_ptr<LoginObject>& login) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_live[login.get()] = login;
}

void Logins::drop(const LoginObject* login) {
    std::shared_ptr<LoginObject> last;  // destroyed outside the lock
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_established == login) m_established = nullptr;
    auto it = m_live.find(login);
    if (it == m_live.end()) return;
    last = std::move(it->second);
    m_live.erase(it);
}

std::shared_ptr<LoginObject> Logins::find(const LoginObject* login) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_live.find(login);
    return it == m_live.end() ? nullptr : it->second;
}

void Logins::setEstablished(LoginObject* login) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_established = login;
}

std::shared_ptr<LoginObject> Logins::established() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_established == nullptr) return nullptr;
    auto it = m_live.find(m_established);
    return it == m_live.end() ? nullptr : it->second;
}

void Logins::sessionEnded() {
    if (std::shared_ptr<LoginObject> login = established()) login->release();
}

}  // namespace capi
}  // namespace nimbra

using namespace nimbra;
using namespace nimbra::capi;

extern "C" {

nimbra_status NIMBRA_CALL nimbra_token_set_uid(nimbra_token* token, uint64_t uid) {
    return guarded("nimbra_token_set_uid", [&] {
        require(token != nullptr);
        tokenOf(token).uid = uid;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_token_set_text(nimbra_token* token, int32_t field, const char* bytes, int32_t len) {
    return guarded("nimbra_token_set_text", [&] {
        require(token != nullptr);
        require(bytes != nullptr || len == 0);
        APLoginToken& t = tokenOf(token);
        std::string* text = nullptr;
        switch (field) {
            case NIMBRA_TOKEN_TICKET: text = &t.ticket; break;
            case NIMBRA_TOKEN_STR2: text = &t.tokenStr2; break;
            case NIMBRA_TOKEN_ACCOUNT: text = &t.strAccount; break;
            case NIMBRA_TOKEN_STR4: text = &t.tokenStr4; break;
            case NIMBRA_TOKEN_CLI_INFO: text = &t.strCliInfo; break;
            default: require(false);
        }
        if (bytes == nullptr)
            text->clear();
        else if (len < 0)
            text->assign(bytes);
        else
            text->assign(bytes, static_cast<std::size_t>(len));
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_login(uint64_t uid, const nimbra_login_callbacks* callbacks, void* user,
                                       uint64_t* out_id) {
    nimbra_login_callbacks cb{};
    const bool readable = readSized(callbacks, kCallbacksFirstSize, &cb);
    // Every refusal still ends the login for the host: its release runs before we return.
    bool releaseOwed = readable;
    const nimbra_status status = guarded("nimbra_login", [&] {
        refuseInCallback();
        require(readable && cb.get_token != nullptr);
        const std::shared_ptr<LoginObject> login = std::make_shared<LoginObject>(uid, cb, user);
        Logins& logins = Logins::instance();
        logins.add(login);
        uint64_t id = 0;
        t_handingOver = login.get();
        try {
            id = svc::login(uid, login.get(), login.get());
        } catch (...) {
            t_handingOver = nullptr;
            logins.drop(login.get());
            throw;
        }
        t_handingOver = nullptr;
        if (id == 0) {
            logins.drop(login.get());
            return NIMBRA_E_NOT_INITIALIZED;
        }
        releaseOwed = false;
        if (out_id) *out_id = id;
        return NIMBRA_OK;
    });
    if (status != NIMBRA_OK && releaseOwed && cb.release) callHost("release", [&] { cb.release(user); });
    return status;
}

nimbra_status NIMBRA_CALL nimbra_logout(uint64_t* out_id) {
    return guarded("nimbra_logout", [&] {
        refuseInCallback();
        // A login that had completed is ended by this logout, even where no state change shows
        // it (a logout while the link is down).
        const std::shared_ptr<LoginObject> established = Logins::instance().established();
        const uint64_t id = svc::logout();
        require(id != 0, NIMBRA_E_NOT_INITIALIZED);
        if (established) established->release();
        if (out_id) *out_id = id;
        return NIMBRA_OK;
    });
}

}  // extern "C"
