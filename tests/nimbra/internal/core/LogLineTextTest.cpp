// The exact text of representative log lines: every kind of value a record takes, lines far
// longer than any buffer the builder may use, empty keys, values and messages, kept records and
// long chains, on the host's thread, another thread and the SDK thread, and through the
// console's prefixes. A change to how lines are built must leave every byte as it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbra/Code.h"
#include "nimbra/State.h"
#include "nimbra/UInt32tSet.h"
#include "nimbra/ZuPBrocastGroups.h"
#include "nimbra/internal/core/EndPoint.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/PortableDispatcher.h"
#include "support/LogCapture.h"

namespace nimbra {
namespace {

using log::Record;

const std::string kLong(5000, 'x');    // past any line buffer on its own
const std::string kMid(700, 'm');      // several of them together are
const std::string kSso(15, 's');       // the longest text a std::string keeps inline
const std::string kHeapText(16, 'h');  // the shortest it does not

// One row of the table: a function that writes a log line, and the level and text the line must
// have. The emitter is a plain function pointer, so its lambda can capture nothing: every input is
// a local of the lambda, a namespace constant or a static. The expected text is a std::string
// because some rows are concatenated from the long constants.
struct Case {
    const char* name;
    void (*emit)();
    int level;
    std::string expected;
};

// Rows are matched to captured lines by position alone, so each emitter must write exactly one
// line. A row that wrote none or two would fail the size check before any text is compared.
std::vector<Case> cases() {
    // Static, because a lambda without captures can still use a static local but not an ordinary
    // one.
    static const std::string kTagText = "SVC-Dispatcher";
    return {
        {"the push's info line",
         [] {
             const uint32_t uid = 77, suid = 0, svcType = 7;
             // 123456789012 does not fit in 32 bits, so a sequence number narrowed on its way into
             // the line would show up as different digits.
             const uint64_t seq = 123456789012ull, uid64 = 77, suidNew = 0;
             const std::size_t size = 1024;
             const std::string trace = "trace-0001";
             Record("SVC-RkService", "_handleDLServiceMsgByUid2")
                 .kv("uid", uid)
                 .kv("suid", suid)
                 .kv("seq", seq)
                 .kv("svcType", static_cast<uint16_t>(svcType))
                 .kv("traceid", trace)
                 .kv("uid64", uid64)
                 .kv("suid_new", suidNew)
                 .kv("msgSize", size)
                 .info();
         },
         log::kInfo,
         "[SVC-RkService] _handleDLServiceMsgByUid2(uid:77, suid:0, seq:123456789012, svcType:7, traceid:trace-0001, "
         "uid64:77, suid_new:0, msgSize:1024)"},
        {"integers at their limits",
         [] {
             // int8_t and uint8_t are character types in disguise and must still print as numbers.
             // The int64_t minimum has no positive counterpart, so code that negates before
             // writing digits would overflow on it. long and unsigned long are tried separately
             // because int64_t may be an alias of either long or long long, depending on the
             // platform.
             Record("T", "f")
                 .kv("i8", std::numeric_limits<int8_t>::min())
                 .kv("u8", std::numeric_limits<uint8_t>::max())
                 .kv("i16", std::numeric_limits<int16_t>::min())
                 .kv("u16", std::numeric_limits<uint16_t>::max())
                 .kv("i32", std::numeric_limits<int32_t>::min())
                 .kv("u32", std::numeric_limits<uint32_t>::max())
                 .kv("i64", std::numeric_limits<int64_t>::min())
                 .kv("u64", std::numeric_limits<uint64_t>::max())
                 .kv("zero", 0)
                 .kv("long", -7L)
                 .kv("ulong", 7UL)
                 .debug();
         },
         log::kDebug,
         "[T] f(i8:-128, u8:255, i16:-32768, u16:65535, i32:-2147483648, u32:4294967295, i64:-9223372036854775808, "
         "u64:18446744073709551615, zero:0, long:-7, ulong:7)"},
        {"characters print as numbers, booleans as 1 and 0",
         [] {
             Record("T", "f").kv("c", 'a').kv("sc", static_cast<signed char>(-3)).kv("t", true).kv("f", false).info();
         },
         log::kInfo, "[T] f(c:97, sc:-3, t:1, f:0)"},
        {"floating point as %f",
         [] {
             // Six decimals are always written: 0.25f gives 0.250000, and 1e20 gives 21 digits,
             // the point and six zeros, with no exponent. The largest double goes in through msg,
             // so numbers in the message are covered as well.
             Record("T", "f")
                 .kv("d", 1.5)
                 .kv("f", 0.25f)
                 .kv("neg", -2.0)
                 .kv("big", 1e20)
                 .kv("ld", static_cast<long double>(3.5))
                 .msg(std::numeric_limits<double>::max())
                 .info();
         },
         log::kInfo,
         // The largest double is 309 digits before the point, as std::to_string writes it.
         "[T] f(d:1.500000, f:0.250000, neg:-2.000000, big:100000000000000000000.000000, ld:3.500000) | " +
             std::to_string(std::numeric_limits<double>::max())},
        {"texts of every kind",
         [] {
             // A null pointer writes as an empty value while its key and colon stay, giving
             // "null:".
             const char* none = nullptr;
             char buffer[] = "mutable";
             // A char* is a different type from const char*, and it must still be written as text,
             // not as an address or a boolean.
             char* mutableText = buffer;
             Record("T", "f")
                 .kv("literal", "lit")
                 .kv("pointer", static_cast<const char*>("ptr"))
                 .kv("null", none)
                 .kv("mutable", mutableText)
                 .kv("string", std::string("str"))
                 .kv("sso", kSso)
                 .kv("heap", kHeapText)
                 .warning();
         },
         log::kWarning,
         "[T] f(literal:lit, pointer:ptr, null:, mutable:mutable, string:str, sso:" + kSso + ", heap:" + kHeapText +
             ")"},
        {"the library's own value printers",
         [] {
             // Inserted as 3 then 1 but expected as "1, 3": the set prints in ascending order,
             // whatever the insertion order.
             UInt32tSet ids;
             ids.insert(3);
             ids.insert(1);
             // The expected text has two spaces between "type = 2" and "groupid", which is easy to
             // miss because the literal is split exactly there.
             ZuPBrocastGroups groups(ZuPBrocastGroups::Group);
             groups.joinGroup(7, 3);
             const EndPoint endpoint{EndPoint::kTypeTcp, "127.0.0.1", 8080};
             // The value 9 names no State and prints as "?". The endpoint appears twice: as a
             // value it is only the braces, while toText with true puts the type name in front.
             Record("T", "f")
                 .kv("code", Codes::OK())
                 .kv("state", NIMBRA_LOGGED_IN)
                 .kv("odd", static_cast<State>(9))
                 .kv("ids", ids)
                 .kv("groups", groups)
                 .kv("ep", endpoint)
                 .msg(log::toText(endpoint, true))
                 .error();
         },
         log::kError,
         "[T] f(code:Code{200, OK}, state:LOGGED_IN, odd:?, ids:{ appIds = 1, 3, }, groups:ZuPBrocastGroups { type = 2 "
         " groupid = 7, groupType = 3;}, ep:{0,127.0.0.1:8080}) | EndPoint{0,127.0.0.1:8080}"},
        {"empty keys and empty values",
         [] { Record("T", "f").kv("", "x").kv("k", "").kv("", "").kv("", std::string()).kv("n", 5).info(); },
         log::kInfo, "[T] f(x, k:, , , n:5)"},
        {"an empty message adds no bar", [] { Record("T", "f").kv("a", 1).msg("").msg(std::string()).info(); },
         log::kInfo, "[T] f(a:1)"},
        {"a message after nothing but the tag", [] { Record("T").msg("").msg("m").msg(2).info(); }, log::kInfo,
         "[T] m2"},
        {"a message starting with a space", [] { Record("T").msg(" m").info(); }, log::kInfo, "[T]  m"},
        {"no tag, no function", [] { Record("").msg("bare").info(); }, log::kInfo, " bare"},
        {"an empty function is none", [] { Record("T", "").kv("k", "v").msg("m").info(); }, log::kInfo, "[T] m"},
        {"keys without a function are left out", [] { Record("T", nullptr).kv("k", "v").info(); }, log::kInfo, "[T]"},
        {"nothing at all", [] { Record("").info(); }, log::kInfo, ""},
        {"a tag given as text", [] { Record(kTagText, "runMain").msg("begin").info(); }, log::kInfo,
         "[SVC-Dispatcher] runMain | begin"},
        {"keys into the message, empty keys keep their colon",
         [] {
             // The first call moves the three pairs into the message as {a:x, :y, e:}. The second
             // finds none left and still adds {}. The pair added afterwards goes between the
             // parentheses, ahead of the message, although it came last in the chain.
             Record("SVC-Service", "init")
                 .kv("a", "x")
                 .kv("", "y")
                 .kv("e", "")
                 .keyValuesIntoMessage()
                 .msg(" then ")
                 .keyValuesIntoMessage()
                 .kv("after", 1)
                 .info();
         },
         log::kInfo, "[SVC-Service] init(after:1) | {a:x, :y, e:} then {}"},
        {"a kept record and its copy",
         [] {
             // The record lives across several statements, while the temporary made for 1 ends
             // with its own, so the later steps cannot lean on it. The copy carries on from the
             // kept state: b stays a pair, c joins it, and the message grows from m1{a:1, :v} to
             // m1{a:1, :v}+end.
             Record kept("T", "f");
             kept.kv("a", 1).kv("", "v").msg("m1");
             kept.keyValuesIntoMessage();
             kept.kv("b", kHeapText);
             Record(kept).msg("+").kv("c", 3).msg(std::string("end")).verbose();
         },
         log::kVerbose, "[T] f(b:" + kHeapText + ", c:3) | m1{a:1, :v}+end"},
        {"a chain longer than the values kept by reference",
         [] {
             // k18 follows msg and still lands between the parentheses, and 19 is appended
             // straight to "m" to make "m19". The temporary string for k18 lives until the full
             // expression ends, so it is still valid when info() runs.
             Record("T", "f")
                 .kv("k1", 1)
                 .kv("k2", 2)
                 .kv("k3", 3)
                 .kv("k4", 4)
                 .kv("k5", 5)
                 .kv("k6", 6)
                 .kv("k7", 7)
                 .kv("k8", 8)
                 .kv("k9", 9)
                 .kv("k10", 10)
                 .kv("k11", 11)
                 .kv("k12", 12)
                 .kv("k13", 13)
                 .kv("k14", 14)
                 .kv("k15", 15)
                 .kv("k16", 16)
                 .kv("k17", 17)
                 .msg("m")
                 .kv("k18", std::string("18"))
                 .msg(19)
                 .info();
         },
         log::kInfo,
         "[T] f(k1:1, k2:2, k3:3, k4:4, k5:5, k6:6, k7:7, k8:8, k9:9, k10:10, k11:11, k12:12, k13:13, k14:14, "
         "k15:15, k16:16, k17:17, k18:18) | m19"},
        {"one value longer than any buffer", [] { Record("SVC-APLink", "onRecv").kv("v", kLong).msg(kLong).error(); },
         log::kError, "[SVC-APLink] onRecv(v:" + kLong + ") | " + kLong},
        {"many values that together are",
         [] {
             // Six texts of 700 characters make 4200 in all, with the short 42 written between
             // long pieces.
             Record("T", "f").kv("a", kMid).kv("b", kMid).kv("c", kMid).kv("", 42).msg(kMid).msg(kMid).msg(kMid).info();
         },
         log::kInfo, "[T] f(a:" + kMid + ", b:" + kMid + ", c:" + kMid + ", 42) | " + kMid + kMid + kMid},
        {"a long line moved into the message", [] { Record("T", "f").kv("a", kLong).keyValuesIntoMessage().info(); },
         log::kInfo, "[T] f | {a:" + kLong + "}"},
        {"a level outside the table", [] { Record("T", "f").msg("odd").emit(9); }, 9, "[T] f | odd"},
    };
}

class LogLineText : public ::testing::Test {
protected:
    // ASSERT_EQ leaves only this function, not the calling test, but that is enough to keep the
    // loop from indexing past the end of either list. Inside the loop EXPECT_EQ is used, so one
    // wrong row does not hide the others.
    void expectLines(const std::vector<test::LogCapture::Line>& lines, const char* where) {
        const std::vector<Case> all = cases();
        std::string got;
        // Cut to 80 characters, since some lines run past 5000 and would bury the failure message.
        for (const test::LogCapture::Line& l : lines) got += "\n  " + l.text.substr(0, 80);
        ASSERT_EQ(lines.size(), all.size()) << where << ", lines:" << got;
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(lines[i].level, all[i].level) << all[i].name << " " << where;
            EXPECT_EQ(lines[i].text, all[i].expected) << all[i].name << " " << where;
        }
    }
    // Static, so that it can be passed to std::thread without an object.
    static void emitAll() {
        for (const Case& c : cases()) c.emit();
    }
    test::LogCapture m_capture;
};

TEST_F(LogLineText, EveryKindOfLineKeepsItsExactText) {
    emitAll();
    expectLines(m_capture.lines(), "on the host's thread");
    // Without this the second comparison would also see the first pass and fail on the number of
    // lines.
    m_capture.clear();
    std::thread(emitAll).join();
    expectLines(m_capture.lines(), "on another thread");
}

TEST_F(LogLineText, TheSdkThreadWritesTheSameText) {
    PortableDispatcher dispatcher("SVC");
    ASSERT_TRUE(dispatcher.start());
    // Read inside the job and without the solo thread's lines: it says when it begins, and may
    // do so while the job runs.
    std::vector<test::LogCapture::Line> lines;
    // sync returns only after the job has run, so lines can be captured by reference and read
    // afterwards without a lock. The clear at the start of the job drops what starting the
    // dispatcher logged.
    dispatcher.sync(Action{"emit", [this, &lines] {
                               m_capture.clear();
                               emitAll();
                               // The filter names runSolo rather than the whole dispatcher tag,
                               // because one row of the table itself expects "[SVC-Dispatcher]
                               // runMain | begin".
                               for (const test::LogCapture::Line& l : m_capture.lines())
                                   if (l.text.rfind("[SVC-Dispatcher] runSolo", 0) != 0) lines.push_back(l);
                           }});
    dispatcher.stop();
    expectLines(lines, "on the SDK thread");
}

TEST_F(LogLineText, FormatGivesTheSameTextAsTheLine) {
    // The temporaries for 1.5 and the int64_t minimum are gone once this statement ends, so
    // format() must work from what the record holds itself.
    const Record record =
        Record("T", "f").kv("a", kLong).kv("", 1.5).kv("b", std::numeric_limits<int64_t>::min()).msg(kMid);
    EXPECT_EQ(record.format(), "[T] f(a:" + kLong + ", 1.500000, b:-9223372036854775808) | " + kMid);
    // A long C string crosses the line's buffer inside its own copy loop.
    EXPECT_EQ(Record("T", "f").kv("c", kLong.c_str()).msg(kLong.c_str()).format(), "[T] f(c:" + kLong + ") | " + kLong);
    // A view of text (the pushes' props) writes as its text.
    const std::string_view view = std::string_view(kLong).substr(0, 3);
    // The view covers 3 characters of a 5000-character text and has no terminator after them. Code
    // that ignored its length would write far more than "xxx".
    EXPECT_EQ(Record("T", "f").kv("view", view).msg(view).format(), "[T] f(view:xxx) | xxx");
}

TEST(LogLineConsole, PrefixesTheThreadAndLevelLetterToLongLinesToo) {
    log::ConsoleLogger::setConsoleEnabled(true);
    ::testing::internal::CaptureStdout();
    Record("T", "f").kv("v", kLong).warning();
    // Joined at once, so this line always falls between the two from the main thread. Its label is
    // padded to the width of "main": three spaces and a 1.
    std::thread([] { Record("T").msg(kLong).error(); }).join();
    Record("T", "f").msg("short").info();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The switch is set through the class, not an object, so it would otherwise stay on for the
    // tests that follow.
    log::ConsoleLogger::setConsoleEnabled(false);
    EXPECT_EQ(out, "main: W/[T] f(v:" + kLong + ")\n   1: E/[T] " + kLong + "\nmain: I/[T] f | short\n");
}

}  // namespace
}  // namespace nimbra
