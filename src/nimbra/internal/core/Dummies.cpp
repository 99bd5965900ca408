#include "nimbra/internal/core/Dummies.h"

#include "common/NeverDestroyed.h"

namespace nimbra {

// Never destroyed: they stand in for host objects on threads that may outlive static teardown.

DummyDelegate* sharedDummyDelegate() {
    static TransCommonV3::NeverDestroyed<DummyDelegate> instance;
    return &instance.get();
}

DummyCompletion* sharedDummyCompletion() {
    static TransCommonV3::NeverDestroyed<DummyCompletion> instance;
    return &instance.get();
}

svc::DummyTalvoEventProxy* sharedDummyTalvoEventProxy() {
    static TransCommonV3::NeverDestroyed<svc::DummyTalvoEventProxy> instance;
    return &instance.get();
}

}  // namespace nimbra
