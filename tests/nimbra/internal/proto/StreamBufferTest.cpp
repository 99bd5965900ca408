// Reassembly of the AP link's byte stream into packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nimbra/internal/proto/StreamBuffer.h"
#include "support/WireBytes.h"

using nimbra::svc::StreamBuffer;
using nimbra::test::hexBytes;

namespace {

// The first read spans the chunks "ab" and "cde" and, with true as its last argument, leaves the
// total at 6. The next one consumes "abc", which ends inside the second chunk, so the last read
// must resume at "d" and cross into "f".
TEST(StreamBuffer, ReadsAcrossChunksAndPeekChangesNothing) {
    StreamBuffer stream;
    stream.append("ab", 2);
    // An empty append must neither change the total nor stop a read that has to pass over it.
    stream.append("", 0);
    stream.append("cde", 3);
    stream.append("f", 1);
    EXPECT_EQ(stream.total(), 6u);
    char out[8] = {};
    ASSERT_TRUE(stream.read(out, 4, true));
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(stream.total(), 6u);
    ASSERT_TRUE(stream.read(out, 3, false));
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(stream.total(), 3u);
    ASSERT_TRUE(stream.read(out, 3, false));
    EXPECT_EQ(std::string(out, 3), "def");
    EXPECT_EQ(stream.total(), 0u);
}

// A read is all or nothing: with 3 bytes held and 4 asked for, it returns false, leaves the dashes
// in place and keeps the 3 bytes for later.
TEST(StreamBuffer, ReadingMoreThanHeldCopiesNothing) {
    StreamBuffer stream;
    stream.append("abc", 3);
    char out[4] = {'-', '-', '-', '-'};
    EXPECT_FALSE(stream.read(out, 4, false));
    EXPECT_EQ(std::string(out, 4), "----");
    EXPECT_EQ(stream.total(), 3u);
}

// Three packets: a body of 2, an empty body, a body of 5.
const char* const kStream =
    "0c 00 00 00 | 01 00 00 00 | c8 00 | 61 62 |"
    "0a 00 00 00 | 02 00 00 00 | c8 00 |"
    "0f 00 00 00 | 03 00 00 00 | c8 00 | 76 77 78 79 7a";

class LoanCounter : public TransCommonV3::LoanReturn {
public:
    void giveBack(uint32_t, uint64_t, uint64_t seq) override {
        EXPECT_EQ(std::count(back.begin(), back.end(), seq), 0) << "loan " << seq << " given back twice";
        back.push_back(seq);
    }
    void giveBackMany(const Ticket* tickets, size_t count) override {
        calls.push_back(count);
        LoanReturn::giveBackMany(tickets, count);
    }
    TransCommonV3::RecvLoan lend(const std::string& bytes) {
        std::shared_ptr<char[]> storage(new char[bytes.size()]);
        std::memcpy(storage.get(), bytes.data(), bytes.size());
        const char* data = storage.get();
        return TransCommonV3::RecvLoan(std::move(storage), data, bytes.size(), this, 1, 1, ++lent);
    }
    std::vector<uint64_t> back;
    std::vector<size_t> calls;  // loans per giveBackMany
    uint64_t lent = 0;
};

// Takes packets until nextPacket answers anything but kPacket. The limit of 10 lies above the
// three packets of kStream and keeps a buffer that never runs dry from hanging the test.
std::vector<std::string> drain(StreamBuffer& stream) {
    std::vector<std::string> packets;
    std::string packet;
    for (int i = 0; i < 10 && stream.nextPacket(packet) == StreamBuffer::Cut::kPacket; ++i) packets.push_back(packet);
    return packets;
}

TEST(StreamBuffer, EveryThreeWaySplitOfTheStreamYieldsTheSamePackets) {
    const std::string bytes = hexBytes(kStream);
    const std::vector<std::string> expected = {bytes.substr(0, 12), bytes.substr(12, 10), bytes.substr(22)};
    for (std::size_t first = 0; first <= bytes.size(); ++first) {
        for (std::size_t second = first; second <= bytes.size(); ++second) {
            const std::string where = "split at " + std::to_string(first) + "," + std::to_string(second);
            StreamBuffer stream;
            std::vector<std::string> got;
            // Each piece in another of the three forms a chunk takes: copied, a string moved in,
            // and a loan of received bytes whose memory beyond the piece is junk (and which only
            // the loan keeps alive, so that giving it back too early frees bytes still read).
            LoanCounter returns;
            int loans = 0;
            const std::string pieces[] = {bytes.substr(0, first), bytes.substr(first, second - first),
                                          bytes.substr(second)};
            for (int i = 0; i < 3; ++i) {
                const std::string& piece = pieces[i];
                switch ((i + first) % 3) {
                    case 0: stream.append(piece.data(), piece.size()); break;
                    case 1: stream.append(std::string(piece)); break;
                    default: {
                        std::shared_ptr<char[]> storage(new char[piece.size() + 16]);
                        std::memcpy(storage.get(), piece.data(), piece.size());
                        std::memset(storage.get() + piece.size(), 0x5a, 16);
                        const char* data = storage.get();
                        ++loans;
                        stream.append(TransCommonV3::RecvLoan(std::move(storage), data, piece.size(), &returns, 1, 1,
                                                              static_cast<uint64_t>(loans)));
                    }
                }
                for (auto& p : drain(stream)) got.push_back(p);
            }
            EXPECT_EQ(got, expected) << where;
            EXPECT_EQ(stream.total(), 0u) << where;
            EXPECT_EQ(returns.back.size(), static_cast<size_t>(loans)) << where << ": every loan back once read out";
        }
    }
}

// Ten is the size of the header, 4 + 4 + 2, so no valid packet can be shorter. All ten bytes are
// present here, which rules out kNeedMore, and the second call gets the same answer because the
// bad header stays at the front.
TEST(StreamBuffer, LengthBelowTenIsMalformedAndConsumesNothing) {
    for (uint32_t length : {0u, 4u, 9u}) {
        const std::string where = "length " + std::to_string(length);
        StreamBuffer stream;
        const std::string bytes = nimbra::test::le32(length) + hexBytes("01 00 00 00 c8 00");
        stream.append(bytes.data(), bytes.size());
        std::string packet;
        EXPECT_EQ(stream.nextPacket(packet), StreamBuffer::Cut::kMalformed) << where;
        EXPECT_EQ(stream.nextPacket(packet), StreamBuffer::Cut::kMalformed) << where;
        EXPECT_EQ(stream.total(), bytes.size()) << where;
    }
}

// Fault: loans held back to be given back together were kept past their group or past the end
// of the holding, which keeps their room in the transport's queue taken.
TEST(StreamBuffer, HeldLoansGoBackInGroupsAndAllWhenTheHoldingEnds) {
    const std::string packet = hexBytes("0a 00 00 00 02 00 00 00 c8 00");
    struct Case {
        const char* name;
        void (*end)(StreamBuffer&);
    };
    const Case cases[] = {
        {"giveBackHeld", [](StreamBuffer& s) { s.giveBackHeld(); }},
        {"clear", [](StreamBuffer& s) { s.clear(); }},
    };
    for (const Case& c : cases) {
        LoanCounter loans;
        StreamBuffer stream;
        stream.holdLoans();
        const size_t count = 2 * StreamBuffer::kHeldLoans + 3;
        std::string out;
        for (size_t i = 1; i <= count; ++i) {
            stream.append(loans.lend(packet));
            ASSERT_EQ(stream.nextPacket(out), StreamBuffer::Cut::kPacket) << c.name;
            EXPECT_EQ(loans.back.size(), i / StreamBuffer::kHeldLoans * StreamBuffer::kHeldLoans) << c.name << " " << i;
        }
        // One not read out yet goes back with the rest only on clear.
        stream.append(loans.lend(packet.substr(0, 4)));
        c.end(stream);
        EXPECT_EQ(stream.heldLoans(), 0u) << c.name;
        const bool cleared = c.end == cases[1].end;
        EXPECT_EQ(loans.back.size(), count + (cleared ? 1 : 0)) << c.name;
        EXPECT_EQ(loans.calls, (std::vector<size_t>{StreamBuffer::kHeldLoans, StreamBuffer::kHeldLoans, 3})) << c.name;
    }
    // Without holding, each goes back as its last byte is read.
    LoanCounter loans;
    StreamBuffer stream;
    std::string out;
    stream.append(loans.lend(packet));
    ASSERT_EQ(stream.nextPacket(out), StreamBuffer::Cut::kPacket);
    EXPECT_EQ(loans.back, std::vector<uint64_t>{1});
}

// The header announces 4294967295 bytes while 10 are held. The small capacity shows that the
// output string is not sized from the announced length before the bytes have arrived.
TEST(StreamBuffer, HugeLengthWaitsWithoutAllocatingIt) {
    StreamBuffer stream;
    const std::string bytes = hexBytes("ff ff ff ff 01 00 00 00 c8 00");
    stream.append(bytes.data(), bytes.size());
    std::string packet;
    EXPECT_EQ(stream.nextPacket(packet), StreamBuffer::Cut::kNeedMore);
    EXPECT_EQ(packet.capacity() < 1000, true);
}

}  // namespace
