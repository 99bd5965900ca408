// The TCP engine's protocol adapter on a session's stream, in two reads as the socket delivers
// them (split from the first byte; the unconsumed rest of the first read is offered again with
// the second). What reaches the receive queue must be exactly the stream's whole packets other
// than the key-exchange answers, in order, up to where the session is closed; the session is
// announced at most once; nothing is consumed beyond the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Request.h"
#include "common/SocketHandler.h"
#include "common/TcpSocket.h"
#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"
#include "sarnic/tcpTrans/TcpSession.h"
#include "sarnic/tcpTrans/TcpTransEventManager.h"
#include "sarnic/tcpTrans/TcpTransMessages.h"

using namespace TcpTransV1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    const size_t split = length ? data[0] % (length + 1) : 0;
    constexpr uint32_t kId = 7;

    TransCommonV3::TcpSocket socket(nullptr, nullptr);
    auto adapter = std::make_shared<svc::TcpProtoAdapterImpl>();
    TcpMutexTransactionManager* txn = TcpMutexTransactionManager::getInstance();
    {
        TcpSession session(kId, adapter, &socket, true, 0);
        std::string input(bytes, split);
        auto r = adapter->onData(input.data(), static_cast<uint32_t>(input.size()), &session);
        bool closed = r.second == TransCommonV3::SocketHandler::kCloseRequest;
        if (!closed) {
            if (r.second > input.size()) __builtin_trap();
            input.erase(0, r.second);
            input.append(bytes + split, length - split);
            r = adapter->onData(input.data(), static_cast<uint32_t>(input.size()), &session);
            closed = r.second == TransCommonV3::SocketHandler::kCloseRequest;
            if (!closed && r.second > input.size()) __builtin_trap();
        }
        // The packets passed up, cut from the whole stream.
        std::string expected;
        TransCommonV3::scanRequests(bytes, length, [&](TransCommonV3::Request& p) {
            if (p.uri != ZuPExchangeKeyExtRes::kUri) expected.append(p.packet(), p.length);
            return true;
        });
        std::string queued;
        char buf[4096];
        for (;;) {
            const size_t n = txn->read(kId, buf, sizeof buf);
            if (n == 0) break;
            queued.append(buf, n);
        }
        if (queued.size() > expected.size() || expected.compare(0, queued.size(), queued) != 0) __builtin_trap();
        // A session left open has passed up every whole packet.
        if (!closed && queued != expected) __builtin_trap();
        int connected = 0;
        TransEvent e;
        while (TcpTransEventManager::getInstance()->waitEvent(&e, 0))
            if (e.code == kEventConnected) ++connected;
        if (connected > 1) __builtin_trap();
    }
    txn->remove(kId);
    return 0;
}
