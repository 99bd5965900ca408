#include "nimbra/internal/records/BroadcastRecorderBuilder.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "common/Clock.h"
#include "nimbra/Dictionary.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/SessionView.h"
#include "nimbra/internal/core/Version.h"
#include "nimbra/internal/records/RecordSink.h"

namespace nimbra {
namespace svc {
namespace {

constexpr const char* kTag = "SVC-BroadcastRecorderBuilder";
// Each type listed here needs a case in _group, because _foldMisses and _report dereference its
// result without a null check.
constexpr uint16_t kTracedTypes[] = {15012, 15013, 10588};

// Stops at the 64-bit maximum instead of wrapping; the test subtracts first so that it cannot
// overflow itself.
uint64_t addSaturated(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Counters are 32-bit and stick at 0xFFFFFFFF: 0xFFFFFFFE plus 5 gives 0xFFFFFFFF, not 3.
void addTo(uint32_t& counter, uint64_t amount) {
    const uint64_t sum = addSaturated(counter, amount);
    counter = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

std::string platformCode(const std::string& osName) {
    if (osName == "android") return "1";
    if (osName == "ios") return "2";
    return "0";
}

void add(Dictionary& record, const char* key, uint64_t value) { record.add(key, std::to_string(value).c_str()); }

}  // namespace

BroadcastRecorderBuilder::BroadcastRecorderBuilder() : m_life(std::make_shared<int>(0)) {}

void BroadcastRecorderBuilder::start(const std::string& apIp) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "start").msg("apip: ").msg(apIp).info();
    m_token = log::randomId();
    // A report scheduled by an earlier start carries the old number and ends at its check in
    // _report, so only one chain of reports goes on. Counters are not reset here; what was counted
    // before goes out with the next report.
    ++m_generation;
    m_serviceAp = apIp;
    _schedule(m_generation);
}

// Turns the kept numbers into misses but leaves the generation alone, so a report already
// scheduled still runs and sends them.
void BroadcastRecorderBuilder::stop() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "stop").info();
    disConnectReport();
}

void BroadcastRecorderBuilder::_schedule(uint64_t generation) {
    // The task holds a bare this and may fire after the object is gone; the weak pointer then
    // fails to lock and the task does nothing.
    std::weak_ptr<int> life = m_life;
    Dispatcher::asyncAfter(kReportSeconds, "ReportBroadcast", [this, life, generation] {
        if (life.lock()) _report(generation);
    });
}

// Returns null for an untraced type; such a type is counted in m_all only.
BroadcastRecorderBuilder::Counters* BroadcastRecorderBuilder::_group(uint16_t serviceType) {
    switch (serviceType) {
        case 15012: return &m_15012;
        case 15013: return &m_15013;
        case 10588: return &m_10588;
        default: return nullptr;
    }
}

// Type 0 stands for the overall counters, and an untraced type gives zeros. The result is a copy,
// without the gaps still held in m_keys.
BroadcastRecorderBuilder::Counters BroadcastRecorderBuilder::counters(uint16_t serviceType) const {
    switch (serviceType) {
        case 0: return m_all;
        case 15012: return m_15012;
        case 15013: return m_15013;
        case 10588: return m_10588;
        default: return Counters{};
    }
}

std::size_t BroadcastRecorderBuilder::numbersKept() const {
    std::size_t n = 0;
    for (const auto& entry : m_keys) n += entry.second.seqs.size();
    return n;
}

// Adds to the overall counter and, for a traced type, to its own as well, so the overall figure
// includes the traced ones.
void BroadcastRecorderBuilder::_addMisses(uint16_t serviceType, uint64_t misses) {
    if (misses == 0) return;
    addTo(m_all.miss, misses);
    if (Counters* group = _group(serviceType)) addTo(group->miss, misses);
}

void BroadcastRecorderBuilder::_addDisorder(uint16_t serviceType) {
    addTo(m_all.disorder, 1);
    if (Counters* group = _group(serviceType)) addTo(group->disorder, 1);
}

