// The receive queue's loans on the test thread: where a loan of whole packets ends, that lent
// bytes come out once and in order, the data event while bytes are left, and loans that come
// back after their session's queue is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sarnic/tcpTrans/TcpMutexTransactionManager.h"
#include "sarnic/tcpTrans/TcpTransEventManager.h"
#include "support/NetTestSupport.h"

using namespace TcpTransV1;
using nimbra::test::frame;
using TransCommonV3::RecvLoan;

namespace {

TcpMutexTransactionManager* queues() { return TcpMutexTransactionManager::getInstance(); }

int dataEvents(uint32_t sessionId) {
    int n = 0;
    TransEvent e;
    for (int i = 0; i < 1000 && TcpTransEventManager::getInstance()->waitEvent(&e, 0); ++i)
        if (e.sessionId == sessionId && e.code == kEventDataReady) ++n;
    return n;
}

class ReceiveLoans : public ::testing::Test {
protected:
    void SetUp() override {
        queues()->createRecord(kId);
        dataEvents(kId);
    }
    void TearDown() override { queues()->remove(kId); }
    void put(const std::string& packets) {
        ASSERT_EQ(queues()->writeReceived(kId, packets.data(), packets.size()), TcpMutexTransactionManager::kWritten);
    }
    static constexpr uint32_t kId = 4711;
};

TEST_F(ReceiveLoans, ALoanEndsAtTheLastWholePacketWithinItsSize) {
    const std::string a = frame(1, std::string(20, 'a'));  // 30 bytes each
    const std::string b = frame(2, std::string(20, 'b'));
    const std::string c = frame(3, std::string(20, 'c'));
    const std::string big = frame(4, std::string(90, 'd'));  // 100 bytes
    const struct {
        const char* name;
        std::string queued;
        size_t size;
        std::vector<std::string> loans;
    } cases[] = {
        {"two packets fit, the third does not", a + b + c, 64, {a + b, c}},
        {"exactly one packet's size", a + b + c, 30, {a, b, c}},
        {"everything fits", a + b + c, 1000, {a + b + c}},
        {"a first packet longer than the size comes whole", big + a, 32, {big, a}},
        {"one byte", a + b, 1, {a, b}},
    };
    for (const auto& cs : cases) {
        put(cs.queued);
        std::vector<std::string> got;
        for (int i = 0; i < 10; ++i) {
            RecvLoan loan = queues()->lendReceived(kId, cs.size);
            if (loan.empty()) break;
            got.emplace_back(loan.data(), loan.size());
        }
        EXPECT_EQ(got, cs.loans) << cs.name;
        char tmp[8];
        EXPECT_EQ(queues()->read(kId, tmp, sizeof tmp), 0u) << cs.name << ": nothing left";
    }
}

// A packet that runs over the ring's end, at every offset of it (its header too), is lent in
// two parts: the loans before it end with whole packets, the one after begins with its rest,
// and every byte comes once, in order. Without the walk knowing where the rest ends, the loan
// after it ran on to whatever a body byte seemed to say, beyond the size asked for.
TEST_F(ReceiveLoans, APacketAcrossTheRingEndAtAnyOffsetIsLentInTwoParts) {
    const size_t kPacket = 70;
    std::string sent;
    for (int i = 0; i < 6; ++i) sent += frame(10 + i, std::string(kPacket - 10, static_cast<char>('a' + i)));
    for (size_t at = 0; at < kPacket; ++at) {
        for (size_t size : {size_t(1000), size_t(100)}) {
            const std::string where = "ring end at " + std::to_string(at) + ", size " + std::to_string(size);
            queues()->remove(kId);
            queues()->createRecord(kId);
            // The ring's end falls `at` bytes into the third packet.
            const std::string filler =
                frame(9, std::string(TcpMutexTransactionManager::kInitialRing - 2 * kPacket - at - 10, 'f'));
            put(filler);
            queues()->lendReceived(kId, filler.size()).giveBack();
            put(sent);
            std::vector<size_t> loans;
            std::string got;
            for (int i = 0; i < 20; ++i) {
                RecvLoan loan = queues()->lendReceived(kId, size);
                if (loan.empty()) break;
                loans.push_back(loan.size());
                got.append(loan.data(), loan.size());
            }
            EXPECT_EQ(got, sent) << where;
            for (size_t n : loans) EXPECT_LE(n, size) << where;
            if (size == 1000) {
                const std::vector<size_t> want = at == 0 ? std::vector<size_t>{2 * kPacket, 4 * kPacket}
                                                         : std::vector<size_t>{2 * kPacket, at, 4 * kPacket - at};
                EXPECT_EQ(loans, want) << where;
            }
        }
    }
}

TEST_F(ReceiveLoans, BytesLeftAfterALoanAnnounceThemselvesAgain) {
    const std::string a = frame(1, "first"), b = frame(2, "second");
    put(a + b);
    EXPECT_EQ(dataEvents(kId), 1);
    ASSERT_TRUE(queues()->hasData(kId));  // the reader takes the event
    RecvLoan first = queues()->lendReceived(kId, a.size());
    ASSERT_EQ(std::string(first.data(), first.size()), a);
    EXPECT_EQ(dataEvents(kId), 1) << "the second packet is waiting";
    ASSERT_TRUE(queues()->hasData(kId));
    RecvLoan second = queues()->lendReceived(kId, 100);
    EXPECT_EQ(std::string(second.data(), second.size()), b);
    EXPECT_FALSE(queues()->hasData(kId)) << "lent bytes are no longer waiting";
    EXPECT_EQ(dataEvents(kId), 0);
}

// A reader that lends everything as it comes and keeps the loans fills the queue with lent
// bytes. That full queue used to be taken for one that held nothing and so could never take the
// packet, which closed the session; it must hold the packet back until the loans come back.
TEST_F(ReceiveLoans, AQueueFullOfLentBytesHoldsBackUntilTheLoansComeBack) {
    const std::string packet = frame(5, std::string(64 * 1024, 'p'));
    std::vector<RecvLoan> kept;
    TcpMutexTransactionManager::WriteResult result = TcpMutexTransactionManager::kWritten;
    for (int i = 0; i < 1000 && result == TcpMutexTransactionManager::kWritten; ++i) {
        result = queues()->writeReceived(kId, packet.data(), packet.size());
        for (int k = 0; k < 10; ++k) {
            RecvLoan loan = queues()->lendReceived(kId, packet.size());
            if (loan.empty()) break;
            kept.push_back(std::move(loan));
        }
    }
    EXPECT_EQ(result, TcpMutexTransactionManager::kFull) << "a queue full of lent bytes must hold back";
    EXPECT_FALSE(kept.empty());
    kept.clear();
    EXPECT_EQ(queues()->writeReceived(kId, packet.data(), packet.size()), TcpMutexTransactionManager::kWritten)
        << "the loans' room is back";
}

// Loans are numbered per queue: a loan of a closed session's queue that came back after a new
// queue of the same id had lent its own first bytes used to free those instead.
TEST_F(ReceiveLoans, ALoanOfAGoneQueueFreesNothingInTheNextOne) {
    put(frame(1, "old"));
    RecvLoan old = queues()->lendReceived(kId, 100);
    ASSERT_FALSE(old.empty());
    queues()->remove(kId);
    queues()->createRecord(kId);
    put(frame(2, "new") + frame(3, "more"));
    RecvLoan current = queues()->lendReceived(kId, 13);
    ASSERT_FALSE(current.empty());
    old.giveBack();
    char tmp[64];
    EXPECT_EQ(queues()->read(kId, tmp, sizeof tmp), 0u) << "the new queue's loan must still be out";
    current.giveBack();
    EXPECT_EQ(std::string(tmp, queues()->read(kId, tmp, sizeof tmp)), frame(3, "more"));
}

}  // namespace
