// Exported value types: codes and their tables, payloads, dictionaries, groups.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/Nimbra.h"
#include "nimbra/internal/values/DataLoan.h"
#include "support/LogCapture.h"

namespace nimbra {
namespace {

// Pins the rules of the exported value types: the texts of the code tables, what equality
// compares, which copies are deep, and what reads past the end return. Each test builds its own
// objects, and many first copy an object and then change the source, which exposes shared storage.
// This helper renders a null description as "<null>", so that null and empty texts can be told
// apart in a plain string comparison. Two tests go beyond the exported types: one lends packet
// bytes to a message body through DataLoan, the other captures log lines to see why a call was
// refused.
std::string text(const Code& c) { return c.desc() ? c.desc() : "<null>"; }

// One row of the table. The factories share one signature, so a plain function pointer lets a
// single loop call them although they belong to different code families.
struct TableCase {
    Code (*make)(const char*);
    unsigned value;
    const char* desc;
};

TEST(CodeTables, EveryEntryHasItsValueAndText) {
    const TableCase cases[] = {
        {Codes::OK, 200, "OK"},
        {Codes::ONEWAY_SUCCESS, 208, "One-way message delivered"},
        {Codes::BAD_REQUEST, 400, "Bad Request"},
        {Codes::UNAUTHORIZED, 401, "Unauthorized"},
        {Codes::PAYMENT_REQUIRED, 402, "Payment required"},
        {Codes::FORBIDDEN, 403, "Forbidden"},
        {Codes::NOT_FOUND, 404, "Not found"},
        {Codes::REQUEST_TIMEOUT, 408, "Request timeout, try again later"},
        {Codes::EXCEEDED_LIMIT, 453, "Requests exceeded the limit"},
        {Codes::INTERNAL_SVR_ERROR, 500, "Internal server error"},
        {Codes::BAD_GATEWAY, 502, "Bad gateway"},
        {Codes::SVC_UNAVAILABLE, 503, "Service unavailable"},
        {Codes::GATEWAY_TIMEOUT, 504, "Gateway timeout"},
        {LoginCodes::LGC_RETRY_LATER, 300, "Not ready, try again later"},
        {LoginCodes::LGC_OTP_INVALID, 403, "OTP ticket verify failed"},
        {LoginCodes::LGC_OVERLOADED, 406, "AP overloaded, try another ap"},
        {LoginCodes::LGC_RESOURCE_CONCLIT, 409, "Resource conflict, try another ap"},
        {KickedCodes::KC_REJECTED, 100, "Account rejected by logged in another device"},
        {KickedCodes::KC_PWD_CHANGED, 1001, "Password changed"},
        {KickedCodes::KC_ACCOUNT_LOCKED, 1002, "Account locked"},
        {KickedCodes::KC_ACCOUNT_SEALED, 1003, "Account sealed"},
        {KickedCodes::KC_TOKEN_EXPIRED, 1004, "Token expired"},
        {KickedCodes::KC_DEVICE_SEALED, 1005, "Device sealed"},
        {KickedCodes::KC_RECOVER_FAILED, 1006, "Recover failed"},
        {TokenCodes::TC_PARAMETER_INVALID, 2001, "Request parameters invalid"},
        {TokenCodes::TC_VERIFY_FAILED, 2002, "OTP ticket verify failed"},
        {TokenCodes::TC_EXPIRED, 2003, "OTP ticket expired"},
        {TokenCodes::TC_APPID_INVALID, 2018, "Appid invalid"},
        {TokenCodes::TC_WILL_EXPIRE, 2999, "OTP ticket will expire"},
    };
    // Each factory is called without and with extra text: NOT_FOUND has to give "Not found", then
    // "Not found: x". The value alone does not identify a text, as 403 appears in two families
    // with different descriptions.
    for (const auto& c : cases) {
        EXPECT_EQ(c.make(nullptr).value(), c.value) << c.desc;
        EXPECT_EQ(text(c.make(nullptr)), c.desc) << c.desc;
        EXPECT_EQ(text(c.make("x")), std::string(c.desc) + ": x") << c.desc;
    }
}

TEST(Code, TextRulesOfTheThreeArgumentConstructor) {
    struct Case {
        const char* desc;
        const char* extra;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "<null>"}, {"", nullptr, ""}, {"d", nullptr, "d"}, {nullptr, "e", ": e"}, {"d", "e", "d: e"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(Code(7, c.desc, c.extra)), c.expected);
    EXPECT_EQ(text(Codes::BAD_REQUEST("SDK not init")), "Bad Request: SDK not init");
}

TEST(Code, ComparesByValueOnlyAndCopiesDeeply) {
    // The default code has the value 0xFFFFFFFF. The texts differ here, "Invalid Code" against
    // "other", and the two are still equal.
    EXPECT_EQ(Code(), Code(0xFFFFFFFFu, "other", nullptr));
    EXPECT_NE(Code(), Codes::OK());
    EXPECT_EQ(text(Code()), "Invalid Code");

    Code a = Codes::NOT_FOUND("a");
    Code b(a);
    // Overwriting the source after the copy shows that b holds its own text.
    a = Codes::OK();
    EXPECT_EQ(text(b), "Not found: a");
    Code& self = b;
    // Self-assignment: code that released the old text before copying the new one would lose it
    // here.
    b = self;
    EXPECT_EQ(text(b), "Not found: a");
}

TEST(Data, CopiesBytesAndTagDeeplyAndComparesAllThree) {
    char bytes[] = {1, 2, 3};
    Data d(bytes, 3, "pb");
    // Changes the caller's buffer after construction; the object must still hold 1, 2, 3.
    bytes[0] = 9;
    EXPECT_EQ(std::memcmp(d.content(), "\x01\x02\x03", 3), 0);
    EXPECT_STREQ(d.proto(), "pb");
    EXPECT_STREQ(Data("x", 1, nullptr).proto(), "");

    Data copy(d);
    EXPECT_EQ(copy, d);
    // This and the next two lines vary one part at a time: the tag, the last byte, then the
    // length.
    EXPECT_NE(d, Data("\x01\x02\x03", 3, "other"));
    EXPECT_NE(d, Data("\x01\x02\x04", 3, "pb"));
    EXPECT_NE(d, Data("\x01\x02", 2, "pb"));
    // No tag and an empty tag are the same text.
    EXPECT_EQ(Data("a", 1, nullptr), Data("a", 1, ""));
    // A negative size is treated as empty, so the null pointer is never a source of bytes.
    EXPECT_EQ(Data(nullptr, -5, nullptr).size(), 0);
}

TEST(Dictionary, DuplicateKeysRemoveFirstAndCount) {
    Dictionary d;
    d.add("a", "1");
    d.add("a", "2");
    // Adding an existing key appends a second entry instead of replacing the first, and lookup
    // returns the earliest one. Removing "a" therefore uncovers "2".
    EXPECT_STREQ(d.valueFor("a"), "1");
    d.remove("a");
    EXPECT_STREQ(d.valueFor("a"), "2");
    EXPECT_EQ(d.count(), 1);
    d.remove("missing");
    EXPECT_EQ(d.count(), 1);
    // A missing key reads as null, not as an empty string.
    EXPECT_EQ(d.valueFor("missing"), nullptr);
}

TEST(Dictionary, RemoveKeepsTheOrderOfTheOthers) {
    Dictionary d;
    d.add("a", "1");
    d.add("b", "2");
    d.add("c", "3");
    // Kept across the removal: the entry moves from index 2 to index 1, but its address must stay
    // the same.
    const KVItem* c = d.itemAt(2);
    d.remove("b");
    ASSERT_EQ(d.count(), 2);
    EXPECT_STREQ(d.itemAt(0)->key, "a");
    EXPECT_STREQ(d.itemAt(1)->key, "c");
    // Entries do not move when others are removed or added.
    d.add("d", "4");
    EXPECT_EQ(d.itemAt(1), c);
}

TEST(Dictionary, OutOfRangeThrowsWithTheLockReleased) {
    Dictionary d;
    d.add("k", "v");
    // With one entry, 1 is the first index past the end; the others are below the range and far
    // above it.
    for (int index : {1, -1, 100}) {
        bool thrown = false;
        try {
            d.itemAt(index);
        } catch (const std::out_of_range&) {
            thrown = true;
            // Would deadlock if the dictionary were still locked.
            EXPECT_EQ(d.count(), 1);
        }
        EXPECT_TRUE(thrown) << index;
    }
}

TEST(Dictionary, EqualityNeedsTheSameEntriesInTheSameOrder) {
    Dictionary a, b;
    a.add("x", "1");
    a.add("y", "2");
    b.add("y", "2");
    b.add("x", "1");
    EXPECT_NE(a, b);
    Dictionary c(a);
    EXPECT_EQ(a, c);
    // Both operands are the same object, so a comparison that took a non-recursive lock once per
    // operand would hang here.
    EXPECT_EQ(a, a);
    c.add("z", "3");
    EXPECT_NE(a, c);
    // Assignment replaces the two entries b already had; appending would leave four.
    b = a;
    EXPECT_EQ(a, b);
    a.add("w", "4");  // deep copy: b is not affected
    EXPECT_EQ(b.count(), 2);
}

TEST(Dictionary, IsSafeFromSeveralThreads) {
    Dictionary d;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 500; ++i) {
                d.add("k", std::to_string(t).c_str());
                Dictionary copy(d);
                // Holds at any interleaving: every thread adds before it removes, so no thread has
                // ever removed more than it added, and this one has just added an entry.
                EXPECT_GE(copy.count(), 1);
                if (i % 2) d.remove("k");
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Each thread adds 500 entries and removes one on each of its 250 odd rounds, leaving 250. The
    // removed entry may be another thread's, since all use the same key, but the total is
    // unaffected.
    EXPECT_EQ(d.count(), 4 * 250);
}

TEST(Message, EmptyAndEqualityAndDeepCopy) {
    Message e = Message::empty();
    EXPECT_EQ(e.headers().count(), 0);
    EXPECT_EQ(e.body().size(), 0);
    EXPECT_STREQ(e.body().proto(), "");

    Dictionary h;
    h.add("k", "v");
    Message m(h, Data("body", 4, "t"));
    Message copy(m);
    EXPECT_EQ(copy, m);
    // The accessor returns a reference to the stored headers, so this changes the copy itself and
    // must leave m at one entry.
    copy.headers().add("k2", "v2");
    EXPECT_NE(copy, m);
    EXPECT_EQ(m.headers().count(), 1);
    Message assigned{Data()};
    assigned = m;
    EXPECT_EQ(assigned, m);
    // The bodies are equal; the missing header alone makes the messages differ.
    EXPECT_NE(Message(Data("body", 4, "t")), m);
}

// Pushes reach listeners in a message whose body is lent from the packet, not copied. Fault:
// a copy made from it shared the lent bytes (dangling once the packet goes) or copied the
// message's own empty content instead.
TEST(Message, ALentBodyReadsAsOwnedAndWhatIsCopiedFromItOwnsItsBytes) {
    std::string packet = "push body";
    Message delivery{Data()};
    Data& body = internal::DataLoan::bodyOf(delivery);
    internal::DataLoan::lend(body, packet.data(), packet.size());
    EXPECT_EQ(delivery.body().content(), static_cast<const void*>(packet.data())) << "lent, not copied";
    EXPECT_EQ(delivery.body(), Data("push body", 9, nullptr));
    // The copy constructor and the assignment below are separate paths, and both have to take
    // their bytes while the loan is still running.
    const Message kept(delivery);
    Data assigned;
    assigned = delivery.body();
    // The loan ends before the packet is overwritten, so the delivered message no longer refers to
    // those bytes.
    internal::DataLoan::endLoan(body);
    // The same length is written over the old text, so a copy that still pointed into the packet
    // would now read nine '#' characters.
    packet.assign(packet.size(), '#');  // the packet's bytes are gone
    EXPECT_EQ(kept.body(), Data("push body", 9, nullptr)) << "copied message";
    EXPECT_EQ(assigned, Data("push body", 9, nullptr)) << "assigned data";
    EXPECT_EQ(delivery.body().size(), 0) << "the loan ended";
}

TEST(ServiceIdAndRpcOptions, Basics) {
    ServiceId s("svc", "fn");
    EXPECT_EQ(s.serviceName(), "svc");
    EXPECT_EQ(s.functionName(), "fn");
    EXPECT_EQ(s, ServiceId(s));
    EXPECT_NE(s, ServiceId("svc", "other"));

    RPCOptions o;
    ASSERT_EQ(o.numberOfTimeoutIntervals(), 1);
    EXPECT_EQ(o.timeoutIntervalAt(0), kDefaultTimeoutInterval);
    EXPECT_EQ(kDefaultTimeoutInterval, 10);
    const int three[] = {5, 10, 20};
    o.setTimeoutIntervals(3, three);
    ASSERT_EQ(o.numberOfTimeoutIntervals(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(o.timeoutIntervalAt(i), three[i]);
    RPCOptions copy(o);
    // Setting a single interval drops the list of three, while the copy taken before keeps its
    // own.
    o.setTimeoutInterval(7);
    EXPECT_EQ(o.numberOfTimeoutIntervals(), 1);
    EXPECT_EQ(copy.numberOfTimeoutIntervals(), 3);
}

// Any colon gives type 1, and everything else gives 0, including a host name and an empty string.
// The type is therefore no sign that the address is valid.
TEST(IPEndPoint, TypeFollowsTheColon) {
    struct Case {
        const char* address;
        uint32_t type;
    } cases[] = {{"127.0.0.1", 0}, {"::1", 1}, {"64:ff9b::c000:201", 1}, {"host.example", 0}, {"", 0}};
    for (const auto& c : cases) {
        IPEndPoint e(c.address, 80);
        EXPECT_EQ(e.type(), c.type) << c.address;
        EXPECT_EQ(e.address(), c.address);
        EXPECT_EQ(e.port(), 80);
    }
    IPEndPoint d;
    EXPECT_EQ(d.address(), "");
    EXPECT_EQ(d.port(), 0);
    EXPECT_EQ(d.type(), 0u);
}

TEST(Groups, DigitAndStringGroups) {
    // The second number is compared first, so (5, 1) sorts before (1, 2); the first number decides
    // only when the second ones are equal, as in the next line.
    EXPECT_TRUE(DigitGroup(5, 1) < DigitGroup(1, 2));
    EXPECT_TRUE(DigitGroup(1, 2) < DigitGroup(2, 2));
    // A zero first number makes the group invalid, whatever the second is.
    EXPECT_FALSE(DigitGroup(0, 7).isValid());
    EXPECT_TRUE(DigitGroup(3, 7).isValid());

    DigitGroups dg;
    // Reading outside the range gives a (0, 0) group instead of throwing, unlike
    // Dictionary::itemAt.
    EXPECT_EQ(dg.groupAt(0), DigitGroup(0, 0));
    dg.add(DigitGroup(4, 5));
    DigitGroups copy(dg);
    dg.add(DigitGroup(6, 7));
    EXPECT_EQ(copy.count(), 1);
    EXPECT_EQ(dg.groupAt(1), DigitGroup(6, 7));
    EXPECT_EQ(dg.groupAt(-1), DigitGroup(0, 0));

    StringGroups one("a");
    EXPECT_STREQ(one.groupAt(0), "a");
    EXPECT_EQ(one.groupAt(1), nullptr);
    EXPECT_EQ(one.groupAt(-1), nullptr);
    // The first argument is the number of strings that follow, and the two must agree.
    StringGroups many(3, "x", "y", "z");
    ASSERT_EQ(many.count(), 3);
    EXPECT_STREQ(many.groupAt(2), "z");
    one = many;
    EXPECT_EQ(one.count(), 3);
}

TEST(UInt32tSet, OrderedWithoutDuplicates) {
    UInt32tSet s;
    // Inserting 5, 1, 5, 3 leaves 1, 3, 5: the repeated 5 is dropped and the index follows numeric
    // order, not insertion order.
    for (uint32_t v : {5u, 1u, 5u, 3u}) s.insert(v);
    ASSERT_EQ(s.count(), 3);
    EXPECT_EQ(s.valueAt(0), 1u);
    EXPECT_EQ(s.valueAt(2), 5u);
    s.erase(3);
    // Erasing an absent value changes nothing, so only the 3 is gone and 5 moves from index 2 to
    // index 1.
    s.erase(42);
    EXPECT_EQ(s.count(), 2);
    EXPECT_EQ(s.valueAt(1), 5u);
}

TEST(ZuPBrocastGroups, CountsAndArgumentOrderPerType) {
    UInt32tSet ids;
    ids.insert(9);

    ZuPBrocastGroups g(ZuPBrocastGroups::Group);
    // The id comes first and the type second here, the reverse of addAppGroup below.
    g.joinGroup(100, 1);
    g.joinGroup(200, 2);
    EXPECT_EQ(g.count(), 2);
    EXPECT_EQ(g.groupIdAt(1), 200u);
    EXPECT_EQ(g.groupTypeAt(1), 2u);
    // A group subscription has no id sets, so even an index below count() reads as an empty set.
    EXPECT_EQ(g.appIdSetAt(0).count(), 0);
    EXPECT_EQ(g.groupIdAt(2), 0u);

    ZuPBrocastGroups a(ZuPBrocastGroups::AppID);
    a.subscribeAppId(ids);
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(a.appIdSetAt(0).valueAt(0), 9u);
    // The id lists of an app-id subscription stay empty; reading them is safe.
    EXPECT_EQ(a.groupIdAt(0), 0u);
    EXPECT_EQ(a.groupTypeAt(0), 0u);

    ZuPBrocastGroups ag(ZuPBrocastGroups::AppGroup);
    ag.addAppGroup(3, 300, ids);  // type first, id second
    EXPECT_EQ(ag.count(), 1);
    EXPECT_EQ(ag.groupTypeAt(0), 3u);
    EXPECT_EQ(ag.groupIdAt(0), 300u);
    ZuPBrocastGroups copy(ag);
    EXPECT_EQ(copy.type(), ZuPBrocastGroups::AppGroup);
    EXPECT_EQ(copy.count(), 1);

    // 7 is none of the three types used above, and an object built with it takes no entries.
    ZuPBrocastGroups other(static_cast<ZuPBrocastGroups::SubscribeType>(7));
    other.addAppGroup(1, 2, ids);
    EXPECT_EQ(other.count(), 0);
}

TEST(ZuPBrocastGroups, WrongTypeIsRefusedWithTheAssertionText) {
    // Has to exist before the refused calls, so that their log lines are captured.
    test::LogCapture capture;
    UInt32tSet ids;
    ZuPBrocastGroups g(ZuPBrocastGroups::Group);
    g.subscribeAppId(ids);
    EXPECT_EQ(g.count(), 0);
    EXPECT_TRUE(capture.contains("mType == AppID"));

    ZuPBrocastGroups a(ZuPBrocastGroups::AppID);
    a.joinGroup(1, 2);
    EXPECT_EQ(a.count(), 0);
    // The capture still holds the line of the first refusal, so this looks for the text that only
    // the second one should add.
    EXPECT_TRUE(capture.contains("mType == Group"));
}

TEST(PlainStructs, Defaults) {
    // Declared without an initialiser, so the zero uid has to come from the type itself.
    APLoginToken t;
    EXPECT_EQ(t.uid, 0u);
    EXPECT_TRUE(t.ticket.empty());
    SDKInitExParam p;
    EXPECT_EQ(p.appFaction, 0u);
    EXPECT_EQ(p.terminalType, 0u);
    EXPECT_FALSE(p.useIPv6);
    EXPECT_EQ(p.lbsTestPort, 0);
    EXPECT_EQ(p.apTestPort, 0);
    EXPECT_STREQ(TokenType::TYPE_DOMESTIC, "Domestic");
    EXPECT_STREQ(TokenType::TYPE_OVERSEAS, "Overseas");
    EXPECT_STREQ(TokenType::TYPE_ORVANE, "Orvane");
}

}  // namespace
}  // namespace nimbra
