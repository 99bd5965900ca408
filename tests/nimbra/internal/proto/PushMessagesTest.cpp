// Downstream pushes and upstream subscription requests byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/Unpack.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"
#include "support/WireBytes.h"

using namespace nimbra::protocol::service;
using nimbra::test::decoded;
using nimbra::test::expectWire;
using nimbra::test::hexBytes;
using nimbra::test::marshalled;
using nimbra::test::toHex;
using TransCommonV3::Unpack;

namespace {

// svcType, uid, msg | suid | seq | reserved32 | props | uid64 suid_new
const char* const kUid2Parts[] = {
    "02 01 | 07 00 00 00 | 05 00 00 00 68 65 6c 6c 6f",
    "08 00 00 00 00 00 00 00",
    "09 00 00 00 00 00 00 00",
    "00 00 00 00",
    "02 00 00 00 | 01 00 00 00 03 00 31 32 33 | 02 00 00 00 03 00 74 69 64",
    "07 00 00 00 01 00 00 00 | 0a 00 00 00 00 00 00 00",
};

// Joins the first parts of kUid2Parts, each boundary being a place where a push may end. The table
// has six entries and the index is not checked, so parts must not exceed 6.
std::string uid2Prefix(std::size_t parts) {
    std::string hex;
    for (std::size_t i = 0; i < parts; ++i) (hex += kUid2Parts[i]) += " ";
    return hex;
}

TEST(PDLServiceMsgByUid2, FullyPopulated) {
    PDLServiceMsgByUid2 push;
    push.svcType = 0x0102;
    push.uid = 7;
    push.msg = "hello";
    push.suid = 8;
    push.seq = 9;
    push.props = {{PDLServiceMsgByUid2::kPropCrc, "123"}, {PDLServiceMsgByUid2::kPropTraceId, "tid"}};
    // Larger than 32 bits on purpose of the layout check: the low half 7 travels first and the 1
    // follows in the upper half. The message has a four-byte length, while the texts in props have
    // two-byte ones.
    push.uid64 = 0x100000007ull;
    push.suid_new = 10;
    expectWire(push, uid2Prefix(6).c_str());
}

// The values expected after reading a push cut to that many parts; props is the number of map
// entries.
struct Uid2Case {
    std::size_t parts;
    uint64_t suid, seq, uid64, suid_new;
    std::size_t props;
};

TEST(PDLServiceMsgByUid2, TrailingFieldsAbsentTakeTheirDefaults) {
    const Uid2Case cases[] = {
        {1, 7, 0, 0, 0, 0},  // ends after msg: suid = uid, the rest 0
        {2, 8, 0, 7, 8, 0},  // ends after suid: uid64 = uid, suid_new = suid
        {3, 8, 9, 7, 8, 0},
        {4, 8, 9, 7, 8, 0},
        {5, 8, 9, 0, 8, 2},  // ends after props: uid64 stays 0, suid_new = suid
        {6, 8, 9, 0x100000007ull, 10, 2},
    };
    for (const auto& c : cases) {
        const std::string where = "parts " + std::to_string(c.parts);
        uint8_t error = 0xFF;
        const PDLServiceMsgByUid2 push = decoded<PDLServiceMsgByUid2>(hexBytes(uid2Prefix(c.parts).c_str()), &error);
        EXPECT_EQ(error, 0) << where;
        EXPECT_EQ(push.msg, "hello") << where;
        EXPECT_EQ(push.suid, c.suid) << where;
        EXPECT_EQ(push.seq, c.seq) << where;
        EXPECT_EQ(push.uid64, c.uid64) << where;
        EXPECT_EQ(push.suid_new, c.suid_new) << where;
        EXPECT_EQ(push.props.size(), c.props) << where;
    }
}

// The error is the exact code left in the reader at the end, not merely the first one met.
struct BadPushCase {
    const char* name;
    const char* bytes;
    uint8_t error;
};

TEST(PDLServiceMsgByUid2, ShortMandatoryFieldsAndCountsAreReaderErrors) {
    const BadPushCase cases[] = {
        // Reading goes on after a short field and the last failure wins: here the suid read
        // on the two bytes the short uid left in place.
        {"ends inside uid", "02 01 | 07 00", Unpack::kShortU64},
        {"msg longer than the body", "02 01 | 07 00 00 00 | ff ff ff ff 68 65", Unpack::kShortBody},
        {"props count of four billion",
         "02 01 | 07 00 00 00 | 00 00 00 00 | 08 00 00 00 00 00 00 00 | 09 00 00 00 00 00 00 00 | 00 00 00 00 |"
         "ff ff ff ff | 01 00 00 00 01 00 61",
         Unpack::kShortU16},  // the second pair's value count, read after its short key
    };
    for (const auto& c : cases) {
        uint8_t error = 0;
        const PDLServiceMsgByUid2 push = decoded<PDLServiceMsgByUid2>(hexBytes(c.bytes), &error);
        EXPECT_EQ(error, c.error) << c.name;
        // Only the first pair is complete, so at most one entry may be stored whatever the count
        // says.
        EXPECT_LE(push.props.size(), 1u) << c.name;
    }
}

TEST(PDLServiceMsgBySid, WithAndWithoutProps) {
    PDLServiceMsgBySid push;
    push.serviceType = 3;
    push.sid = 0x55;
    push.msg = "hey";
    push.props[PDLServiceMsgBySid::kPropCrc] = "99";
    expectWire(push, "03 00 | 55 00 00 00 | 03 00 68 65 79 | 01 00 00 00 05 00 00 00 02 00 39 39");
    uint8_t error = 0xFF;
    const PDLServiceMsgBySid bare =
        decoded<PDLServiceMsgBySid>(hexBytes("03 00 | 55 00 00 00 | 03 00 68 65 79"), &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(bare.msg, "hey");
    EXPECT_TRUE(bare.props.empty());
}

const char* const kGroupMsg =
    "02 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 | 20 00 00 00 | 01 00 00 00 6d |"
    "01 00 00 00 00 00 00 00 | 02 00 00 00 00 00 00 00 | 03 00 00 00 01 00 78 |"
    "01 00 00 00 01 00 00 00 01 00 73";

TEST(PDlUserGroupMsg, FullyPopulatedAndEndingAtEachOptionalField) {
    PDlUserGroupMsg push;
    // The first argument travels first, each part taking eight bytes: 2, then 5.
    push.group = UserGroupIdType(2, 5);
    push.serviceType = 0x20;
    push.msg = "m";
    push.ext64a = 1;
    push.ext64b = 2;
    push.ext32 = 3;
    push.extText = "x";
    push.props[1] = "s";
    expectWire(push, kGroupMsg);

    const std::string full = hexBytes(kGroupMsg);
    // The fixed start is 25 bytes: 16 for the group, 4 for the service type, 5 for the message
    // with its length. The further ends are 33 after ext64a, 41 after ext64b and 48 after ext32
    // and extText, which take 4 and 3 bytes. No end falls between those last two.
    const std::size_t ends[] = {16 + 4 + 5, 16 + 4 + 5 + 8, 16 + 4 + 5 + 16, 16 + 4 + 5 + 16 + 7};
    for (std::size_t end : ends) {
        const std::string where = "end " + std::to_string(end);
        uint8_t error = 0xFF;
        const PDlUserGroupMsg back = decoded<PDlUserGroupMsg>(full.substr(0, end), &error);
        EXPECT_EQ(error, 0) << where;
        EXPECT_EQ(back.group, UserGroupIdType(2, 5)) << where;
        EXPECT_EQ(back.msg, "m") << where;
        // The thresholds 41 and 48 are the offsets at which ext64b and extText are complete; a
        // shorter push leaves them at 0 and empty.
        EXPECT_EQ(back.ext64b, end >= 41u ? 2u : 0u) << where;
        EXPECT_EQ(back.extText, end >= 48u ? "x" : "") << where;
        EXPECT_TRUE(back.props.empty()) << where;
    }
}

// The link keeps one push per uri and reads every packet of that uri into it. Fault: a field, or
// a props entry, of an earlier packet was still there after reading a later one (each packet
// here lacks something the one before had), or a reused props node kept its old key or text.
// Read in place, the same object gives every props text as views of the packet instead: each key
// the fresh read has, with its text, and no other.
template <typename T> void expectEachReadAsFresh(const char* name, const std::vector<std::string>& packets) {
    T kept;
    T keptInPlace;
    keptInPlace.readBodyInPlace = true;
    std::set<uint32_t> keysSeen;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        kept.clearForReading();
        const Unpack unpack(packets[i].data(), packets[i].size());
        kept.unmarshal(unpack);
        uint8_t error = 0xFF;
        const T fresh = decoded<T>(packets[i], &error);
        EXPECT_EQ(unpack.error(), error) << name << ", packet " << i;
        EXPECT_EQ(kept.props, fresh.props) << name << ", packet " << i;
        EXPECT_EQ(toHex(marshalled(kept)), toHex(marshalled(fresh))) << name << ", packet " << i;

        keptInPlace.clearForReading();
        const Unpack inPlace(packets[i].data(), packets[i].size());
        keptInPlace.unmarshal(inPlace);
        EXPECT_EQ(inPlace.error(), error) << name << ", in place, packet " << i;
        EXPECT_TRUE(keptInPlace.props.empty()) << name << ", in place, packet " << i;
        // Nothing of an earlier packet's props is left.
        for (uint32_t key : keysSeen) {
            if (fresh.props.count(key) == 0) {
                EXPECT_EQ(keptInPlace.prop(key), "") << name << ", key " << key;
            }
        }
        for (const auto& entry : fresh.props) keysSeen.insert(entry.first);
        for (const auto& entry : fresh.props) {
            const std::string_view text = keptInPlace.prop(entry.first);
            EXPECT_EQ(std::string(text), entry.second) << name << ", in place, packet " << i << ", key " << entry.first;
            if (!text.empty()) {
                EXPECT_TRUE(text.data() >= packets[i].data() && text.data() < packets[i].data() + packets[i].size())
                    << name << ": not a view of the packet, packet " << i;
            }
        }
        EXPECT_EQ(keptInPlace.prop(0xFFFF), "") << name << ", in place, packet " << i;
    }
}

TEST(Pushes, AKeptPushReadAgainReadsEachPacketAsAFreshOneDoes) {
    const std::string uid2Full = hexBytes(uid2Prefix(6).c_str());
    expectEachReadAsFresh<PDLServiceMsgByUid2>(
        "by uid",
        {uid2Full, hexBytes(uid2Prefix(1).c_str()), uid2Full,
         hexBytes((uid2Prefix(4) + "01 00 00 00 | 02 00 00 00 01 00 78").c_str()),
         hexBytes((uid2Prefix(4) + "02 00 00 00 | 05 00 00 00 01 00 61 | 05 00 00 00 01 00 62").c_str()), uid2Full});
    const std::string sidFull = hexBytes("03 00 | 55 00 00 00 | 03 00 68 65 79 | 01 00 00 00 05 00 00 00 02 00 39 39");
    expectEachReadAsFresh<PDLServiceMsgBySid>("by session",
                                              {sidFull, hexBytes("04 00 | 56 00 00 00 | 01 00 7a"), sidFull});
    const std::string groupFull = hexBytes(kGroupMsg);
    expectEachReadAsFresh<PDlUserGroupMsg>("user group", {groupFull, groupFull.substr(0, 16 + 4 + 5), groupFull});
}

TEST(PBroLz4Msg, DataIsAViewIntoThePacket) {
    const std::string bytes = hexBytes("00 00 00 00 | 03 00 00 00 41 42 43");
    PBroLz4Msg msg;
    Unpack unpack(bytes.data(), bytes.size());
    msg.unmarshal(unpack);
    EXPECT_EQ(unpack.error(), 0);
    // The view starts after the leading four bytes and the four-byte length, at offset 8. It
    // points into the packet, so bytes must outlive msg.
    EXPECT_EQ(msg.data.data, bytes.data() + 8);
    EXPECT_EQ(msg.data.str(), "ABC");
    expectWire(msg, "00 00 00 00 | 03 00 00 00 41 42 43");
    uint8_t error = 0;
    // The length says 16 with one byte left. The result is dropped and only the error is looked
    // at, as the packet is a temporary that is gone after this statement.
    decoded<PBroLz4Msg>(hexBytes("00 00 00 00 | 10 00 00 00 41"), &error);
    EXPECT_EQ(error, Unpack::kShortBody);
}

TEST(PSubServiceTypes, EmptyAndWithApplicationIds) {
    PUnsubServiceTypes none;
    none.uid = 9;
    expectWire(none, "09 00 00 00 00 00 00 00 | 00 00 00 00");
    PSubServiceTypes sub;
    sub.uid = 9;
    // The ids travel in ascending order whatever order they are given in: 1 comes before 259,
    // which is 03 01 00 00.
    sub.appIds = {259, 1};
    expectWire(sub, "09 00 00 00 00 00 00 00 | 02 00 00 00 01 00 00 00 03 01 00 00");
}

TEST(PJoinUserGroup, GroupsTravelOrderedByIdThenType) {
    PJoinUserGroup join;
    join.uid = 1;
    // The constructor takes type, then id, and the bytes keep that order, but sorting looks at the
    // id first. So (2, 5) goes ahead of (1, 7), because 5 is below 7.
    join.groups = {UserGroupIdType(1, 7), UserGroupIdType(2, 5)};
    expectWire(join,
               "01 00 00 00 00 00 00 00 | 02 00 00 00 |"
               "02 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 |"
               "01 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 | 00 00");
    // A smaller id wins even against a larger type; the type decides only between equal ids, as in
    // the next line.
    EXPECT_TRUE(UserGroupIdType(9, 4) < UserGroupIdType(1, 5));
    EXPECT_TRUE(UserGroupIdType(1, 5) < UserGroupIdType(2, 5));
    PLeaveUserGroup leave;
    leave.uid = 1;
    expectWire(leave, "01 00 00 00 00 00 00 00 | 00 00 00 00 | 00 00");
}

TEST(PSubServiceTypesV1, MapOfGroupsToApplicationIds) {
    PSubServiceTypesV1 sub;
    sub.uid = 1;
    sub.groupApps[UserGroupIdType(1, 7)] = {3};
    // The map keys follow the same id-first order, so this group is written first although added
    // second. Its application ids are sorted too, 1 before 2.
    sub.groupApps[UserGroupIdType(2, 5)] = {2, 1};
    expectWire(sub,
               "01 00 00 00 00 00 00 00 | 02 00 00 00 |"
               "02 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 | 02 00 00 00 01 00 00 00 02 00 00 00 |"
               "01 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 | 01 00 00 00 03 00 00 00");
    // Five groups are announced, but the four bytes left are not even a quarter more than nothing
    // of what one 16-byte key needs, so no entry may be stored.
    uint8_t error = 0;
    const PUnsubServiceTypesV1 cut =
        decoded<PUnsubServiceTypesV1>(hexBytes("01 00 00 00 00 00 00 00 | 05 00 00 00 | 02 00 00 00"), &error);
    EXPECT_NE(error, 0);
    EXPECT_TRUE(cut.groupApps.empty());
}

}  // namespace
