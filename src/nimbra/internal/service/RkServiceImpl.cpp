#include "nimbra/internal/service/RkServiceImpl.h"

#include <exception>
#include <vector>

#include "common/Marshallable.h"
#include "common/NeverDestroyed.h"
#include "common/Request.h"
#include "nimbra/Data.h"
#include "nimbra/Message.h"
#include "nimbra/UInt32tSet.h"
#include "nimbra/ZuPBrocastGroups.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/SessionView.h"
#include "nimbra/internal/core/WaitingCall.h"
#include "nimbra/internal/link/APLink.h"
#include "nimbra/internal/proto/MessageTable.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"
#include "nimbra/internal/service/PushCrc.h"
#include "nimbra/internal/values/DataLoan.h"

namespace nimbra {
namespace svc {
namespace {

using namespace protocol::service;

constexpr const char* kTag = "SVC-RkService";
// The by-session and group push keys (PDLServiceMsgBySid's; PDlUserGroupMsg uses the same).
constexpr uint32_t kSeqIdKey = PDLServiceMsgBySid::kPropSeqId;
constexpr uint32_t kServiceIdKey = PDLServiceMsgBySid::kPropServiceId;
constexpr uint32_t kGroupTypeKey = PDLServiceMsgBySid::kPropUserGroupType;
constexpr uint32_t kGroupIdKey = PDLServiceMsgBySid::kPropUserGroupId;
constexpr uint32_t kGroupCrcKey = PDLServiceMsgBySid::kPropCrc;

// This test runs on the caller's thread, before the operation waits for the SDK thread, so the
// state may still change in between.
bool sessionUnavailable(const char* function) {
    if (sessionView()->state() != NIMBRA_UNAVAILABLE) return false;
    log::Record("ERROR", function).msg("Nimbra not ready!").error();
    return true;
}

// Repeated ids collapse and the rest come out sorted: 7, 3, 7 becomes 3, 7.
std::set<uint32_t> idsOf(const UInt32tSet& set) {
    std::set<uint32_t> ids;
    for (int i = 0; i < set.count(); ++i) ids.insert(set.valueAt(i));
    return ids;
}

// Reading byte by byte works at any alignment and on any host byte order: the bytes 10 01 00 00
// (hex) give 0x110, which is 272. The casts come before the shifts so that a high top byte is not
// shifted into the sign bit of an int.
uint32_t readLE32(const void* data) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Shows a push's body in the delivery message for as long as the listeners are called: the
// bytes stay where the link decoded them until then, so the host gets them without a copy.
class BodyLoan {
public:
    BodyLoan(Message& message, const char* body, std::size_t size) : m_body(internal::DataLoan::bodyOf(message)) {
        internal::DataLoan::lend(m_body, body, size);
    }
    // Ending the loan in the destructor covers each way out of a handler, so the reused message is
    // not left lending a body whose push is gone.
    ~BodyLoan() { internal::DataLoan::endLoan(m_body); }
    BodyLoan(const BodyLoan&) = delete;
    BodyLoan& operator=(const BodyLoan&) = delete;

private:
    Data& m_body;
};

}  // namespace

RkServiceImpl& RkServiceImpl::instance() {
    // Never destroyed: it hears the AP link on the SDK thread, which may still deliver pushes
    // while a host that did not deinit exits.
    static TransCommonV3::NeverDestroyed<RkServiceImpl> service;
    return service.get();
}

// One message, built around empty data, serves all pushes; this works because deliveries run one
// after another on the SDK thread.
RkServiceImpl::RkServiceImpl() : m_delivery(Data()) {}
RkServiceImpl::~RkServiceImpl() = default;

// ---- host operations ---------------------------------------------------------------------------

void RkServiceImpl::addListener(RkServiceListener* listener) {
    refuseWaitingCallHere(__FILE__, __LINE__, "nimbra::svc::RkServiceImpl::addListener");
    if (sessionUnavailable("addListener")) return;
    Dispatcher::sync("Nimbra::addListener", [this, listener] {
        if (listener != nullptr && m_listeners.insert(listener).second) _listenersChanged();
    });
}

void RkServiceImpl::removeListener(RkServiceListener* listener) {
    refuseWaitingCallHere(__FILE__, __LINE__, "nimbra::svc::RkServiceImpl::removeListener");
    if (sessionUnavailable("removeListener")) return;
    Dispatcher::sync("Nimbra::removeListener", [this, listener] {
        if (m_listeners.erase(listener) != 0) _listenersChanged();
    });
}

void RkServiceImpl::sendRawBin(const void* data, uint32_t length, uint32_t uri, const char* callee) {
    refuseWaitingCallHere(__FILE__, __LINE__, "nimbra::svc::RkServiceImpl::sendRawBin");
    if (sessionUnavailable("sendRawBin")) return;
    const std::string calleeText = callee != nullptr ? callee : "";
    log::Record(kTag, "sendRawBin")
        .kv("callee", calleeText)
        .kv("uri", uri)
        .kv("len", length)
        .msg("uri(")
        .msg(uri >> 8)
        .msg("|")
        .msg(uri & 255)
        .msg(")")
        .info();
    // The AP reads the stream by the header's length: a packet whose own length is not the
    // one given would shift its reading of every later packet, so it never goes out.
    const uint32_t framed = data != nullptr && length >= TransCommonV3::Header::kSize ? readLE32(data) : 0;
    if (data == nullptr || length < TransCommonV3::Header::kSize || framed != length) {
        log::Record(kTag, "sendRawBin")
            .kv("callee", calleeText)
            .kv("uri", uri)
            .kv("len", length)
            .kv("headerLen", framed)
            .msg("refused: not one whole packet")
            .error();
        return;
    }
    Dispatcher::sync("Nimbra::sendRawBin", [&] {
        APLink* link = apLink();
        if (link != nullptr && link->sendRaw(static_cast<const char*>(data), length, uri, calleeText.c_str())) return;
        // Down or refused (a full send queue): the host is not told, so the line says who lost what.
        log::Record(kTag, "sendRawBin")
            .msg("send fail, uri:")
            .msg(uri)
            .msg(" len:")
            .msg(length)
            .msg(" callee:")
            .msg(calleeText)
            .warning();
    });
}

// This takes only the mutex and does not wait for the SDK thread, so a listener may call it from
// inside a callback. The result is a copy and stays valid after the link changes.
IPEndPoint RkServiceImpl::getApEndPoint() {
    log::Record(kTag, "getApEndPoint").msg("get ap from user").info();
    std::lock_guard<std::mutex> guard(m_apLock);
    return m_apEndPoint;
}

uint64_t RkServiceImpl::subscribe(const ZuPBrocastGroups& groups) {
    refuseWaitingCallHere(__FILE__, __LINE__, "nimbra::svc::RkServiceImpl::subscribe");
    log::Record(kTag, "subscribe").msg(log::toText(groups)).info();
    if (groups.count() == 0) return 0;
    uint64_t id = 0;
    Dispatcher::sync("Nimbra::subZuPBrocast", [&] {
        SessionView* session = sessionView();
        id = session->nextRequestId();
        const State state = session->state();
        if (state == NIMBRA_UNAVAILABLE) return;
        if (state == NIMBRA_CONNECTING) {
            log::Record(kTag, "subZuPBrocast").msg("It is NIMBRA_CONNECTING, return then").warning();
            return;
        }
        _subscribeIfNeeded(groups);
    });
    return id;
}

uint64_t RkServiceImpl::unsubscribe(const ZuPBrocastGroups& groups) {
    refuseWaitingCallHere(__FILE__, __LINE__, "nimbra::svc::RkServiceImpl::unsubscribe");
    log::Record(kTag, "unsubscribe").msg(log::toText(groups)).info();
    if (groups.count() == 0) return 0;
    uint64_t id = 0;
    Dispatcher::sync("Nimbra::unsubZuPBrocast", [&] {
        SessionView* session = sessionView();
        id = session->nextRequestId();
        const State state = session->state();
        if (state == NIMBRA_UNAVAILABLE || state == NIMBRA_CONNECTING) return;
        _unsubscribeIfNeeded(groups);
        m_recorder.unsubscribeReport();
    });
    return id;
}

void RkServiceImpl::_subscribeIfNeeded(const ZuPBrocastGroups& groups) {
    log::Record(kTag, "_subscribeIfNeeded").msg(log::toText(groups)).info();
    _sendGroups(groups, true);
}

void RkServiceImpl::_unsubscribeIfNeeded(const ZuPBrocastGroups& groups) {
    log::Record(kTag, "_unsubscribeIfNeeded").msg(log::toText(groups)).info();
    _sendGroups(groups, false);
}

void RkServiceImpl::_sendGroups(const ZuPBrocastGroups& groups, bool subscribe) {
    APLink* link = apLink();
    if (link == nullptr) return;
    const uint64_t uid = sessionView()->uid();
    switch (groups.type()) {
        case ZuPBrocastGroups::AppID: {
            PSubServiceTypes message;
            message.uid = uid;
            message.appIds = idsOf(groups.appIdSetAt(0));
            link->send(subscribe ? PSubServiceTypes::kUri : PUnsubServiceTypes::kUri, message);
            break;
        }
        case ZuPBrocastGroups::Group: {
            PJoinUserGroup message;
            message.uid = uid;
            for (int i = 0; i < groups.count(); ++i) {
                message.groups.insert(UserGroupIdType(groups.groupTypeAt(i), groups.groupIdAt(i)));
            }
            link->send(subscribe ? PJoinUserGroup::kUri : PLeaveUserGroup::kUri, message);
            break;
        }
        case ZuPBrocastGroups::AppGroup: {
            PSubServiceTypesV1 message;
            message.uid = uid;
            for (int i = 0; i < groups.count(); ++i) {
                // emplace keeps the first set of a repeated pair.
                message.groupApps.emplace(UserGroupIdType(groups.groupTypeAt(i), groups.groupIdAt(i)),
                                          idsOf(groups.appIdSetAt(i)));
            }
            link->send(subscribe ? PSubServiceTypesV1::kUri : PUnsubServiceTypesV1::kUri, message);
            break;
        }
        default: break;
    }
}

// ---- session and link events -------------------------------------------------------------------

void RkServiceImpl::onNimbraStateChanged(State from, State to) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "onNimbraStateChanged")
        .msg("onNimbraStateChanged(")
        .msg(log::toText(from))
        .msg(", ")
        .msg(log::toText(to))
        .msg(")")
        .info();
    APLink* link = apLink();
    if (from == NIMBRA_UNAVAILABLE && to != NIMBRA_UNAVAILABLE) {
        if (link != nullptr) link->addListener(this);
    } else if (from != NIMBRA_UNAVAILABLE && to == NIMBRA_UNAVAILABLE) {
        if (link != nullptr) link->removeListener(this);
        m_listeners.clear();
        _listenersChanged();
    }
}

