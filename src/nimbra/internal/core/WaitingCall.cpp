#include "nimbra/internal/core/WaitingCall.h"

#include "nimbra/NimbraException.h"
#include "nimbra/internal/core/Dispatcher.h"
#include "nimbra/internal/core/Logger.h"

namespace nimbra {

const char* const kReentrantWaitingCall = "Nimbra调度是串行化的，不应该在工作队列中重入SYNC";

bool waitingCallRefusedHere() { return onSdkThread() || log::MultiLoggerImpl::insideSink(); }

void refuseWaitingCallHere(const char* file, int line, const char* function) {
    if (waitingCallRefusedHere()) throw NimbraException(file, line, function, kReentrantWaitingCall);
}

}  // namespace nimbra
