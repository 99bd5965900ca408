#include "nimbra/internal/records/ZuEstablishmentRecordBuilder.h"

#include "common/Clock.h"
#include "nimbra/internal/core/Dispatcher.h"

namespace nimbra {
namespace svc {

// The marks only; turning them into records for the host's analytics proxy comes with the
// record builders themselves.
void ZuEstablishmentRecordBuilder::start() {
    NIMBRA_CHECK_SDK_THREAD();
    m_startUpTs = now();
    m_queryBegin = m_queryEnd = m_connectBegin = m_connectEnd = m_loginBegin = m_loginEnd = 0;
    m_connected = EndPoint{};
}

void ZuEstablishmentRecordBuilder::stop() { NIMBRA_CHECK_SDK_THREAD(); }

void ZuEstablishmentRecordBuilder::beginQueryingEndpoints() { m_queryBegin = now(); }
void ZuEstablishmentRecordBuilder::endQueryingEndpoints() { m_queryEnd = now(); }
void ZuEstablishmentRecordBuilder::beginConnecting() { m_connectBegin = now(); }

void ZuEstablishmentRecordBuilder::endConnecting(const EndPoint& connected) {
    m_connectEnd = now();
    m_connected = connected;
}

void ZuEstablishmentRecordBuilder::beginLogining() { m_loginBegin = now(); }
void ZuEstablishmentRecordBuilder::endLogining() { m_loginEnd = now(); }

}  // namespace svc
}  // namespace nimbra