void RkServiceImpl::onAPLinkStateChanged(LinkState oldState, LinkState newState) {
    NIMBRA_CHECK_SDK_THREAD();
    APLink* link = apLink();
    Linkage active;
    if (link != nullptr) active = link->activeLinkage();
    if (oldState == LinkState::kConnecting && newState == LinkState::kConnected) {
        m_recorder.start(active.ip);
    } else if ((oldState == LinkState::kConnected && newState == LinkState::kConnecting) ||
               (newState == LinkState::kStopped && oldState != LinkState::kStopped)) {
        m_recorder.stop();
    }
    IPEndPoint endPoint = active.connId == 0 ? IPEndPoint() : IPEndPoint(active.ip.c_str(), active.port);
    std::lock_guard<std::mutex> guard(m_apLock);
    m_apEndPoint = endPoint;
}

// The set keeps registrations unique and the vector gives _deliver its index walk. Each change to
// the set must be followed by this call, and listeners are called in the set's order, not in the
// order they were added.
void RkServiceImpl::_listenersChanged() { m_listenerList.assign(m_listeners.begin(), m_listeners.end()); }

template <typename Call> void RkServiceImpl::_deliver(const char* function, Call call) {
    // A listener cannot change the list: every operation that does waits for this very thread
    // and so throws here. Walking by index keeps even that from reading freed memory.
    for (std::size_t i = 0; i < m_listenerList.size(); ++i) {
        RkServiceListener* listener = m_listenerList[i];
        try {
            call(*listener);
        } catch (const std::exception& e) {
            log::Record(kTag, function)
                .kv("listener", log::pointerText(listener))
                .msg("listener failed: ")
                .msg(e.what())
                .error();
        } catch (...) {
            log::Record(kTag, function).kv("listener", log::pointerText(listener)).msg("listener failed").error();
        }
    }
}

