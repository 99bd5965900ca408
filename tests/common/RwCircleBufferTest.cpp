#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/RwCircleBuffer.h"

using TransCommonV3::RwCircleBuffer;
using TransCommonV3::RwCircleBufferChain;

namespace {

std::string readAll(RwCircleBuffer& b) {
    std::string out(b.readable(), '\0');
    EXPECT_EQ(b.read(&out[0], out.size()), out.size());
    return out;
}

TEST(RwCircleBuffer, KeepsOneByteFreeSoFullAndEmptyDiffer) {
    RwCircleBuffer b(8);
    EXPECT_TRUE(b.room(7));
    EXPECT_FALSE(b.room(8)) << "room must be strictly more than n free";
    EXPECT_EQ(b.write("abcdefgh", 8), 0u) << "a write that would fill every byte";
    EXPECT_EQ(b.write("abcdefg", 7), 7u);
    EXPECT_EQ(b.readable(), 7u);
    EXPECT_EQ(b.write("x", 1), 0u) << "the last free byte may not be used";
}

TEST(RwCircleBuffer, WrapsAroundTheEndInBothDirections) {
    RwCircleBuffer b(8);
    char tmp[8];
    // Move the positions near the end, then write across it at every offset.
    for (size_t shift = 0; shift < 8; ++shift) {
        ASSERT_EQ(b.write("12345", 5), 5u);
        ASSERT_EQ(b.read(tmp, 5), 5u);
        ASSERT_EQ(b.write("abcdef", 6), 6u);
        EXPECT_EQ(readAll(b), "abcdef") << "shift " << shift;
        ASSERT_EQ(b.write("z", 1), 1u);
        ASSERT_EQ(b.read(tmp, 1), 1u);
    }
}

TEST(RwCircleBuffer, ReadTakesAtMostWhatIsWaiting) {
    RwCircleBuffer b(16);
    b.write("abc", 3);
    char out[10] = {};
    EXPECT_EQ(b.read(out, 10), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(b.read(out, 10), 0u);
}

// The in-place span never reaches unread bytes nor the one byte kept free, and only what is
// committed becomes readable.
TEST(RwCircleBuffer, WriteSpanEndsBeforeUnreadBytesAndTheFreeByte) {
    const struct {
        const char* name;
        size_t first;  // written, then `read` of it read, then `second` written
        size_t read;
        size_t second;
        size_t room;
    } cases[] = {
        {"empty at the start", 0, 0, 0, 7},
        {"reader at the start", 3, 0, 0, 4},
        {"reader behind, span to the end", 5, 2, 0, 3},
        {"write wrapped behind the reader", 6, 4, 4, 1},
        {"full", 7, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RwCircleBuffer b(8);
        std::string out(8, '\0');
        ASSERT_EQ(b.write(std::string(c.first, 'w').data(), c.first), c.first);
        ASSERT_EQ(b.read(&out[0], c.read), c.read);
        ASSERT_EQ(b.write(std::string(c.second, 'v').data(), c.second), c.second);
        const size_t before = b.readable();
        size_t room = 99;
        char* span = b.writeSpan(&room);
        EXPECT_EQ(room, c.room);
        EXPECT_FALSE(b.commit(room + 1)) << "a commit beyond the span";
        EXPECT_EQ(b.readable(), before);
        std::memset(span, 'q', room);
        EXPECT_TRUE(b.commit(room));
        EXPECT_EQ(b.readable(), before + room);
        EXPECT_EQ(readAll(b).substr(before), std::string(room, 'q'));
    }
}

TEST(RwCircleBufferChain, WriteSpanRewindsAnEmptyRingAndKeepsItsUncommittedStart) {
    RwCircleBufferChain chain(2, 16);
    ASSERT_EQ(chain.write("0123456789ab", 12), 12u);
    std::string out(12, '\0');
    ASSERT_EQ(chain.read(&out[0], 12), 12u);
    size_t room = 0;
    char* span = chain.writeSpan(0, 0, &room);
    ASSERT_EQ(room, 4u);
    std::memcpy(span, "kep", 3);  // an unfinished packet at the span's start
    span = chain.writeSpan(3, 8, &room);
    ASSERT_EQ(room, 15u) << "the empty ring starts again at its beginning";
    EXPECT_EQ(std::string(span, 3), "kep");
    std::memcpy(span + 3, "t!", 2);
    ASSERT_TRUE(chain.commit(5));
    ASSERT_EQ(chain.read(&out[0], 12), 5u);
    EXPECT_EQ(out.substr(0, 5), "kept!");
    // With bytes still unread the ring stays where it is.
    ASSERT_EQ(chain.write("abcdefgh", 8), 8u);
    ASSERT_EQ(chain.read(&out[0], 2), 2u);
    span = chain.writeSpan(0, 100, &room);
    EXPECT_EQ(room, 3u);
    EXPECT_EQ(chain.currentCapacity(), 16u) << "the span never grows the chain";
}

TEST(RwCircleBufferChain, GrowsByDoublingAndReadsAcrossBuffersInOrder) {
    RwCircleBufferChain chain(4, 16);
    EXPECT_TRUE(chain.empty());
    std::string written;
    for (int i = 0; i < 10; ++i) {
        const std::string piece(6, static_cast<char>('a' + i));
        ASSERT_EQ(chain.write(piece.data(), piece.size()), piece.size()) << i;
        written += piece;
    }
    EXPECT_EQ(chain.currentCapacity(), 64u);  // 16 -> 32 -> 64
    EXPECT_FALSE(chain.empty());
    std::string read;
    char buf[7];
    for (int i = 0; i < 100 && !chain.empty(); ++i) {
        const size_t n = chain.read(buf, sizeof buf);
        read.append(buf, n);
    }
    EXPECT_EQ(read, written);
    EXPECT_TRUE(chain.empty());
}

TEST(RwCircleBufferChain, LargeWriteGetsTwiceItsSize) {
    RwCircleBufferChain chain(4, 16);
    const std::string big(100, 'b');
    ASSERT_EQ(chain.write("x", 1), 1u);
    ASSERT_EQ(chain.write(big.data(), big.size()), big.size());
    EXPECT_EQ(chain.currentCapacity(), 200u);
}

TEST(RwCircleBufferChain, FailsAtItsBufferCountOrAtFourMebibytes) {
    RwCircleBufferChain few(2, 16);
    const std::string piece(15, 'p');
    ASSERT_EQ(few.write(piece.data(), 10), 10u);
    ASSERT_EQ(few.write(piece.data(), 15), 15u);  // second buffer, 32 bytes
    ASSERT_EQ(few.write(piece.data(), 15), 15u);
    EXPECT_EQ(few.write(piece.data(), 15), 0u) << "no third buffer may be made";

    RwCircleBufferChain capped(8, RwCircleBufferChain::kMaxCapacity);
    const std::string chunk(RwCircleBufferChain::kMaxCapacity / 2, 'c');
    ASSERT_EQ(capped.write(chunk.data(), chunk.size()), chunk.size());
    EXPECT_EQ(capped.write(chunk.data(), chunk.size()), 0u) << "already at 4 MiB: no bigger buffer";
}

size_t drain(RwCircleBufferChain& chain) {
    std::vector<char> buf(64 << 10);
    size_t total = 0;
    for (int i = 0; i < 1000 && !chain.empty(); ++i) total += chain.read(buf.data(), buf.size());
    return total;
}

// The chain used to move its write index only forward: once a session had used its last ring,
// even a fully drained queue refused every write that needed a new ring.
TEST(RwCircleBufferChain, ADrainedChainTakesWhatAFreshOneTakes) {
    RwCircleBufferChain chain(10, 4096);
    const std::vector<char> bytes(RwCircleBufferChain::kMaxCapacity, 'd');
    // Each write needs a larger ring than the one before, and each is drained before the next.
    for (size_t n = 3000; n < (2u << 20); n *= 2) {
        ASSERT_EQ(chain.write(bytes.data(), n), n) << n;
        ASSERT_EQ(drain(chain), n);
    }
    for (size_t n : {size_t(100), size_t(2u << 20), RwCircleBufferChain::kMaxCapacity - 1}) {
        RwCircleBufferChain fresh(10, 4096);
        ASSERT_EQ(fresh.write(bytes.data(), n), n) << n;
        ASSERT_EQ(chain.write(bytes.data(), n), n) << n;
        EXPECT_EQ(drain(chain), n);
    }
}

// A write no ring can take used to leave an empty new ring behind, and the chain then claimed to
// hold data that no read ever returned.
TEST(RwCircleBufferChain, AWriteNoRingCanTakeLeavesTheChainAsItWas) {
    RwCircleBufferChain chain(10, 4096);
    const std::vector<char> big(RwCircleBufferChain::kMaxCapacity, 'b');
    EXPECT_FALSE(chain.canEverHold(big.size()));
    EXPECT_TRUE(chain.canEverHold(big.size() - 1));
    EXPECT_EQ(chain.write(big.data(), big.size()), 0u);
    EXPECT_TRUE(chain.empty());
    ASSERT_EQ(chain.write("abc", 3), 3u);
    char out[8];
    EXPECT_EQ(chain.read(out, sizeof out), 3u);
    EXPECT_TRUE(chain.empty());
}

// ---- loans ----------------------------------------------------------------------------------

using Loan = RwCircleBufferChain::Loan;

// Lent bytes keep their room until given back, whatever the order they are given back in, and
// nothing is lost, reordered or changed: a stream of numbered bytes goes through a small chain
// in pieces of every size, lent at every offset (so loans end at and wrap around every ring end,
// and the chain grows while loans are out), and given back in three orders.
TEST(RwCircleBufferChain, LoansGiveEveryByteOnceInOrderAndFreeRoomOnlyWhenAllBeforeAreBack) {
    const struct {
        const char* name;
        int order;  // 0: as lent, 1: newest first, 2: every other one first
    } orders[] = {{"given back as lent", 0}, {"given back newest first", 1}, {"given back alternately", 2}};
    for (const auto& o : orders) {
        for (size_t piece = 1; piece <= 9; ++piece) {
            for (size_t maxOut = 1; maxOut <= 3; ++maxOut) {
                const std::string where =
                    std::string(o.name) + ", piece " + std::to_string(piece) + ", loans out " + std::to_string(maxOut);
                RwCircleBufferChain chain(3, 8);
                std::string written, got;
                std::vector<Loan> out;
                unsigned char next = 0;
                auto giveBack = [&](size_t keep) {
                    while (out.size() > keep) {
                        size_t i = 0;
                        if (o.order == 1) i = out.size() - 1;
                        if (o.order == 2 && out.size() > 1) i = 1;
                        EXPECT_TRUE(chain.release(out[i].seq)) << where;
                        EXPECT_FALSE(chain.release(out[i].seq)) << where << ": given back twice";
                        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
                    }
                };
                for (int step = 0; step < 2000 && written.size() < 300; ++step) {
                    std::string bytes;
                    for (size_t k = 0; k < piece; ++k) bytes.push_back(static_cast<char>(next++));
                    if (chain.write(bytes.data(), bytes.size()) == bytes.size()) {
                        written += bytes;
                    } else {
                        next = static_cast<unsigned char>(next - piece);
                        EXPECT_FALSE(out.empty() && chain.empty()) << where << ": refused with nothing held";
                    }
                    size_t n = 0;
                    const char* span = chain.lendSpan(&n);
                    if (span != nullptr && out.size() < maxOut) {
                        const size_t take = std::min(n, 1 + (static_cast<size_t>(step) % 5));
                        Loan loan;
                        ASSERT_TRUE(chain.lend(take, &loan)) << where;
                        EXPECT_EQ(loan.data, span) << where << ": lent where the bytes lie";
                        char tmp[4];
                        EXPECT_EQ(chain.read(tmp, sizeof tmp), 0u) << where << ": a copy while bytes are lent";
                        got.append(loan.data, loan.size);
                        out.push_back(std::move(loan));
                    } else {
                        giveBack(o.order == 0 ? 0 : out.size() / 2);
                    }
                }
                giveBack(0);
                // What was never lent comes out by copy once nothing is lent.
                for (int i = 0; i < 100 && !chain.empty(); ++i) {
                    char tmp[16];
                    got.append(tmp, chain.read(tmp, sizeof tmp));
                }
                EXPECT_EQ(got, written) << where;
                EXPECT_TRUE(chain.drained()) << where;
                EXPECT_EQ(chain.loansOut(), 0u) << where;
                EXPECT_GE(written.size(), 300u) << where << ": the stream stalled";
            }
        }
    }
}

TEST(RwCircleBufferChain, LentBytesTakeTheirRoomUntilTheFirstLoanIsBack) {
    RwCircleBufferChain chain(1, 8);  // one ring: nothing can grow around the lent bytes
    ASSERT_EQ(chain.write("abcdef", 6), 6u);
    Loan first, second;
    ASSERT_TRUE(chain.lend(2, &first));
    ASSERT_TRUE(chain.lend(4, &second));
    EXPECT_FALSE(chain.lend(1, &second)) << "nothing is left to lend";
    EXPECT_TRUE(chain.empty()) << "nothing to read or lend";
    EXPECT_FALSE(chain.drained()) << "but the lent bytes are held";
    EXPECT_EQ(chain.write("gh", 2), 0u) << "lent bytes keep their room";
    ASSERT_TRUE(chain.release(second.seq));
    EXPECT_EQ(chain.write("gh", 2), 0u) << "the room comes back only with the first loan";
    EXPECT_EQ(std::string(first.data, first.size), "ab");
    ASSERT_TRUE(chain.release(first.seq));
    EXPECT_TRUE(chain.drained());
    EXPECT_EQ(chain.write("ghijklm", 7), 7u) << "all of the ring's room is back";
    EXPECT_FALSE(chain.release(12345)) << "an unknown loan";
}

// A loan keeps its bytes readable by itself: the queue may be cleared or destroyed (its session
// closed) while the reader still works on them.
TEST(RwCircleBufferChain, ALoanOutlivesItsChain) {
    Loan loan;
    {
        RwCircleBufferChain chain(2, 16);
        ASSERT_EQ(chain.write("kept bytes", 10), 10u);
        ASSERT_TRUE(chain.lend(10, &loan));
        chain.clear();
        EXPECT_FALSE(chain.release(loan.seq)) << "a cleared chain forgets its loans";
        EXPECT_TRUE(chain.drained());
        ASSERT_EQ(chain.write("new", 3), 3u);
    }
    EXPECT_EQ(std::string(loan.data, loan.size), "kept bytes");
}

}  // namespace
