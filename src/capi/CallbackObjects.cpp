// The host's delegates, listeners and analytics objects: made from a struct of function
// pointers, registered through the hub, destroyed once no call to them can still run.
#include "capi/Guard.h"
#include "capi/Hub.h"
#include "nimbra/Svc.h"

using namespace nimbra;
using namespace nimbra::capi;

namespace {

// Each size is worked out from a named member and not from sizeof the struct, so callbacks
// appended after that member do not raise the size that create() hands to readSized.
const std::size_t kDelegateFirstSize = NIMBRA_C_FIRST_VERSION_SIZE(nimbra_delegate_callbacks, on_reauth);
const std::size_t kListenerFirstSize = NIMBRA_C_FIRST_VERSION_SIZE(nimbra_listener_callbacks, on_rpc_message);
const std::size_t kAnalyticsFirstSize = NIMBRA_C_FIRST_VERSION_SIZE(nimbra_analytics_callbacks, report_event);

// Shared by the three create functions. The callback table is copied into the new object, so the
// host's struct need not outlive the call; the user pointer is kept as given, and what it points
// to stays the host's concern.
template <typename Object, typename Callbacks>
nimbra_status create(const char* function, const Callbacks* callbacks, std::size_t firstSize, void* user,
                     Object** out) {
    return guarded(function, [&] {
        // Checked before the write through it on the next line. From there on the host finds null
        // in its handle if a later step fails.
        require(out != nullptr);
        *out = nullptr;
        // Zeroed first, so a callback that readSized does not fill in stays null.
        Callbacks copy{};
        require(readSized(callbacks, firstSize, &copy));
        // Allocated only after the table has been accepted, so a refused struct leaves nothing to
        // free.
        Object* object = new Object();
        object->callbacks = copy;
        object->user = user;
        *out = object;
        return NIMBRA_OK;
    });
}

// Asked before adding a listener or setting analytics. Adding a delegate does not ask it, so that
// call is not turned down here while the session is unavailable.
bool sessionDown() { return svc::state() == NIMBRA_UNAVAILABLE; }

}  // namespace

extern "C" {

// ---- delegates --------------------------------------------------------------------------

nimbra_status NIMBRA_CALL nimbra_delegate_create(const nimbra_delegate_callbacks* callbacks, void* user,
                                                 nimbra_delegate** out) {
    return create("nimbra_delegate_create", callbacks, kDelegateFirstSize, user, out);
}

nimbra_status NIMBRA_CALL nimbra_delegate_destroy(nimbra_delegate* delegate) {
    return guarded("nimbra_delegate_destroy", [&] {
        // Inside a callback the delete below could free the very object whose function is still
        // running further up this thread's stack.
        refuseInCallback();
        require(delegate != nullptr);
        // Must come before the delete, since the hub would otherwise keep a pointer to freed
        // memory. The host need not have called nimbra_remove_delegate first.
        Hub::instance().removeDelegate(delegate);
        delete delegate;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_add_delegate(nimbra_delegate* delegate) {
    return guarded("nimbra_add_delegate", [&] {
        refuseInCallback();
        require(delegate != nullptr);
        Hub& hub = Hub::instance();
        // The hub learns of the delegate before it is attached to the session, so an event that
        // arrives right after attaching already finds it.
        hub.addDelegate(delegate);
        try {
            // The session may have forgotten the hub (deinit forgets every delegate).
            hub.attachAsDelegate();
        } catch (...) {
            // Undoes the registration, so that a call that failed does not leave the hub holding a
            // delegate the host believes was not added. The exception then goes on to guarded.
            hub.removeDelegate(delegate);
            throw;
        }
        return NIMBRA_OK;
    });
}

// Only the hub's record changes: the hub is not detached from the session here, and the object
// still belongs to the host, which can add it again or destroy it.
nimbra_status NIMBRA_CALL nimbra_remove_delegate(nimbra_delegate* delegate) {
    return guarded("nimbra_remove_delegate", [&] {
        refuseInCallback();
        require(delegate != nullptr);
        Hub::instance().removeDelegate(delegate);
        return NIMBRA_OK;
    });
}

// ---- listeners --------------------------------------------------------------------------

nimbra_status NIMBRA_CALL nimbra_listener_create(const nimbra_listener_callbacks* callbacks, void* user,
                                                 nimbra_listener** out) {
    return create("nimbra_listener_create", callbacks, kListenerFirstSize, user, out);
}

nimbra_status NIMBRA_CALL nimbra_listener_destroy(nimbra_listener* listener) {
    return guarded("nimbra_listener_destroy", [&] {
        refuseInCallback();
        require(listener != nullptr);
        Hub::instance().removeListener(listener);
        delete listener;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_add_listener(nimbra_listener* listener) {
    return guarded("nimbra_add_listener", [&] {
        refuseInCallback();
        require(listener != nullptr);
        // Tested before the hub is touched, so a refusal leaves no registration to undo.
        require(!sessionDown(), NIMBRA_E_NOT_INITIALIZED);
        Hub& hub = Hub::instance();
        hub.addListener(listener);
        try {
            // A session forgets its listeners when it ends, the hub with them.
            svc::service()->addListener(&hub);
        } catch (...) {
            // The same undoing as for delegates: the listener is not left in the hub when the
            // service could not take the hub.
            hub.removeListener(listener);
            throw;
        }
        return NIMBRA_OK;
    });
}

// Has no session check, unlike adding, so a listener can still be taken out after the session has
// ended.
nimbra_status NIMBRA_CALL nimbra_remove_listener(nimbra_listener* listener) {
    return guarded("nimbra_remove_listener", [&] {
        refuseInCallback();
        require(listener != nullptr);
        Hub::instance().removeListener(listener);
        return NIMBRA_OK;
    });
}

// ---- analytics --------------------------------------------------------------------------

nimbra_status NIMBRA_CALL nimbra_analytics_create(const nimbra_analytics_callbacks* callbacks, void* user,
                                                  nimbra_analytics** out) {
    return create("nimbra_analytics_create", callbacks, kAnalyticsFirstSize, user, out);
}

nimbra_status NIMBRA_CALL nimbra_analytics_destroy(nimbra_analytics* analytics) {
    return guarded("nimbra_analytics_destroy", [&] {
        refuseInCallback();
        require(analytics != nullptr);
        // The hub lets go of the object before it is freed. No session check stands in the way, so
        // this also works after the session is down.
        Hub::instance().forgetAnalytics(analytics);
        delete analytics;
        return NIMBRA_OK;
    });
}

// Null is a valid argument here, unlike in the other calls, and means that no analytics object is
// wanted.
nimbra_status NIMBRA_CALL nimbra_set_analytics(nimbra_analytics* analytics) {
    return guarded("nimbra_set_analytics", [&] {
        refuseInCallback();
        require(!sessionDown(), NIMBRA_E_NOT_INITIALIZED);
        Hub& hub = Hub::instance();
        // When setting, the hub has its target before the library starts to report to it. When
        // clearing, the target goes first, so for a moment the hub can still be the library's
        // proxy with no analytics object behind it.
        hub.setAnalytics(analytics);
        // None: the library goes back to its do-nothing proxy.
        svc::setTalvoEventProxy(analytics ? static_cast<svc::TalvoEventProxy*>(&hub) : nullptr);
        return NIMBRA_OK;
    });
}

}  // extern "C"
