#pragma once
// The hub: the one C++ delegate, service listener and analytics proxy that the flat C interface
// registers with the library, and the registry of the host's C callback objects it fans out to.
// It owns the registry (which objects are registered where) but not the objects, which the host
// creates and destroys. Fan-outs run on the SDK thread; registration is safe from any thread.
//
// Lifetime of a C object: a fan-out pins every object of its round under the registry lock and
// calls it without the lock, skipping one unregistered in the meantime; unregistering waits until
// the object is no longer pinned, so once remove or destroy has returned no call to it runs.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "nimbra/Delegate.h"
#include "nimbra/RkServiceListener.h"
#include "nimbra/TalvoEventProxy.h"
#include "nimbra/nimbra_c.h"

namespace nimbra {
namespace capi {

// What every registrable C object carries; guarded by the hub's registry lock.
struct Registrable {
    bool registered = false;
    int pins = 0;
};

}  // namespace capi
}  // namespace nimbra

struct nimbra_delegate : nimbra::capi::Registrable {
    nimbra_delegate_callbacks callbacks{};
    void* user = nullptr;
};

struct nimbra_listener : nimbra::capi::Registrable {
    nimbra_listener_callbacks callbacks{};
    void* user = nullptr;
};

struct nimbra_analytics : nimbra::capi::Registrable {
    nimbra_analytics_callbacks callbacks{};
    void* user = nullptr;
};

namespace nimbra {
namespace capi {

class Hub final : public Delegate, public RkServiceListener, public svc::TalvoEventProxy {
public:
    static Hub& instance();

    // Registers the hub as a delegate of the session (allowed before init; init needs it for the
    // logins' ends). Waits for the SDK thread when it runs.
    void attachAsDelegate();

    // Registry. remove* and forget* wait until no call to the object runs, so they are called
    // from outside callbacks only. Safe from any thread.
    void addDelegate(nimbra_delegate* d);
    void removeDelegate(nimbra_delegate* d);
    void addListener(nimbra_listener* l);
    void removeListener(nimbra_listener* l);
    // The current analytics object (null: none); waits until the one it replaces is not called.
    void setAnalytics(nimbra_analytics* a);
    // No longer the current analytics object, if it was; waits until no call to it runs.
    void forgetAnalytics(nimbra_analytics* a);

    // Delegate (SDK thread)
    void onNimbraStateChanged(State from, State to) override;
    void onNimbraConnectionChanged(ConnectionStatus status) override;
    void onNimbraKicked(const Code& code) override;
    void reservedNotify(uint32_t a, uint32_t b, uint32_t c) override;
    void onSyncServerTimestamp(uint64_t serverTimestamp) override;
    void onNimbraReAuth() override;

    // RkServiceListener (SDK thread)
    void onRecvRaw(uint32_t uri, const char* packet, uint32_t length) override;
    void onUidMessage(uint32_t serviceType, const Message& message) override;
    void onGroupMessage(uint32_t sessionId, uint32_t userGroupId, uint32_t serviceType,
                        const Message& message) override;
    void onRpcMessage(uint32_t serviceType, const Message& message) override;

    // TalvoEventProxy (SDK thread)
    void reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) override;
    void reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) override;
    void reportEvent(const char* eventId, const Dictionary& fields) override;

private:
    Hub() = default;

    template <typename T> std::vector<T*> _pinAll(const std::set<T*>& set);
    template <typename T, typename Call> void _fanOut(const std::set<T*>& set, Call call);
    template <typename Call> void _toAnalytics(Call call);
    void _unpin(Registrable* object);
    void _awaitUnpinned(std::unique_lock<std::mutex>& lock, Registrable* object);
    // The session ended: everything registered is forgotten, as the C++ interface forgets it.
    void _forgetAll();

    std::mutex m_lock;
    std::condition_variable m_unpinned;
    std::set<nimbra_delegate*> m_delegates;
    std::set<nimbra_listener*> m_listeners;
    nimbra_analytics* m_analytics = nullptr;
};

}  // namespace capi
}  // namespace nimbra
