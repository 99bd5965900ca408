// Every message's uri against the decimal numbers that packet dumps show.
#include <gtest/gtest.h>

#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "nimbra/internal/proto/PCS_GetAPInfo.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"

namespace {

using namespace nimbra::protocol::service;

// The expected numbers are written out as decimals rather than computed, so a change in how a kUri
// is put together cannot alter both sides at once. On the wire the same value is four bytes, low
// byte first: 80216 is 0x13958 and travels as 58 39 01 00.
TEST(MessageUri, MatchesThePacketDumpNumbers) {
    const struct {
        const char* name;
        // The constant is copied into this member, so EXPECT_EQ, which takes its arguments by
        // reference, binds to the copy and needs no separate definition of kUri.
        uint32_t uri;
        // Rows of one family share the low byte, a quick check for a new entry: 775684 and 775940
        // both leave 4 when divided by 256 and lie exactly 256 apart, as request and answer.
        uint32_t dump;
    } cases[] = {
        {"PCS_APLogin", TransCommonV3::PCS_APLogin::kUri, 775684},
        {"PCS_APLoginRes", TransCommonV3::PCS_APLoginRes::kUri, 775940},
        {"PCS_APLogout", TransCommonV3::PCS_APLogout::kUri, 794628},
        {"PCS_APLogoutRes", TransCommonV3::PCS_APLogoutRes::kUri, 794884},
        {"PCS_APPing", TransCommonV3::PCS_APPing::kUri, 794116},
        {"PCS_APPong", TransCommonV3::PCS_APPong::kUri, 794372},
        {"PCS_APForceOut", TransCommonV3::PCS_APForceOut::kUri, 795140},
        {"PAPRouter", PAPRouter::kUri, 512011},
        {"PAPRouterRsp", PAPRouterRsp::kUri, 513291},
        {"PAPRouterAck", PAPRouterAck::kUri, 512523},
        {"PDLServiceMsgByUid2", PDLServiceMsgByUid2::kUri, 80216},
        {"PDLServiceMsgByUidTL", PDLServiceMsgByUidTL::kUri, 128856},
        {"PDLServiceMsgByRpc", PDLServiceMsgByRpc::kUri, 19288},
        {"PDLServiceMsgBySid", PDLServiceMsgBySid::kUri, 28760},
        {"PDlUserGroupMsg", PDlUserGroupMsg::kUri, 533080},
        {"PBroLz4Msg", PBroLz4Msg::kUri, 1050712},
        {"PSubServiceTypes", PSubServiceTypes::kUri, 643160},
        {"PUnsubServiceTypes", PUnsubServiceTypes::kUri, 643416},
        {"PJoinUserGroup", PJoinUserGroup::kUri, 642648},
        {"PLeaveUserGroup", PLeaveUserGroup::kUri, 642904},
        {"PSubServiceTypesV1", PSubServiceTypesV1::kUri, 645208},
        {"PUnsubServiceTypesV1", PUnsubServiceTypesV1::kUri, 645464},
        {"PCS_GetAPInfo", nimbra::PCS_GetAPInfo::kUri, 29470},
        {"PCS_GetAPInfoRes", nimbra::PCS_GetAPInfoRes::kUri, 29726},
    };
    // A mismatch does not end the loop, so one run reports every wrong row by name.
    for (const auto& c : cases) EXPECT_EQ(c.uri, c.dump) << c.name;
}

}  // namespace