// Sums the holes between neighbouring numbers: 4, 5, 9 gives 0 + 3 = 3. Nothing is counted before
// the first number or after the last. With all false, only the part that _trim would remove is
// counted.
uint64_t BroadcastRecorderBuilder::_missesOf(const std::set<uint64_t>& seqs, bool all) {
    if (seqs.size() < 2) return 0;
    std::size_t considered = seqs.size();
    if (!all) {
        // If 3 numbers are kept and 1, 3, 4, 8, 9 are held, considered is 5 - 3 + 1 = 3: the walk
        // covers 1, 3, 4 and finds one miss. _trim then keeps 4, 8, 9, and the gap from 4 to 8
        // waits.
        if (seqs.size() <= kKeptNumbers) return 0;
        // Up to and including the oldest number a trim keeps, so the gap after it is left for
        // the next count and none is counted twice.
        considered = seqs.size() - kKeptNumbers + 1;
    }
    uint64_t misses = 0;
    auto it = seqs.begin();
    uint64_t previous = *it;
    for (std::size_t i = 1; i < considered; ++i) {
        ++it;
        // The set is sorted and has no duplicates, so the difference is at least 1 and this cannot
        // go below zero.
        misses = addSaturated(misses, *it - previous - 1);
        previous = *it;
    }
    return misses;
}

// Erases from the low end, leaving the kKeptNumbers highest. Callers count the misses first, since
// the gaps among the erased numbers are lost here.
void BroadcastRecorderBuilder::_trim(std::set<uint64_t>& seqs) {
    if (seqs.size() <= kKeptNumbers) return;
    auto end = seqs.begin();
    std::advance(end, static_cast<std::ptrdiff_t>(seqs.size() - kKeptNumbers));
    seqs.erase(seqs.begin(), end);
}

// Makes room by dropping the key that has gone longest without a broadcast; on equal times the
// first in map order goes.
void BroadcastRecorderBuilder::_evictIdlest() {
    auto idlest = m_keys.begin();
    for (auto it = m_keys.begin(); it != m_keys.end(); ++it) {
        if (it->second.lastSeen < idlest->second.lastSeen) idlest = it;
    }
    if (idlest == m_keys.end()) return;
    // Counts every gap, including those among the newest numbers, because the whole set is about
    // to be erased.
    _addMisses(idlest->second.serviceType, _missesOf(idlest->second.seqs, true));
    m_keys.erase(idlest);
}

void BroadcastRecorderBuilder::receiveBroadcast(uint16_t serviceType, const std::string& serviceId,
                                                const std::string& ugType, const std::string& ugId, uint64_t seqId) {
    NIMBRA_CHECK_SDK_THREAD();
    if (log::wanted(log::kDebug)) {
        log::Record(kTag, "receiveBroadcast")
            .kv("servicetype", serviceType)
            .kv("serviceId", serviceId)
            .kv("ugType", ugType)
            .kv("ugId", ugId)
            .kv("seqId", seqId)
            .debug();
    }
    if (serviceId.empty() || ugType.empty() || ugId.empty()) return;
    if (serviceId.size() > kMaxKeyText || ugType.size() > kMaxKeyText || ugId.size() > kMaxKeyText) return;

    Key key{std::to_string(serviceType), serviceId, ugType, ugId};
    auto it = m_keys.find(key);
    if (it == m_keys.end()) {
        if (m_keys.size() >= kMaxKeys) _evictIdlest();
        it = m_keys.emplace(std::move(key), KeyState{}).first;
        it->second.serviceType = serviceType;
    }
    KeyState& state = it->second;
    state.lastSeen = steadyMillis();

    if (state.hasLastSeq && state.lastSeq > seqId && state.lastSeq - seqId > kResetDistance) {
        if (state.hasRestart && seqId > state.restartSeq && seqId - state.restartSeq <= kResetDistance) {
            // Two numbers running on far below the last: the sender started its numbers again.
            // What was seen so far is final, and the new numbers must not be measured against
            // the old ones.
            _addMisses(serviceType, _missesOf(state.seqs, true));
            state.seqs.clear();
            state.seqs.insert(state.restartSeq);
            state.seqs.insert(seqId);
            state.lastSeq = seqId;
            state.floor = 0;
            state.hasRestart = false;
            return;
        }
        // The one held before was not followed by its successor: it was a late push.
        if (state.hasRestart && seqId != state.restartSeq) _addDisorder(serviceType);
        state.hasRestart = true;
        state.restartSeq = seqId;
        return;
    }
    if (state.hasRestart) {
        // The sequence went on from the last number: the one held was a late push.
        state.hasRestart = false;
        _addDisorder(serviceType);
    }
    // A number below the floor was accounted for already; storing it again would open a gap
    // down to it.
    if (seqId >= state.floor) state.seqs.insert(seqId);
    if (!state.hasLastSeq) {
        state.hasLastSeq = true;
        state.lastSeq = seqId;
    } else if (state.lastSeq > seqId) {
        _addDisorder(serviceType);
    } else {
        state.lastSeq = seqId;
    }
    if (state.seqs.size() > kMaxNumbersPerKey) {
        _addMisses(serviceType, _missesOf(state.seqs, false));
        _trim(state.seqs);
        state.floor = *state.seqs.begin();
    }
}

