// The AP link's receive path, bytes in and listener calls out: the input (after two bytes that
// choose the piece sizes) is fed to the active connection piece by piece. Nothing may crash,
// every raw packet handed out must be whole and lie in the input, and once the link has closed
// the connection for bad input nothing more may be delivered.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/link/APLinkImpl.h"
#include "nimbra/internal/link/ConnectionService.h"
#include "nimbra/internal/link/Lz4StreamDecoder.h"

namespace {

// Runs every posted job at once on the calling thread; timed jobs never come due.
class ImmediateDispatcher : public nimbra::Dispatcher {
public:
    bool start() override { return true; }
    void stop() override {}
    uint64_t now() override { return 0; }
    void sync(const nimbra::Action& a) override { a.run(); }
    void async(const nimbra::Action& a) override { a.run(); }
    void asyncAfter(int, const nimbra::Action&) override {}
    void asyncSolo(const nimbra::Action&) override {}
    bool isRunning() override { return true; }
    bool isCurrentThread() override { return true; }
};

class FakeService : public nimbra::ConnectionService {
public:
    void start(nimbra::ConnectionCallback*) override {}
    void stop() override {}
    uint64_t connect(const nimbra::EndPoint&) override { return ++lastId; }
    void close(uint64_t id) override { closed = closed || id == active; }
    bool send(uint64_t, const char*, uint32_t) override { return true; }
    uint64_t lastId = 0;
    uint64_t active = 0;
    bool closed = false;
};

class CheckingListener : public nimbra::APLinkListener {
public:
    void onRecvRaw(uint32_t, const char* packet, uint32_t length) override {
        if (service->closed) __builtin_trap();
        if (length < 10) __builtin_trap();
        uint32_t framed;
        std::memcpy(&framed, packet, 4);  // little-endian hosts only, as the fuzzers run
        if (framed != length) __builtin_trap();
    }
    void onRecv(uint32_t, TransCommonV3::Marshallable* message) override {
        if (service->closed || message == nullptr) __builtin_trap();
    }
    FakeService* service = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static ImmediateDispatcher dispatcher;
    nimbra::Dispatcher::setCurrent(&dispatcher);
    FakeService service;
    nimbra::setConnectionService(&service);
    nimbra::svc::Lz4StreamDecoder::shared().create();

    nimbra::svc::APLinkImpl link;
    link.setIpStackProbe([] { return 1; });
    link.setRandomIndex([](size_t) { return size_t{0}; });
    CheckingListener listener;
    listener.service = &service;
    link.addListener(&listener);
    link.start();
    link.onUpdateEndPoints({nimbra::EndPoint{0, "127.0.0.1", 1}}, {}, "");
    service.active = service.lastId;
    link.onConnected(service.active);

    const size_t pieceA = data[0] % 64 + 1;
    const size_t pieceB = data[1] * 17 % 4096 + 1;
    const char* stream = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    size_t fed = 0;
    for (int turn = 0; fed < length && !service.closed; ++turn) {
        const size_t piece = std::min(length - fed, turn % 2 ? pieceB : pieceA);
        link.onRecv(service.active, stream + fed, static_cast<uint32_t>(piece));
        fed += piece;
    }
    link.stop();
    nimbra::setConnectionService(nullptr);
    return 0;
}
