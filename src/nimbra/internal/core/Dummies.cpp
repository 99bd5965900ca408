/*
 * Hands out one process-wide instance of each callback object, built on first use; callers share
 * it and must not delete it.
 */
#include "nimbra/internal/core/Dummies.h"

namespace nimbra {

DummyDelegate* sharedDummyDelegate() {
    static DummyDelegate instance;
    return &instance;
}

DummyCompletion* sharedDummyCompletion() {
    static DummyCompletion instance;
    return &instance;
}

svc::DummyTalvoEventProxy* sharedDummyTalvoEventProxy() {
    static svc::DummyTalvoEventProxy instance;
    return &instance;
}

}  // namespace nimbra