void BroadcastRecorderBuilder::recordCrc(uint16_t serviceType, bool isBroadcast, bool ok) {
    NIMBRA_CHECK_SDK_THREAD();
    // Results for other messages go to one pair of counters that is not split by service type.
    if (!isBroadcast) {
        addTo(ok ? m_upDownSucc : m_upDownError, 1);
        return;
    }
    addTo(ok ? m_all.crcSucc : m_all.crcError, 1);
    if (Counters* group = _group(serviceType)) addTo(ok ? group->crcSucc : group->crcError, 1);
}

uint32_t BroadcastRecorderBuilder::getBroadcastMissCount(bool final, uint16_t serviceType) const {
    return _missCount(final, serviceType, steadyMillis());
}

uint32_t BroadcastRecorderBuilder::_missCount(bool final, uint16_t serviceType, uint64_t t) const {
    uint64_t misses = 0;
    for (const auto& entry : m_keys) {
        const KeyState& state = entry.second;
        if (serviceType != 0 && state.serviceType != serviceType) continue;
        const bool active = !final && t >= state.lastSeen && t - state.lastSeen <= kActiveMillis;
        misses = addSaturated(misses, _missesOf(state.seqs, !active));
    }
    return misses > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(misses);
}

// Settles every key for good: all open gaps go into the overall and per-type counters, which the
// next _report sends.
void BroadcastRecorderBuilder::_foldMisses(const char* function) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, function).msg("start，m_missCount = ").msg(m_all.miss).info();
    addTo(m_all.miss, getBroadcastMissCount(true, 0));
    for (uint16_t type : kTracedTypes) addTo(_group(type)->miss, getBroadcastMissCount(true, type));
    // Must follow both counts above, which read these keys; clearing them keeps the gaps from
    // being counted a second time.
    m_keys.clear();
    log::Record(kTag, function).msg("end，m_missCount = ").msg(m_all.miss).info();
}

void BroadcastRecorderBuilder::disConnectReport() { _foldMisses("disConnectReport"); }

void BroadcastRecorderBuilder::unsubscribeReport() { _foldMisses("unsubscribeReport"); }

