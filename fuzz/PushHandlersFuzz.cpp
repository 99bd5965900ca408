// The service facade's push handlers, from bytes to listener calls: the first byte picks the
// push, the rest is its body as the AP link would decode it. Whatever the props hold (missing
// keys, non-numbers, numbers beyond 64 bits, network-chosen broadcast keys), each push is
// delivered or dropped, and a delivered body is exactly the decoded one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Unpack.h"
#include "nimbra/internal/core/Dummies.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "nimbra/internal/core/SessionView.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/service/RkServiceImpl.h"

namespace {

using namespace nimbra;
using namespace nimbra::protocol::service;

class LoggedIn : public svc::SessionView {
public:
    State state() override { return NIMBRA_LOGGED_IN; }
    uint64_t uid() override { return 1; }
    uint64_t nextRequestId() override { return 1; }
    svc::TalvoEventProxy* talvoProxy() override { return sharedDummyTalvoEventProxy(); }
    std::string appName() override { return "fuzz"; }
    std::string version() override { return "1"; }
    std::string hdid() override { return ""; }
    std::string osName() override { return "win"; }
};

// Reads every delivered byte, so that a body pointing past its bytes shows under the sanitizer.
class Reader : public RkServiceListener {
public:
    void onRecvRaw(uint32_t, const char* packet, uint32_t length) override { touch(packet, length); }
    void onUidMessage(uint32_t, const Message& m) override { body(m); }
    void onGroupMessage(uint32_t, uint32_t, uint32_t, const Message& m) override { body(m); }
    void onRpcMessage(uint32_t, const Message& m) override { body(m); }

    std::string last;
    unsigned calls = 0;

private:
    void body(const Message& m) {
        ++calls;
        last.clear();
        if (m.body().size() > 0)
            last.assign(static_cast<const char*>(m.body().content()), static_cast<std::size_t>(m.body().size()));
        if (m.headers().count() != 0) __builtin_trap();
    }
    void touch(const char* p, uint32_t n) {
        volatile unsigned sum = 0;
        for (uint32_t i = 0; i < n; ++i) sum = sum + static_cast<unsigned char>(p[i]);
        (void)sum;
    }
};

// Lives for the whole run, as the library's own objects do; the SDK thread is never stopped.
struct Harness {
    LoggedIn session;
    PortableDispatcher dispatcher{"SVC"};
    svc::RkServiceImpl service;
    Reader reader;
    Harness() {
        svc::setSessionView(&session);
        dispatcher.start();
        Dispatcher::setCurrent(&dispatcher);
        dispatcher.sync(Action{"join", [this] { service.onNimbraStateChanged(NIMBRA_UNAVAILABLE, NIMBRA_LOGGED_IN); }});
        service.addListener(&reader);
    }
};

Harness& harness() {
    static Harness* h = new Harness();
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Harness& h = harness();
    std::unique_ptr<TransCommonV3::Marshallable> message;
    uint32_t uri = 0;
    const std::string* body = nullptr;
    switch (data[0] % 5) {
        case 0: {
            auto* m = new PDLServiceMsgByUidTL();
            message.reset(m);
            uri = PDLServiceMsgByUidTL::kUri;
            body = &m->msg;
            break;
        }
        case 1: {
            auto* m = new PDLServiceMsgByRpc();
            message.reset(m);
            uri = PDLServiceMsgByRpc::kUri;
            body = &m->msg;
            break;
        }
        case 2: {
            auto* m = new PDLServiceMsgByUid2();
            message.reset(m);
            uri = PDLServiceMsgByUid2::kUri;
            body = &m->msg;
            break;
        }
        case 3: {
            auto* m = new PDLServiceMsgBySid();
            message.reset(m);
            uri = PDLServiceMsgBySid::kUri;
            body = &m->msg;
            break;
        }
        default: {
            auto* m = new PDlUserGroupMsg();
            message.reset(m);
            uri = PDlUserGroupMsg::kUri;
            body = &m->msg;
            break;
        }
    }
    TransCommonV3::Unpack unpack(data + 1, size - 1);
    try {
        message->unmarshal(unpack);
    } catch (...) {
        return 0;  // the link closes the connection on a body it cannot read
    }
    if (unpack.failed()) return 0;
    h.dispatcher.sync(Action{"push", [&] {
                                 const unsigned before = h.reader.calls;
                                 h.service.onRecv(uri, message.get());
                                 if (h.reader.calls > before + 1) __builtin_trap();
                                 if (h.reader.calls == before + 1 && h.reader.last != *body) __builtin_trap();
                                 // The raw path hands the packet bytes over as they are.
                                 h.service.onRecvRaw(uri, reinterpret_cast<const char*>(data),
                                                     static_cast<uint32_t>(size));
                             }});
    return 0;
}
