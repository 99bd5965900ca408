// The message table against the classes it names: the link makes received messages from it and
// the service facade casts by its handler slots, so a wrong row is a wrong type in a handler.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>

#include "common/Marshallable.h"
#include "nimbra/internal/proto/MessageTable.h"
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

namespace {

using nimbra::protocol::Handler;
using nimbra::protocol::MessageRow;
using nimbra::protocol::MessageTable;
using TransCommonV3::Marshallable;
namespace s = nimbra::protocol::service;
namespace tc = TransCommonV3;

struct Case {
    const char* name;  // the class, as packet dumps and the table name it
    uint32_t uri;      // the class's own kUri
    const std::type_info* type;
    Handler handler;
    int keptSlot;
    bool (*readsInPlace)(const Marshallable&);  // pushes only
};

template <typename T> bool readsInPlace(const Marshallable& m) { return static_cast<const T&>(m).readBodyInPlace; }

template <typename T> Case message(const char* name, Handler handler) {
    return Case{name, T::kUri, &typeid(T), handler, -1, nullptr};
}

template <typename T> Case push(const char* name, Handler handler, int keptSlot) {
    return Case{name, T::kUri, &typeid(T), handler, keptSlot, &readsInPlace<T>};
}

// What the link made, and in which slot it kept each push, before the table existed.
const Case kCases[] = {
    push<s::PDLServiceMsgByUid2>("PDLServiceMsgByUid2", Handler::kPushByUid, 0),
    push<s::PDLServiceMsgByUidTL>("PDLServiceMsgByUidTL", Handler::kPushByUid, 1),
    push<s::PDLServiceMsgByRpc>("PDLServiceMsgByRpc", Handler::kPushByRpc, 2),
    push<s::PDLServiceMsgBySid>("PDLServiceMsgBySid", Handler::kPushBySid, 3),
    push<s::PDlUserGroupMsg>("PDlUserGroupMsg", Handler::kPushGroup, 4),
    message<s::PAPRouter>("PAPRouter", Handler::kRouterEnvelope),
    message<s::PAPRouterRsp>("PAPRouterRsp", Handler::kRouterEnvelope),
    message<s::PBroLz4Msg>("PBroLz4Msg", Handler::kLz4Envelope),
    message<tc::PCS_APPong>("PCS_APPong", Handler::kHeartbeat),
    message<tc::PCS_APLoginRes>("PCS_APLoginRes", Handler::kSession),
    message<tc::PCS_APLogoutRes>("PCS_APLogoutRes", Handler::kSession),
    message<tc::PCS_APForceOut>("PCS_APForceOut", Handler::kSession),
    // Sent only: a received one is not read but handed on raw.
    message<tc::PCS_APLogin>("PCS_APLogin", Handler::kNone),
    message<tc::PCS_APLogout>("PCS_APLogout", Handler::kNone),
    message<tc::PCS_APPing>("PCS_APPing", Handler::kNone),
    message<s::PAPRouterAck>("PAPRouterAck", Handler::kNone),
    message<s::PSubServiceTypes>("PSubServiceTypes", Handler::kNone),
    message<s::PUnsubServiceTypes>("PUnsubServiceTypes", Handler::kNone),
    message<s::PJoinUserGroup>("PJoinUserGroup", Handler::kNone),
    message<s::PLeaveUserGroup>("PLeaveUserGroup", Handler::kNone),
    message<s::PSubServiceTypesV1>("PSubServiceTypesV1", Handler::kNone),
    message<s::PUnsubServiceTypesV1>("PUnsubServiceTypesV1", Handler::kNone),
};

// Fault: a row copied from its neighbour keeps the neighbour's uri, name, class or slot, and the
// service then casts a push to the wrong type or the link reuses one object for two kinds.
TEST(MessageTable, EveryRowIsItsClassWithTheLinksSlotAndHandler) {
    for (const Case& c : kCases) {
        const MessageRow* row = MessageTable::find(c.uri);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->uri, c.uri) << c.name;
        EXPECT_STREQ(row->name, c.name) << c.name;
        EXPECT_STREQ(MessageTable::nameOf(c.uri), c.name) << c.name;
        EXPECT_EQ(row->handler, c.handler) << c.name;
        EXPECT_EQ(MessageTable::handlerOf(c.uri), c.handler) << c.name;
        EXPECT_EQ(MessageTable::keptPushSlot(c.uri), c.keptSlot) << c.name;

        const auto made = row->make();
        ASSERT_NE(made, nullptr) << c.name;
        const Marshallable& object = *made;
        EXPECT_TRUE(typeid(object) == *c.type) << c.name << " made " << typeid(object).name();
        if (c.readsInPlace != nullptr) {
            EXPECT_TRUE(c.readsInPlace(object)) << c.name;
        }

        // The link reads exactly the messages that have a handler.
        const auto received = MessageTable::makeMessage(c.uri);
        if (c.handler == Handler::kNone) {
            EXPECT_EQ(received, nullptr) << c.name;
        } else {
            ASSERT_NE(received, nullptr) << c.name;
            const Marshallable& read = *received;
            EXPECT_TRUE(typeid(read) == *c.type) << c.name;
            if (c.readsInPlace != nullptr) {
                EXPECT_TRUE(c.readsInPlace(read)) << c.name;
            }
        }
    }
}

// Fault: a row with no case above is untested, and two rows of one uri shadow each other.
TEST(MessageTable, RowsAreTheCasesAboveWithUniqueUris) {
    std::set<uint32_t> uris;
    for (const MessageRow& row : MessageTable::rows()) {
        EXPECT_TRUE(uris.insert(row.uri).second) << row.name << " repeats uri " << row.uri;
        bool listed = false;
        for (const Case& c : kCases) listed = listed || c.uri == row.uri;
        EXPECT_TRUE(listed) << row.name;
        EXPECT_LT(row.keptSlot, static_cast<int>(MessageTable::kKeptPushSlots)) << row.name;
    }
}

// Fault: an unknown uri must reach the listeners raw, so nothing may claim it.
TEST(MessageTable, AnUnknownUriFindsNothing) {
    const uint32_t unknown = 0x00999958;
    EXPECT_EQ(MessageTable::find(unknown), nullptr);
    EXPECT_EQ(MessageTable::nameOf(unknown), nullptr);
    EXPECT_EQ(MessageTable::handlerOf(unknown), Handler::kNone);
    EXPECT_EQ(MessageTable::makeMessage(unknown), nullptr);
    EXPECT_EQ(MessageTable::keptPushSlot(unknown), -1);
}

}  // namespace