void RkServiceImpl::onRecvRaw(uint32_t uri, const char* packet, uint32_t length) {
    NIMBRA_CHECK_SDK_THREAD();
    _deliver("onRecvRaw", [&](RkServiceListener& l) { l.onRecvRaw(uri, packet, length); });
}

void RkServiceImpl::onRecv(uint32_t uri, TransCommonV3::Marshallable* message) {
    NIMBRA_CHECK_SDK_THREAD();
    if (message == nullptr || sessionView()->state() == NIMBRA_UNAVAILABLE) return;
    // The link makes each message from the table, so the uri's handler slot names its class.
    switch (protocol::MessageTable::handlerOf(uri)) {
        case protocol::Handler::kPushByUid:
            _handleDLServiceMsgByUid2(static_cast<const PDLServiceMsgByUid2&>(*message), false);
            break;
        case protocol::Handler::kPushByRpc:
            _handleDLServiceMsgByUid2(static_cast<const PDLServiceMsgByRpc&>(*message), true);
            break;
        case protocol::Handler::kPushBySid:
            _handleDLServiceMsgBySid(static_cast<const PDLServiceMsgBySid&>(*message));
            break;
        case protocol::Handler::kPushGroup: _handleUserGroupMsg(static_cast<const PDlUserGroupMsg&>(*message)); break;
        default: break;  // the session's and the link's own messages
    }
}

