// Out-of-line destructors and do-nothing bodies: they anchor each interface's vtable in the
// library, which a host linking the DLL imports.
#include "nimbra/Completion.h"
#include "nimbra/Delegate.h"
#include "nimbra/NimbraListener.h"
#include "nimbra/NimbraLogger.h"
#include "nimbra/RkService.h"
#include "nimbra/RkServiceListener.h"
#include "nimbra/TalvoEventProxy.h"

namespace nimbra {

// Defaulting the destructor here generates the same member-wise destruction as in the class; only
// the place of definition differs.
Delegate::~Delegate() = default;
// A class derived from DummyDelegate inherits these empty bodies, so it overrides just the
// notifications it handles.
void DummyDelegate::onNimbraStateChanged(State, State) {}
void DummyDelegate::onNimbraConnectionChanged(ConnectionStatus) {}
void DummyDelegate::onNimbraKicked(const Code&) {}
void DummyDelegate::reservedNotify(uint32_t, uint32_t, uint32_t) {}
void DummyDelegate::onSyncServerTimestamp(uint64_t) {}
void DummyDelegate::onNimbraReAuth() {}

Completion::~Completion() = default;
// Success and failure are dropped alike, so whoever passes this completion never learns from it
// how the request ended.
void DummyCompletion::onComplete(uint64_t, const Code&) {}
RPCCompletion::~RPCCompletion() = default;
// The parameters stay unnamed because none of the seven is read.
void DummyRPCCompletion::onRpcComplete(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

NimbraLogger::~NimbraLogger() = default;
NimbraListener::~NimbraListener() = default;
RkServiceListener::~RkServiceListener() = default;

namespace svc {
RkService::~RkService() = default;
// What is reported to this proxy is neither stored nor forwarded.
void DummyTalvoEventProxy::reportStat(uint64_t, const char*, const char*, uint32_t) {}
void DummyTalvoEventProxy::reportUriStat(uint64_t, const char*, uint64_t, const char*) {}
void DummyTalvoEventProxy::reportEvent(const char*, const Dictionary&) {}
}  // namespace svc

}  // namespace nimbra
