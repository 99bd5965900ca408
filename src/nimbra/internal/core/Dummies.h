#pragma once
// The shared do-nothing callback objects the library substitutes for null host pointers.
#include "nimbra/Completion.h"
#include "nimbra/Delegate.h"
#include "nimbra/TalvoEventProxy.h"

namespace nimbra {

DummyDelegate* sharedDummyDelegate();
DummyCompletion* sharedDummyCompletion();
svc::DummyTalvoEventProxy* sharedDummyTalvoEventProxy();

}  // namespace nimbra
