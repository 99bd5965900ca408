// A host that ran a test session and returns from main: the process must end with code 0. The
// library's objects that outlive the session are torn down at exit, if at all, in an order the
// linker picks; none of them may then write to a logger that is already gone. This program links
// the core alone, in the order a plain host pulls it in, which is the order that showed it.
#include <cstdio>

#include "nimbra/Nimbra.h"

namespace {
struct Token : nimbra::APLoginTokenProvider {
    nimbra::APLoginToken getToken() override {
        nimbra::APLoginToken t;
        t.uid = 7;
        t.ticket = "t";
        return t;
    }
};
}  // namespace

int main() {
    nimbra::SDKInitExParam p;
    p.lbsTestIP = "127.0.0.1";
    p.lbsTestPort = 1;  // never answered: only the discovery's own sockets matter here
    Token token;
    if (nimbra::svc::initWithTest("exit", "1.0", p) != 1) {
        std::fputs("init failed\n", stderr);
        return 1;
    }
    nimbra::svc::login(7, &token, nullptr);
    nimbra::svc::deinit();
    return 0;
}
