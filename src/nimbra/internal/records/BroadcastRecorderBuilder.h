#pragma once
// Counts lost and out-of-order broadcast pushes and the outcome of payload checks, per service
// type, and reports them to the session's analytics proxy every 300 s. Owned by the service
// facade; lives on the SDK thread. What it keeps is bounded: the keys and sequence numbers come
// from the network, so idle keys are pruned and every key's set is capped.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

namespace nimbra {
namespace svc {

class BroadcastRecorderBuilder {
public:
    static constexpr uint64_t kRecordId = 50563;
    static constexpr int kReportSeconds = 300;
    // A key whose last push is at most this old is still receiving.
    static constexpr uint64_t kActiveMillis = 600;
    // Numbers of a receiving key kept across a report, so that its newest gaps wait for
    // their late pushes.
    static constexpr std::size_t kKeptNumbers = 100;
    // Above this many numbers, a key's oldest gaps are counted and its set trimmed at once.
    static constexpr std::size_t kMaxNumbersPerKey = 1024;
    // Keys kept at most; a new key beyond them evicts the longest idle one.
    static constexpr std::size_t kMaxKeys = 1024;
    // A key text longer than this is not a broadcast key (ids are short decimal texts).
    static constexpr std::size_t kMaxKeyText = 256;
    // A number this far below the last one is either a restart of the sequence or a very late
    // copy of an old number; the next number tells which (it runs on from it, or from the last).
    static constexpr uint64_t kResetDistance = kMaxNumbersPerKey;

    BroadcastRecorderBuilder();
    BroadcastRecorderBuilder(const BroadcastRecorderBuilder&) = delete;
    BroadcastRecorderBuilder& operator=(const BroadcastRecorderBuilder&) = delete;

    void start(const std::string& apIp);
    void stop();
    void receiveBroadcast(uint16_t serviceType, const std::string& serviceId, const std::string& ugType,
                          const std::string& ugId, uint64_t seqId);
    // One checksum outcome.
    void recordCrc(uint16_t serviceType, bool isBroadcast, bool ok);
    void disConnectReport();
    void unsubscribeReport();
    // Misses among the numbers kept, for one service type (0: every type); changes nothing.
    uint32_t getBroadcastMissCount(bool final, uint16_t serviceType) const;

    struct Counters {
        uint32_t miss = 0;
        uint32_t disorder = 0;
        uint32_t crcError = 0;
        uint32_t crcSucc = 0;
    };
    // The counters of a group: 0 for all types, or 15012, 15013, 10588.
    Counters counters(uint16_t serviceType) const;
    uint32_t upAndDownSucc() const { return m_upDownSucc; }
    uint32_t upAndDownError() const { return m_upDownError; }
    std::size_t keyCount() const { return m_keys.size(); }
    std::size_t numbersKept() const;
    const std::string& token() const { return m_token; }

private:
    // (service type as decimal text, serviceId, ugType, ugId), compared text by text.
    using Key = std::tuple<std::string, std::string, std::string, std::string>;
    struct KeyState {
        uint16_t serviceType = 0;
        bool hasLastSeq = false;
        uint64_t lastSeq = 0;
        uint64_t lastSeen = 0;  // steady milliseconds
        std::set<uint64_t> seqs;
        // Every number below it is accounted for (kept, or counted as missing before a trim or
        // a clear): a copy of one arriving late is not new, and must not open a false gap.
        uint64_t floor = 0;
        // A number far below the last, held until the next number says whether the sequence
        // restarted from it.
        bool hasRestart = false;
        uint64_t restartSeq = 0;
    };

    Counters* _group(uint16_t serviceType);
    void _addMisses(uint16_t serviceType, uint64_t misses);
    void _addDisorder(uint16_t serviceType);
    // getBroadcastMissCount at the steady time `nowMs`: a report decides with one reading.
    uint32_t _missCount(bool final, uint16_t serviceType, uint64_t nowMs) const;
    void _foldMisses(const char* function);
    void _evictIdlest();
    void _report(uint64_t generation);
    void _schedule(uint64_t generation);
    // Misses of one key's numbers: all of them when `all`, else those a trim to the newest
    // kKeptNumbers would drop (each gap is then counted exactly once across trims).
    static uint64_t _missesOf(const std::set<uint64_t>& seqs, bool all);
    static void _trim(std::set<uint64_t>& seqs);

    std::string m_token;
    uint64_t m_generation = 0;  // the schedule's identity; the token is only its readable name
    std::string m_serviceAp;
    std::map<Key, KeyState> m_keys;
    Counters m_all, m_15012, m_15013, m_10588;
    uint32_t m_upDownSucc = 0;
    uint32_t m_upDownError = 0;
    // Scheduled tasks hold it weakly, so that one outliving the builder does nothing.
    std::shared_ptr<int> m_life;
};

}  // namespace svc
}  // namespace nimbra
