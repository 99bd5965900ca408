// The host's C log sinks: each one a NimbraLogger of the library, registered directly with it.
// The library guarantees that once a sink is removed or replaced no call to it still runs, so a
// destroy needs no bookkeeping of its own beyond which sink is the primary one.
#include <mutex>

#include "capi/Guard.h"
#include "nimbra/NimbraLogger.h"

using namespace nimbra;
using namespace nimbra::capi;

struct nimbra_logger final : public NimbraLogger {
    nimbra_logger(nimbra_log_fn fn, void* user) : m_fn(fn), m_user(user) {}
    void log(int level, const char* text) override {
        callHost(
            "log", [&] { m_fn(m_user, level, text ? text : ""); }, true);
    }

private:
    const nimbra_log_fn m_fn;
    void* const m_user;
};

namespace {

// Serialises the registrations, so that the primary sink known here is the library's. Never
// held while a sink could call in: registering from inside a sink is refused first.
std::mutex& registrationLock() {
    static std::mutex* const lock = new std::mutex();
    return *lock;
}
nimbra_logger* g_primary = nullptr;

void refuseInSink() { require(!inLogCallback(), NIMBRA_E_REENTRANT); }

}  // namespace

extern "C" {

nimbra_status NIMBRA_CALL nimbra_logger_create(nimbra_log_fn fn, void* user, nimbra_logger** out) {
    return guarded("nimbra_logger_create", [&] {
        require(out != nullptr);
        *out = nullptr;
        require(fn != nullptr);
        *out = new nimbra_logger(fn, user);
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_logger_destroy(nimbra_logger* logger) {
    return guarded("nimbra_logger_destroy", [&] {
        refuseInCallback();
        require(logger != nullptr);
        {
            std::lock_guard<std::mutex> guard(registrationLock());
            if (g_primary == logger) {
                setNimbraLogger(nullptr);
                g_primary = nullptr;
            }
            removeNimbraLogger(logger);
        }
        delete logger;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_set_logger(nimbra_logger* logger) {
    return guarded("nimbra_set_logger", [&] {
        refuseInSink();
        std::lock_guard<std::mutex> guard(registrationLock());
        setNimbraLogger(logger);
        g_primary = logger;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_add_logger(nimbra_logger* logger) {
    return guarded("nimbra_add_logger", [&] {
        refuseInSink();
        require(logger != nullptr);
        std::lock_guard<std::mutex> guard(registrationLock());
        addNimbraLogger(logger);
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_remove_logger(nimbra_logger* logger) {
    return guarded("nimbra_remove_logger", [&] {
        refuseInSink();
        require(logger != nullptr);
        std::lock_guard<std::mutex> guard(registrationLock());
        removeNimbraLogger(logger);
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_set_log_level(int32_t min_level) {
    return guarded("nimbra_set_log_level", [&] {
        setNimbraLogLevel(min_level);
        return NIMBRA_OK;
    });
}

int32_t NIMBRA_CALL nimbra_log_level(void) { return nimbraLogLevel(); }

}  // extern "C"