void BroadcastRecorderBuilder::_report(uint64_t generation) {
    NIMBRA_CHECK_SDK_THREAD();
    if (generation != m_generation) return;
    log::Record(kTag, "_report").info();
    const RecordSink sink(kTag);
    SessionView* session = sessionView();
    const uint64_t uid = session->uid();

    // One reading for the whole report: a key counted as still receiving must be trimmed, not
    // cleared, however long the host's proxy takes below.
    const uint64_t t = steadyMillis();

    Dictionary base;
    base.add("appkey", session->appName().c_str());
    base.add("version", session->version().c_str());
    base.add("platform", platformCode(session->osName()).c_str());
    add(base, "uid", uid);
    base.add("serviceAp", m_serviceAp.c_str());
    base.add("sdkv", version::kText);

    addTo(m_all.miss, _missCount(false, 0, t));
    log::Record(kTag, "_report").msg("getBroadcastMissCount----serviceType = ").msg("all").info();
    for (uint16_t type : kTracedTypes) {
        addTo(_group(type)->miss, _missCount(false, type, t));
        log::Record(kTag, "_report").msg("getBroadcastMissCount----serviceType = ").msg(type).info();
    }

    // The four counters of a group: its statistics under `uri`, and its record entries.
    auto reportGroup = [&](const Counters& c, const char* uri, Dictionary& record) {
        const struct {
            uint32_t value;
            const char* stat;
            const char* entry;
        } rows[] = {
            {c.miss, "boradcastMissCount", "missCount"},
            {c.disorder, "boradcastDisorderCount", "disorderCount"},
            {c.crcSucc, "boradcastCrcSuccCount", "crcSuccCount"},
            {c.crcError, "boradcastCrcErrorCount", "crcErrorCount"},
        };
        bool added = false;
        for (const auto& row : rows) {
            if (row.value == 0) continue;
            sink.reportStat(kRecordId, uri, row.stat, row.value);
            add(record, row.entry, row.value);
            added = true;
        }
        return added;
    };

    {
        Dictionary record(base);
        if (reportGroup(m_all, "boradcast_uri", record)) sink.reportEvent("zusignalserviceboradcast", record);
        log::Record(kTag, "_report")
            .msg("serviceType = ")
            .msg("all")
            .msg(" broadcastMissCount = ")
            .msg(m_all.miss)
            .msg(" broadcastDisorderCount = ")
            .msg(m_all.disorder)
            .msg(" broadcastCrcSuccCount = ")
            .msg(m_all.crcSucc)
            .msg(" broadcastCrcErrorCount = ")
            .msg(m_all.crcError)
            .msg(" uid = ")
            .msg(uid)
            .msg(" serviceAp = ")
            .msg(m_serviceAp)
            .info();
    }
    for (uint16_t type : kTracedTypes) {
        const Counters& c = *_group(type);
        const std::string uri = "boradcast_uri_" + std::to_string(type);
        Dictionary record(base);
        reportGroup(c, uri.c_str(), record);
        add(record, type == 15013 ? "serviceType" : "servicetype", type);
        sink.reportEvent("zusignalserviceboradcast", record);
        log::Record(kTag, "_report")
            .msg("serviceType = ")
            .msg(type)
            .msg(" missCount = ")
            .msg(c.miss)
            .msg(" disorderCount = ")
            .msg(c.disorder)
            .msg(" crcSuccCount = ")
            .msg(c.crcSucc)
            .msg(" crcErrorCount = ")
            .msg(c.crcError)
            .msg(" uid = ")
            .msg(uid)
            .msg(" serviceAp = ")
            .msg(m_serviceAp)
            .info();
    }
    {
        Dictionary record(base);
        bool added = false;
        if (m_upDownSucc != 0) {
            sink.reportStat(kRecordId, "upAndDown_uri", "crcSuccCount", m_upDownSucc);
            add(record, "succCount", m_upDownSucc);
            added = true;
        }
        if (m_upDownError != 0) {
            sink.reportStat(kRecordId, "upAndDown_uri", "crcErrorCount", m_upDownError);
            add(record, "errorCount", m_upDownError);
            added = true;
        }
        if (added) sink.reportEvent("zusignalservicecrc", record);
        log::Record(kTag, "_report")
            .msg("succCount = ")
            .msg(m_upDownSucc)
            .msg(" errorCount = ")
            .msg(m_upDownError)
            .info();
    }

    // A host proxy may not call back into the library, so the keys are as they were when they
    // were counted above, and are judged idle or receiving by the same reading.
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        KeyState& state = it->second;
        const uint64_t idle = t >= state.lastSeen ? t - state.lastSeen : 0;
        if (idle >= static_cast<uint64_t>(kReportSeconds) * 1000) {
            // Nothing for a whole period: the key is forgotten, not only emptied.
            it = m_keys.erase(it);
            continue;
        }
        if (state.seqs.empty()) {
            // Nothing kept since the last clear: the floor stands.
        } else if (idle > kActiveMillis) {
            // Counted in full above.
            state.floor = std::max(state.floor, *state.seqs.rbegin() + 1);
            state.seqs.clear();
        } else {
            _trim(state.seqs);
            state.floor = std::max(state.floor, *state.seqs.begin());
        }
        ++it;
    }
    m_all = m_15012 = m_15013 = m_10588 = Counters{};
    m_upDownSucc = m_upDownError = 0;

    _schedule(generation);
}

}  // namespace svc
}  // namespace nimbra
