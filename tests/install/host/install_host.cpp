// A host built against an installed nimbra: only the installed headers and the shared library.
// It checks what crosses the library boundary without any server: a completion called by the
// library, a log line reaching the host's sink, and an exception thrown inside the library and
// caught here (which a host with a static libgcc on Windows could not catch).
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "nimbra/Nimbra.h"

namespace {

struct Sink final : nimbra::NimbraLogger {
    void log(int, const char*) override { ++lines; }
    int lines = 0;
};

struct Done final : nimbra::Completion {
    void onComplete(uint64_t id, const nimbra::Code& code) override {
        requestId = id;
        value = code.value();
        text = code.desc() ? code.desc() : "";
        ++calls;
    }
    uint64_t requestId = 99;
    unsigned value = 0;
    std::string text;
    int calls = 0;
};

struct Provider final : nimbra::APLoginTokenProvider {
    nimbra::APLoginToken getToken() override { return nimbra::APLoginToken(); }
};

struct Proxy final : nimbra::svc::TalvoEventProxy {
    void reportStat(uint64_t, const char*, const char*, uint32_t) override {}
    void reportUriStat(uint64_t, const char*, uint64_t, const char*) override {}
    void reportEvent(const char*, const nimbra::Dictionary&) override {}
};

int failures = 0;
void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

}  // namespace

int main() {
    Sink sink;
    nimbra::setNimbraLogger(&sink);

    Done done;
    Provider provider;
    const uint64_t id = nimbra::svc::login(1, &provider, &done);
    check(id == 0 && done.calls == 1 && done.requestId == 0, "a login before init completes at once with id 0");
    check(done.value == 400 && done.text == "Bad Request: SDK not init", "... with 400 \"Bad Request: SDK not init\"");
    check(nimbra::svc::state() == nimbra::NIMBRA_UNAVAILABLE, "the state is NIMBRA_UNAVAILABLE");
    check(nimbra::svc::deinit() == -1 && sink.lines > 0, "deinit before init is refused in a log line");

    bool caught = false;
    try {
        nimbra::Dictionary dict;
        dict.itemAt(3);
    } catch (const std::out_of_range&) {
        caught = true;
    }
    check(caught, "an exception thrown by the library is caught by the host");

    Proxy proxy;
    nimbra::svc::setTalvoEventProxy(&proxy);
    nimbra::setNimbraLogger(nullptr);
    std::printf("%s\n", failures == 0 ? "install host: OK" : "install host: FAILED");
    return failures == 0 ? 0 : 1;
}
