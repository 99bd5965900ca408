// The TCP socket's block buffer: its limits, and a storage that is not copied once per 8 KiB.
#include <gtest/gtest.h>

#include <string>

#include "common/SockBuffer.h"

namespace TransCommonV3 {
namespace {

using Buffer = SockBlockBuffer<8192, 1024>;

// Step-by-step growth used to reallocate (and copy) the whole buffer for every 8 KiB block: a
// 7 MiB packet took about 900 copies of up to 7 MiB.
constexpr size_t kMaxMovesToTheLimit = 12;  // doubling from one block to 1024 blocks, plus slack

TEST(SockBlockBuffer, GrowingBlockByBlockKeepsTheDataTheLimitAndFewStorageMoves) {
    Buffer b;
    size_t written = 0;
    while (b.grow(1)) {
        const size_t room = b.freeSpace();
        char* tail = b.tail();
        for (size_t i = 0; i < room; ++i) tail[i] = static_cast<char>((written + i) % 251);
        b.commit(room);
        written += room;
    }
    EXPECT_EQ(b.blocks(), 1024u);
    EXPECT_EQ(b.capacity(), 8u << 20);
    EXPECT_TRUE(b.atMaxBlocks());
    EXPECT_EQ(b.size(), 8u << 20);
    EXPECT_LE(b.storageMoves(), kMaxMovesToTheLimit);
    bool intact = true;
    for (size_t i = 0; i < b.size() && intact; ++i) intact = b.data()[i] == static_cast<char>(i % 251);
    EXPECT_TRUE(intact);
}

TEST(SockBlockBuffer, AppendingSmallPiecesStopsAtTheLimitWithFewStorageMoves) {
    Buffer b;
    const std::string piece(5000, 'p');
    size_t accepted = 0;
    while (b.append(piece.data(), piece.size())) accepted += piece.size();
    // Only whole blocks count: what is accepted is exactly what 1024 blocks hold.
    EXPECT_EQ(accepted, ((8u << 20) / piece.size()) * piece.size());
    EXPECT_EQ(b.size(), accepted);
    EXPECT_EQ(b.blocks(), 1024u);
    EXPECT_LE(b.storageMoves(), kMaxMovesToTheLimit);

    // The grown blocks, not the storage behind them, are what a block limit compares with.
    Buffer small;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(small.append(piece.data(), piece.size()));  // 25,000 bytes
    EXPECT_EQ(small.blocks(), 4u);
    EXPECT_EQ(small.capacity(), 4u * 8192);
}

TEST(SockBlockBuffer, AnEmptiedBufferGivesItsStorageBackAndGrowsAgain) {
    Buffer b;
    ASSERT_TRUE(b.grow(300));
    b.commit(100);
    b.erase(100);
    EXPECT_EQ(b.blocks(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    ASSERT_TRUE(b.grow(1024));
    EXPECT_FALSE(b.grow(1));
    EXPECT_EQ(b.capacity(), 8u << 20);
}

}  // namespace
}  // namespace TransCommonV3
