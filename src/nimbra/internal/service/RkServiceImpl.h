#pragma once
// The service facade svc::service() hands to the host: the host's push listeners, raw sending
// of host packets, the current access point, and broadcast subscriptions. One process-wide
// instance. It is a delegate of the session and, while a session exists, a listener of the AP
// link, from which it takes the decoded pushes (checked, counted, delivered) and the packets of
// unknown uri. Its state lives on the SDK thread; only the access point is read elsewhere,
// under m_apLock. It owns the broadcast record builder; it owns no listener and not the link.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nimbra/Delegate.h"
#include "nimbra/IPEndPoint.h"
#include "nimbra/Message.h"
#include "nimbra/RkService.h"
#include "nimbra/internal/link/APLinkListener.h"
#include "nimbra/internal/records/BroadcastRecorderBuilder.h"

namespace nimbra {
namespace protocol {
namespace service {
class PDLServiceMsgByUid2;
class PDLServiceMsgBySid;
class PDlUserGroupMsg;
}  // namespace service
}  // namespace protocol

namespace svc {

class RkServiceImpl : public RkService, public APLinkListener, public Delegate {
public:
    // Service types whose session and group pushes carry no checked CRC.
    static constexpr uint16_t kUncheckedTypeFirst = 101;
    static constexpr uint16_t kUncheckedTypeLast = 103;

    // The process-wide instance; never destroyed, so that the SDK thread may still deliver to it
    // while a host that did not deinit exits.
    static RkServiceImpl& instance();

    RkServiceImpl();
    ~RkServiceImpl() override;
    RkServiceImpl(const RkServiceImpl&) = delete;
    RkServiceImpl& operator=(const RkServiceImpl&) = delete;

    // RkService. Each but getApEndPoint waits for the SDK thread, so on it (and inside a host
    // log sink) they throw NimbraException before they do anything else (core/WaitingCall.h).
    uint64_t subscribe(const ZuPBrocastGroups& groups) override;
    uint64_t unsubscribe(const ZuPBrocastGroups& groups) override;
    void addListener(RkServiceListener* listener) override;
    void removeListener(RkServiceListener* listener) override;
    void sendRawBin(const void* data, uint32_t length, uint32_t uri, const char* callee) override;
    // Safe from any thread; never waits.
    IPEndPoint getApEndPoint() override;

    // Delegate (SDK thread): joins the AP link when a session begins, and leaves it and
    // forgets the host's listeners when the session ends.
    void onNimbraStateChanged(State from, State to) override;
    void onNimbraConnectionChanged(ConnectionStatus) override {}
    void onNimbraKicked(const Code&) override {}
    void reservedNotify(uint32_t, uint32_t, uint32_t) override {}
    void onSyncServerTimestamp(uint64_t) override {}
    void onNimbraReAuth() override {}

    // APLinkListener (SDK thread).
    void onAPLinkStateChanged(LinkState oldState, LinkState newState) override;
    void onRecvRaw(uint32_t uri, const char* packet, uint32_t length) override;
    void onRecv(uint32_t uri, TransCommonV3::Marshallable* message) override;

    BroadcastRecorderBuilder& recorder() { return m_recorder; }
    // SDK thread.
    std::size_t listenerCount() const { return m_listeners.size(); }

private:
    void _subscribeIfNeeded(const ZuPBrocastGroups& groups);
    void _unsubscribeIfNeeded(const ZuPBrocastGroups& groups);
    void _sendGroups(const ZuPBrocastGroups& groups, bool subscribe);
    void _handleDLServiceMsgByUid2(const protocol::service::PDLServiceMsgByUid2& push, bool rpc);
    bool _handleDLServiceMsgCrc(std::string_view crcText, const char* body, std::size_t bodySize, uint64_t seq,
                                uint16_t svcType);
    void _handleDLServiceMsgBySid(const protocol::service::PDLServiceMsgBySid& push);
    void _handleUserGroupMsg(const protocol::service::PDlUserGroupMsg& push);
    // The session and group checks: false when the push is to be dropped.
    bool _checkGroupCrc(const char* function, std::string_view crcText, const char* body, std::size_t bodySize,
                        std::string_view seqText, uint16_t serviceType);
    template <typename Call> void _deliver(const char* function, Call call);

    void _listenersChanged();

    std::set<RkServiceListener*> m_listeners;
    // m_listeners in set order, for delivery without a copy per push.
    std::vector<RkServiceListener*> m_listenerList;
    BroadcastRecorderBuilder m_recorder;
    // The one message every push is delivered in, its body lent for the call (no allocation or
    // copy per push). Listeners cannot re-enter delivery: whatever would, waits for this thread.
    Message m_delivery;
    std::mutex m_apLock;
    IPEndPoint m_apEndPoint;  // guarded by m_apLock
};

}  // namespace svc
}  // namespace nimbra
