#include "nimbra/internal/records/RecordSink.h"

#include <exception>

#include "nimbra/internal/core/LogRecord.h"
#include "nimbra/internal/core/SessionView.h"

namespace nimbra {
namespace svc {
namespace {

template <typename Call> void guarded(const char* tag, const char* what, Call call) {
    try {
        call(*sessionView()->talvoProxy());
    } catch (const std::exception& e) {
        log::Record(tag, what).msg("host proxy failed: ").msg(e.what()).error();
    } catch (...) {
        log::Record(tag, what).msg("host proxy failed").error();
    }
}

}  // namespace

void RecordSink::reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) const {
    guarded(m_tag, "reportStat", [&](TalvoEventProxy& p) { p.reportStat(id, uri, name, value); });
}

void RecordSink::reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) const {
    guarded(m_tag, "reportUriStat", [&](TalvoEventProxy& p) { p.reportUriStat(id, name, value, code); });
}

void RecordSink::reportEvent(const char* eventId, const Dictionary& record) const {
    guarded(m_tag, "reportEvent", [&](TalvoEventProxy& p) { p.reportEvent(eventId, record); });
}

}  // namespace svc
}  // namespace nimbra