// ---- pushes ------------------------------------------------------------------------------------

void RkServiceImpl::_handleDLServiceMsgByUid2(const PDLServiceMsgByUid2& push, bool rpc) {
    const char* function = rpc ? "_handleDLServiceMsgByRpc" : "_handleDLServiceMsgByUid2";
    log::Record(kTag, function)
        .kv("uid", push.uid)
        .kv("suid", push.suid)
        .kv("seq", push.seq)
        .kv("svcType", push.svcType)
        .kv("traceid", push.prop(PDLServiceMsgByUid2::kPropTraceId))
        .kv("uid64", push.uid64)
        .kv("suid_new", push.suid_new)
        .kv("msgSize", push.bodySize())
        .info();
    const std::string_view crc = push.prop(PDLServiceMsgByUid2::kPropCrc);
    if (!crc.empty() && !_handleDLServiceMsgCrc(crc, push.bodyData(), push.bodySize(), push.seq, push.svcType)) return;
    const BodyLoan loan(m_delivery, push.bodyData(), push.bodySize());
    const Message& message = m_delivery;
    const uint32_t svcType = push.svcType;
    if (rpc) {
        _deliver("onRpcMessage", [&](RkServiceListener& l) { l.onRpcMessage(svcType, message); });
    } else {
        _deliver("onUidMessage", [&](RkServiceListener& l) { l.onUidMessage(svcType, message); });
    }
}

bool RkServiceImpl::_handleDLServiceMsgCrc(std::string_view crcText, const char* body, std::size_t bodySize,
                                           uint64_t seq, uint16_t svcType) {
    const uint32_t generated = crc32Of(body, bodySize);
    uint64_t nCrc = 0;
    if (crcTextMatches(crcText, generated, &nCrc)) {
        m_recorder.recordCrc(svcType, false, true);
        return true;
    }
    log::Record(kTag, "_handleDLServiceMsgCrc")
        .msg("seq:")
        .msg(seq)
        .msg(" serviceType:")
        .msg(svcType)
        .msg(" nCrc:")
        .msg(nCrc)
        .msg(" generateCrc:")
        .msg(generated)
        .msg(" CRC no matching!")
        .error();
    m_recorder.recordCrc(svcType, false, false);
    return false;
}

