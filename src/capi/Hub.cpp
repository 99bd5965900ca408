#include "capi/Hub.h"

#include "capi/Guard.h"
#include "capi/Login.h"
#include "capi/Views.h"
#include "nimbra/Svc.h"

namespace nimbra {
namespace capi {

Hub& Hub::instance() {
    // Never destroyed: the library may still call it while the process ends.
    static Hub* const hub = new Hub();
    return *hub;
}

void Hub::attachAsDelegate() { svc::addDelegate(this); }

// ---- registry -----------------------------------------------------------------------------

void Hub::addDelegate(nimbra_delegate* d) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_delegates.insert(d);
    d->registered = true;
}

void Hub::removeDelegate(nimbra_delegate* d) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_delegates.erase(d) != 0) d->registered = false;
    _awaitUnpinned(lock, d);
}

void Hub::addListener(nimbra_listener* l) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_listeners.insert(l);
    l->registered = true;
}

void Hub::removeListener(nimbra_listener* l) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_listeners.erase(l) != 0) l->registered = false;
    _awaitUnpinned(lock, l);
}

void Hub::setAnalytics(nimbra_analytics* a) {
    std::unique_lock<std::mutex> lock(m_lock);
    nimbra_analytics* previous = m_analytics;
    if (previous == a) return;
    if (previous) previous->registered = false;
    m_analytics = a;
    if (a) a->registered = true;
    if (previous) _awaitUnpinned(lock, previous);
}

void Hub::forgetAnalytics(nimbra_analytics* a) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_analytics == a) m_analytics = nullptr;
    a->registered = false;
    _awaitUnpinned(lock, a);
}

void Hub::_forgetAll() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (nimbra_delegate* d : m_delegates) d->registered = false;
    for (nimbra_listener* l : m_listeners) l->registered = false;
    if (m_analytics) m_analytics->registered = false;
    m_delegates.clear();
    m_listeners.clear();
    m_analytics = nullptr;
}

void Hub::_unpin(Registrable* object) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (--object->pins == 0) m_unpinned.notify_all();
}

void Hub::_awaitUnpinned(std::unique_lock<std::mutex>& lock, Registrable* object) {
    m_unpinned.wait(lock, [object] { return object->pins == 0; });
}

template <typename T> std::vector<T*> Hub::_pinAll(const std::set<T*>& set) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<T*> round(set.begin(), set.end());
    for (T* object : round) ++object->pins;
    return round;
}

// Calls every object registered when the round began, in ascending handle order, skipping one
// that was unregistered before its turn.
template <typename T, typename Call> void Hub::_fanOut(const std::set<T*>& set, Call call) {
    const std::vector<T*> round = _pinAll(set);
    for (T* object : round) {
        bool registered = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            registered = object->registered;
        }
        if (registered) call(*object);
        _unpin(object);
    }
}

template <typename Call> void Hub::_toAnalytics(Call call) {
    nimbra_analytics* a = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        a = m_analytics;
        if (a == nullptr) return;
        ++a->pins;
    }
    call(*a);
    _unpin(a);
}

// ---- Delegate ------------------------------------------------------------------------------

void Hub::onNimbraStateChanged(State from, State to) {
    _fanOut(m_delegates, [from, to](nimbra_delegate& d) {
        if (d.callbacks.on_state_changed)
            callHost("on_state_changed", [&] { d.callbacks.on_state_changed(d.user, from, to); });
    });
    // A login that had completed ends with its session (logout, kick, deinit).
    if (to == NIMBRA_ANONYMOUS || to == NIMBRA_UNAVAILABLE) Logins::instance().sessionEnded();
    if (to == NIMBRA_UNAVAILABLE) _forgetAll();
}

void Hub::onNimbraConnectionChanged(ConnectionStatus status) {
    _fanOut(m_delegates, [status](nimbra_delegate& d) {
        if (d.callbacks.on_connection_changed)
            callHost("on_connection_changed", [&] { d.callbacks.on_connection_changed(d.user, status); });
    });
}

void Hub::onNimbraKicked(const Code& code) {
    const nimbra_code c = codeOf(code);
    _fanOut(m_delegates, [&c](nimbra_delegate& d) {
        if (d.callbacks.on_kicked) callHost("on_kicked", [&] { d.callbacks.on_kicked(d.user, &c); });
    });
}

void Hub::reservedNotify(uint32_t, uint32_t, uint32_t) {}

void Hub::onSyncServerTimestamp(uint64_t serverTimestamp) {
    _fanOut(m_delegates, [serverTimestamp](nimbra_delegate& d) {
        if (d.callbacks.on_server_timestamp)
            callHost("on_server_timestamp", [&] { d.callbacks.on_server_timestamp(d.user, &serverTimestamp); });
    });
}

void Hub::onNimbraReAuth() {
    _fanOut(m_delegates, [](nimbra_delegate& d) {
        if (d.callbacks.on_reauth) callHost("on_reauth", [&] { d.callbacks.on_reauth(d.user); });
    });
}

// ---- RkServiceListener ---------------------------------------------------------------------

void Hub::onRecvRaw(uint32_t uri, const char* packet, uint32_t length) {
    _fanOut(m_listeners, [=](nimbra_listener& l) {
        if (l.callbacks.on_recv_raw)
            callHost("on_recv_raw", [&] { l.callbacks.on_recv_raw(l.user, uri, packet, length); });
    });
}

void Hub::onUidMessage(uint32_t serviceType, const Message& message) {
    const nimbra_message* m = viewOf(message);
    _fanOut(m_listeners, [=](nimbra_listener& l) {
        if (l.callbacks.on_uid_message)
            callHost("on_uid_message", [&] { l.callbacks.on_uid_message(l.user, serviceType, m); });
    });
}

void Hub::onGroupMessage(uint32_t sessionId, uint32_t userGroupId, uint32_t serviceType, const Message& message) {
    const nimbra_message* m = viewOf(message);
    _fanOut(m_listeners, [=](nimbra_listener& l) {
        if (l.callbacks.on_group_message)
            callHost("on_group_message",
                     [&] { l.callbacks.on_group_message(l.user, sessionId, userGroupId, serviceType, m); });
    });
}

void Hub::onRpcMessage(uint32_t serviceType, const Message& message) {
    const nimbra_message* m = viewOf(message);
    _fanOut(m_listeners, [=](nimbra_listener& l) {
        if (l.callbacks.on_rpc_message)
            callHost("on_rpc_message", [&] { l.callbacks.on_rpc_message(l.user, serviceType, m); });
    });
}

// ---- TalvoEventProxy -----------------------------------------------------------------------

void Hub::reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) {
    _toAnalytics([&](nimbra_analytics& a) {
        if (a.callbacks.report_stat)
            callHost("report_stat", [&] { a.callbacks.report_stat(a.user, &id, uri, name, value); });
    });
}

void Hub::reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) {
    _toAnalytics([&](nimbra_analytics& a) {
        if (a.callbacks.report_uri_stat)
            callHost("report_uri_stat", [&] { a.callbacks.report_uri_stat(a.user, &id, name, &value, code); });
    });
}

void Hub::reportEvent(const char* eventId, const Dictionary& fields) {
    const nimbra_dict* d = viewOf(fields);
    _toAnalytics([&](nimbra_analytics& a) {
        if (a.callbacks.report_event) callHost("report_event", [&] { a.callbacks.report_event(a.user, eventId, d); });
    });
}

}  // namespace capi
}  // namespace nimbra
