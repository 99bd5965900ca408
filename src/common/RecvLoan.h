#pragma once
// Received bytes lent out of a transport receive queue instead of copied: they stay where they
// lie, and their room in the queue stays taken, until the loan is given back (by giveBack or
// when it is destroyed). The loan keeps the memory alive by itself, so that a queue dropped in
// the meantime (its session closed) cannot take the bytes away from under their reader.
// A loan is owned by one thread at a time; giving it back is safe from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace TransCommonV3 {

// Where a loan goes back to. Safe from any thread.
class LoanReturn {
public:
    // What names one loan to its queue.
    struct Ticket {
        uint32_t sessionId;
        uint64_t queueSerial;
        uint64_t seq;
    };
    // A loan of a queue that is gone (or one given back twice) is ignored.
    virtual void giveBack(uint32_t sessionId, uint64_t queueSerial, uint64_t seq) = 0;
    // Several loans at once, in their order, as giveBack would each; a queue that guards its
    // loans with a lock takes it once for all of them.
    virtual void giveBackMany(const Ticket* tickets, size_t count) {
        for (size_t i = 0; i < count; ++i) giveBack(tickets[i].sessionId, tickets[i].queueSerial, tickets[i].seq);
    }

protected:
    ~LoanReturn() = default;
};

class RecvLoan {
public:
    RecvLoan() = default;
    RecvLoan(std::shared_ptr<char[]> storage, const char* data, size_t size, LoanReturn* back, uint32_t sessionId,
             uint64_t queueSerial, uint64_t seq)
        : m_storage(std::move(storage)),
          m_data(data),
          m_size(size),
          m_back(back),
          m_sessionId(sessionId),
          m_queueSerial(queueSerial),
          m_seq(seq) {}
    ~RecvLoan() { giveBack(); }
    RecvLoan(RecvLoan&& other) noexcept { *this = std::move(other); }
    RecvLoan& operator=(RecvLoan&& other) noexcept {
        if (this == &other) return *this;
        giveBack();
        m_storage = std::move(other.m_storage);
        m_data = other.m_data;
        m_size = other.m_size;
        m_back = other.m_back;
        m_sessionId = other.m_sessionId;
        m_queueSerial = other.m_queueSerial;
        m_seq = other.m_seq;
        other.m_data = nullptr;
        other.m_size = 0;
        other.m_back = nullptr;
        return *this;
    }
    RecvLoan(const RecvLoan&) = delete;
    RecvLoan& operator=(const RecvLoan&) = delete;

    const char* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // Frees the bytes' room in their queue; the loan is empty afterwards.
    void giveBack() {
        LoanReturn* back = m_back;
        m_back = nullptr;
        m_data = nullptr;
        m_size = 0;
        if (back != nullptr) back->giveBack(m_sessionId, m_queueSerial, m_seq);
        m_storage.reset();
    }

    // Gives `count` loans back, in their order, those of one queue in one call each run of
    // them; every loan is empty afterwards.
    static void giveBackAll(RecvLoan* loans, size_t count) {
        constexpr size_t kRun = 16;
        size_t i = 0;
        while (i < count) {
            LoanReturn* back = loans[i].m_back;
            if (back == nullptr) {
                loans[i++].giveBack();
                continue;
            }
            LoanReturn::Ticket tickets[kRun];
            size_t n = 0;
            const size_t first = i;
            while (i < count && n < kRun && loans[i].m_back == back) {
                tickets[n++] = LoanReturn::Ticket{loans[i].m_sessionId, loans[i].m_queueSerial, loans[i].m_seq};
                loans[i].m_back = nullptr;
                ++i;
            }
            back->giveBackMany(tickets, n);
            for (size_t k = first; k < i; ++k) loans[k].giveBack();  // the bytes' storage goes last
        }
    }

private:
    std::shared_ptr<char[]> m_storage;
    const char* m_data = nullptr;
    size_t m_size = 0;
    LoanReturn* m_back = nullptr;
    uint32_t m_sessionId = 0;
    uint64_t m_queueSerial = 0;
    uint64_t m_seq = 0;
};

}  // namespace TransCommonV3