bool RkServiceImpl::_checkGroupCrc(const char* function, std::string_view crcText, const char* body,
                                   std::size_t bodySize, std::string_view seqText, uint16_t serviceType) {
    if (crcText.empty() || (serviceType >= kUncheckedTypeFirst && serviceType <= kUncheckedTypeLast)) return true;
    const uint32_t generated = crc32Of(body, bodySize);
    uint64_t nCrc = 0;
    if (crcTextMatches(crcText, generated, &nCrc)) {
        m_recorder.recordCrc(serviceType, true, true);
        return true;
    }
    log::Record(kTag, function)
        .msg("seq:")
        .msg(seqText)
        .msg(" serviceType:")
        .msg(serviceType)
        .msg(" nCrc:")
        .msg(nCrc)
        .msg(" generateCrc:")
        .msg(generated)
        .msg(" CRC no matching!")
        .error();
    m_recorder.recordCrc(serviceType, true, false);
    return false;
}

void RkServiceImpl::_handleDLServiceMsgBySid(const PDLServiceMsgBySid& push) {
    const std::string_view seqText = push.prop(kSeqIdKey);
    log::Record(kTag, "_handleDLServiceMsgBySid")
        .kv("serviceType", push.serviceType)
        .kv("sid", push.sid)
        .kv("seqId", seqText)
        .info();
    const std::string_view groupText = push.prop(kGroupIdKey);
    const uint64_t groupId = decimalU64(groupText);
    const uint16_t serviceType = push.serviceType;
    if (!_checkGroupCrc("_handleDLServiceMsgBySid", push.prop(kGroupCrcKey), push.bodyData(), push.bodySize(), seqText,
                        serviceType)) {
        return;
    }
    if (!seqText.empty()) {
        m_recorder.receiveBroadcast(serviceType, std::string(push.prop(kServiceIdKey)),
                                    std::string(push.prop(kGroupTypeKey)), std::string(groupText), decimalU64(seqText));
    }
    const BodyLoan loan(m_delivery, push.bodyData(), push.bodySize());
    const Message& message = m_delivery;
    const uint32_t sid = push.sid;
    const uint32_t userGroupId = static_cast<uint32_t>(groupId);
    _deliver("onGroupMessage", [&](RkServiceListener& l) { l.onGroupMessage(sid, userGroupId, serviceType, message); });
}

void RkServiceImpl::_handleUserGroupMsg(const PDlUserGroupMsg& push) {
    const std::string_view seqText = push.prop(kSeqIdKey);
    const uint16_t serviceType = static_cast<uint16_t>(push.serviceType);
    log::Record(kTag, "_handleUserGroupMsg")
        .kv("userGroupType", push.group.userGroupType)
        .kv("userGroupId", push.group.userGroupId)
        .kv("serviceType", serviceType)
        .kv("size", push.bodySize())
        .kv("seqId", seqText)
        .error();
    if (!_checkGroupCrc("_handleUserGroupMsg", push.prop(kGroupCrcKey), push.bodyData(), push.bodySize(), seqText,
                        serviceType)) {
        return;
    }
    if (!seqText.empty()) {
        m_recorder.receiveBroadcast(serviceType, std::string(push.prop(kServiceIdKey)),
                                    std::string(push.prop(kGroupTypeKey)), std::string(push.prop(kGroupIdKey)),
                                    decimalU64(seqText));
    }
    const BodyLoan loan(m_delivery, push.bodyData(), push.bodySize());
    const Message& message = m_delivery;
    _deliver("onGroupMessage", [&](RkServiceListener& l) { l.onGroupMessage(0, 0, serviceType, message); });
}

}  // namespace svc
}  // namespace nimbra
