/*
 * Maps a uri to the way its message is built, read, handled and reused, through one constant table
 * checked at compile time. The lookups by uri all go through find, and each turns an unlisted uri
 * into its own neutral answer: no handler, null, -1 or false. Rows come from two helpers: row
 * describes a message made anew per packet, push one that reads in place and can be cleared for
 * its next packet. Nothing here is written at run time, so calls need no lock or order.
 */
#include "nimbra/internal/proto/MessageTable.h"

#include <array>
#include <type_traits>

#include "common/Marshallable.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"

namespace nimbra {
namespace protocol {

namespace {

using TransCommonV3::Marshallable;
namespace s = protocol::service;
namespace tc = TransCommonV3;

template <typename T> std::unique_ptr<Marshallable> make() { return std::make_unique<T>(); }

// Pushes read their bodies in place: the link keeps the packet until the listeners have returned.
template <typename T> std::unique_ptr<Marshallable> inPlace() {
    auto push = std::make_unique<T>();
    push->readBodyInPlace = true;
    return push;
}

// The cast is unchecked: the message must be a T, which holds when it was made through the same
// row.
template <typename T> void clearPush(Marshallable& message) { static_cast<T&>(message).clearForReading(); }

// No slot and no clearing function, so these messages are never kept. A class that inherits kUri
// from a listed base without declaring its own would repeat the base's uri and fail urisAreUnique.
template <typename T> constexpr MessageRow row(const char* name, Decode decode, Handler handler) {
    return MessageRow{T::kUri, name, decode, handler, -1, &make<T>, nullptr};
}

template <typename T> constexpr MessageRow push(const char* name, Handler handler, int8_t keptSlot) {
    static_assert(std::is_base_of<s::ReusablePush, T>::value, "a kept push is read again: it must be a ReusablePush");
    return MessageRow{T::kUri, name, Decode::kView, handler, keptSlot, &inPlace<T>, &clearPush<T>};
}

using H = Handler;
constexpr Decode kNotRead = Decode::kNotRead;
constexpr Decode kOwned = Decode::kOwned;
constexpr Decode kView = Decode::kView;

// Pushes first: every received packet but the rare session messages looks its uri up here.
constexpr std::array<MessageRow, 22> kRows = {{
    push<s::PDLServiceMsgByUid2>("PDLServiceMsgByUid2", H::kPushByUid, 0),
    push<s::PDLServiceMsgByUidTL>("PDLServiceMsgByUidTL", H::kPushByUid, 1),
    push<s::PDLServiceMsgByRpc>("PDLServiceMsgByRpc", H::kPushByRpc, 2),
    push<s::PDLServiceMsgBySid>("PDLServiceMsgBySid", H::kPushBySid, 3),
    push<s::PDlUserGroupMsg>("PDlUserGroupMsg", H::kPushGroup, 4),
    // The envelopes' payload and data are views into the packet whatever the reader is told.
    row<s::PAPRouter>("PAPRouter", kView, H::kRouterEnvelope),
    row<s::PAPRouterRsp>("PAPRouterRsp", kView, H::kRouterEnvelope),
    row<s::PBroLz4Msg>("PBroLz4Msg", kView, H::kLz4Envelope),
    row<tc::PCS_APPong>("PCS_APPong", kOwned, H::kHeartbeat),
    row<tc::PCS_APLoginRes>("PCS_APLoginRes", kOwned, H::kSession),
    row<tc::PCS_APLogoutRes>("PCS_APLogoutRes", kOwned, H::kSession),
    row<tc::PCS_APForceOut>("PCS_APForceOut", kOwned, H::kSession),
    // Sent by the library only.
    row<tc::PCS_APLogin>("PCS_APLogin", kNotRead, H::kNone),
    row<tc::PCS_APLogout>("PCS_APLogout", kNotRead, H::kNone),
    row<tc::PCS_APPing>("PCS_APPing", kNotRead, H::kNone),
    row<s::PAPRouterAck>("PAPRouterAck", kNotRead, H::kNone),
    row<s::PSubServiceTypes>("PSubServiceTypes", kNotRead, H::kNone),
    row<s::PUnsubServiceTypes>("PUnsubServiceTypes", kNotRead, H::kNone),
    row<s::PJoinUserGroup>("PJoinUserGroup", kNotRead, H::kNone),
    row<s::PLeaveUserGroup>("PLeaveUserGroup", kNotRead, H::kNone),
    row<s::PSubServiceTypesV1>("PSubServiceTypesV1", kNotRead, H::kNone),
    row<s::PUnsubServiceTypesV1>("PUnsubServiceTypesV1", kNotRead, H::kNone),
}};

// find returns the first match, so a second row with the same uri could never be reached.
constexpr bool urisAreUnique() {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        for (std::size_t j = i + 1; j < kRows.size(); ++j) {
            if (kRows[i].uri == kRows[j].uri) return false;
        }
    }
    return true;
}

// Each slot is held by exactly one row, and only a push read in place holds one.
constexpr bool keptSlotsAreOnePerPush() {
    // Counts the holders of each slot: slots 0, 1, 2, 2, 4 fail at slot 2 with two holders.
    // Raising kKeptPushSlots to 6 without a new row fails at slot 5 with none.
    for (int slot = 0; slot < static_cast<int>(MessageTable::kKeptPushSlots); ++slot) {
        int holders = 0;
        for (const MessageRow& row : kRows) holders += row.keptSlot == slot ? 1 : 0;
        if (holders != 1) return false;
    }
    // The count above looks only at valid slots, so a row with slot 5 or -2 would pass it unseen;
    // this pass catches those.
    for (const MessageRow& row : kRows) {
        if (row.keptSlot < -1 || row.keptSlot >= static_cast<int>(MessageTable::kKeptPushSlots)) return false;
        if (row.keptSlot >= 0 && row.decode != Decode::kView) return false;
    }
    return true;
}

// A row the link does not read has no handler, and the other way round.
constexpr bool onlyReadRowsHaveHandlers() {
    for (const MessageRow& row : kRows) {
        // Both sides are bools, so the test is true when just one holds, as for a kOwned row with
        // kNone. makeMessage relies on this: it looks at the handler alone to tell whether a
        // message is read.
        if ((row.decode == Decode::kNotRead) != (row.handler == Handler::kNone)) return false;
    }
    return true;
}

static_assert(urisAreUnique(), "two rows share a uri");
static_assert(keptSlotsAreOnePerPush(), "kept slots must be 0..kKeptPushSlots-1, one push each");
static_assert(onlyReadRowsHaveHandlers(), "a row is read exactly when it has a handler");

}  // namespace

MessageTable::Rows MessageTable::rows() { return Rows{kRows.data(), kRows.data() + kRows.size()}; }

// A linear scan: a group push is found at the fifth comparison, while an unlisted uri costs all
// 22. As uris are unique, row order affects speed, not the result.
const MessageRow* MessageTable::find(uint32_t uri) {
    for (const MessageRow& row : kRows) {
        if (row.uri == uri) return &row;
    }
    return nullptr;
}

// kNone also stands for a listed message that is only sent; a caller that must tell the two apart
// needs find.
Handler MessageTable::handlerOf(uint32_t uri) {
    const MessageRow* row = find(uri);
    return row != nullptr ? row->handler : Handler::kNone;
}

const char* MessageTable::nameOf(uint32_t uri) {
    const MessageRow* row = find(uri);
    return row != nullptr ? row->name : nullptr;
}

std::unique_ptr<Marshallable> MessageTable::makeMessage(uint32_t uri) {
    const MessageRow* row = find(uri);
    // Sent-only rows have a working factory too, so the handler test is what keeps a received
    // PCS_APPing, for example, from being built.
    if (row == nullptr || row->handler == Handler::kNone) return nullptr;
    return row->make();
}

int MessageTable::keptPushSlot(uint32_t uri) {
    const MessageRow* row = find(uri);
    return row != nullptr ? row->keptSlot : -1;
}

bool MessageTable::clearForReading(uint32_t uri, Marshallable& message) {
    const MessageRow* row = find(uri);
    // Listed messages without a slot, such as PAPRouter, have a null function here and are left
    // untouched.
    if (row == nullptr || row->clearForReading == nullptr) return false;
    row->clearForReading(message);
    return true;
}

}  // namespace protocol
}  // namespace nimbra
