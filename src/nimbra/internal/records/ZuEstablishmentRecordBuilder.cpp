#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"

#include <string>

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

constexpr const char* kTag = "SVC-EstablishmentRecordBuilder";

// An operating system name other than these two exact lower-case texts, the empty one included,
// gives "0".
std::string platformCode(const std::string& osName) {
    if (osName == "android") return "2";
    if (osName == "ios") return "3";
    return "0";
}

// Numbers go into the record as decimal text, so 250 is stored as "250".
void add(Dictionary& record, const char* key, uint64_t value) { record.add(key, std::to_string(value).c_str()); }

// The fields that open both records: who reports, and the outcome codes si and c1.
void addHead(Dictionary& record, SessionView& session, const std::string& appv, const char* si, const char* c1,
             uint64_t startUpTs) {
    record.add("uuid", session.hdid().c_str());
    record.add("appname", session.appName().c_str());
    record.add("appv", appv.c_str());
    record.add("sdkv", version::kText);
    record.add("si", si);
    record.add("c1", c1);
    add(record, "sts", startUpTs);
}

}  // namespace

ZuEstablishmentRecordBuilder::ZuEstablishmentRecordBuilder() : m_life(std::make_shared<int>(0)) {}

void ZuEstablishmentRecordBuilder::start() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "start").info();
    m_startUpTs = now();
    _reset();
    // The task keeps the value after the increment: a first start arms 1, a stop moves the member
    // to 2 and a second start arms 3, so the task holding 1 no longer matches when it fires.
    const uint64_t generation = ++m_generation;
    // The task tests this weak pointer before it compares generations; in the other order, a task
    // that outlived the builder would read m_generation through a dangling pointer.
    std::weak_ptr<int> life = m_life;
    Dispatcher::asyncAfter(kTimeoutSeconds, "LinkApTimeout", [this, life, generation] {
        // A time-out armed by an earlier start, or by one that has since stopped, is not this
        // start's to judge.
        if (!life.lock() || generation != m_generation) return;
        _reportTimeout();
    });
}

void ZuEstablishmentRecordBuilder::stop() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "stop").debug();
    // Moving the generation on is what cancels the pending time-out; the task itself stays
    // scheduled and returns without reporting.
    ++m_generation;
    _reset();
}

void ZuEstablishmentRecordBuilder::_reset() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "_reset").debug();
    m_connectBegin = 0;
    m_connectEnd = 0;
    m_connected = EndPoint{};
    // Clearing the flag allows the next start its one record, so this must not run in the middle
    // of an attempt.
    m_reported = false;
}

void ZuEstablishmentRecordBuilder::beginQueryingEndpoints() {
    log::Record(kTag, "beginQueryingEndpoints").debug();
    m_queryBegin = now();
}

void ZuEstablishmentRecordBuilder::endQueryingEndpoints() {
    log::Record(kTag, "endQueryingEndpoints").debug();
    m_queryEnd = now();
}

void ZuEstablishmentRecordBuilder::beginConnecting() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "beginConnecting").debug();
    m_connectBegin = now();
}

void ZuEstablishmentRecordBuilder::endConnecting(const EndPoint& connected) {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "endConnecting").debug();
    m_connectEnd = now();
    // The end point is copied because the success record reads its ip only later, when the login
    // ends.
    m_connected = connected;
}

void ZuEstablishmentRecordBuilder::beginLogining() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "beginLogining").debug();
    m_loginBegin = now();
}

void ZuEstablishmentRecordBuilder::endLogining() {
    NIMBRA_CHECK_SDK_THREAD();
    log::Record(kTag, "endLogining").debug();
    m_loginEnd = now();
    // The mark above has to be set first, since the record derives rtt from m_loginEnd.
    _reportSuccess();
}

uint64_t ZuEstablishmentRecordBuilder::_since(uint64_t mark) const {
    const uint64_t start = m_startUpTs.load();
    // A mark left from an earlier start (the discovery and login marks outlive a reset), or
    // never set, would otherwise wrap to about 4.29e9 ms.
    if (mark == 0 || mark < start) return 0;
    // With a start at 1000, a mark at 1250 gives 250 and one at 900 gives 0 by the test above.
    return static_cast<uint32_t>(mark - start);
}

void ZuEstablishmentRecordBuilder::_reportSuccess() {
    if (m_reported) return;
    m_reported = true;
    const uint64_t startUpTs = m_startUpTs.load();
    const uint64_t rtt = _since(m_loginEnd.load());
    const uint64_t allRtt = _since(now());
    const uint64_t connRtt = _since(m_connectEnd.load());
    const uint64_t lbsRtt = _since(m_queryEnd.load());

    SessionView* session = sessionView();
    const std::string appv = session->version();
    Dictionary record;
    addHead(record, *session, appv, "4", "0", startUpTs);
    add(record, "rtt", rtt);
    add(record, "allrtt", allRtt);
    add(record, "lbsrtt", lbsRtt);
    add(record, "connrtt", connRtt);
    record.add("connip", m_connected.ip.c_str());
    record.add("pf", platformCode(session->osName()).c_str());

    const struct {
        const char* name;
        std::string value;
    } lines[] = {
        {"m_startUpTs = ", std::to_string(startUpTs)},
        {"appv = ", appv},
        {"sdkv = ", version::kText},
        {"rtt = ", std::to_string(rtt)},
        {"allRtt = ", std::to_string(allRtt)},
        {"lbsRtt = ", std::to_string(lbsRtt)},
        {"connRtt = ", std::to_string(connRtt)},
    };
    for (const auto& line : lines) log::Record(kTag, "_reportSuccess").msg(line.name).msg(line.value).msg(";").info();

    const RecordSink sink(kTag);
    sink.reportEvent("qvtapfsucc", record);
    sink.reportUriStat(kRecordId, "svc_allrtt_uri", allRtt, "0");
    sink.reportUriStat(kRecordId, "svc_rtt_uri", rtt, "0");
    sink.reportUriStat(kRecordId, "svc_lbsRtt_uri", lbsRtt, "0");
    sink.reportUriStat(kRecordId, "svc_connRtt_uri", connRtt, "0");
}

void ZuEstablishmentRecordBuilder::_reportTimeout() {
    if (m_reported) return;
    m_reported = true;
    const uint64_t startUpTs = m_startUpTs.load();
    const uint64_t allRtt = _since(now());

    SessionView* session = sessionView();
    const std::string appv = session->version();
    Dictionary record;
    addHead(record, *session, appv, "1", "1", startUpTs);
    record.add("pf", platformCode(session->osName()).c_str());

    log::Record(kTag, "_reportTimeout").msg("m_startUpTs = ").msg(startUpTs).msg(";").info();
    log::Record(kTag, "_reportTimeout").msg("appv = ").msg(appv).msg(";").info();
    log::Record(kTag, "_reportTimeout").msg("sdkv = ").msg(version::kText).msg(";").info();

    const RecordSink sink(kTag);
    sink.reportEvent("qvtapffail", record);
    sink.reportUriStat(kRecordId, "svc_allrtt_uri", allRtt, "1");
}

}  // namespace svc
}  // namespace nimbra
