#pragma once
// Supplies the login credentials, asked afresh on the SDK thread before every login request.
#include "nimbra/APLoginToken.h"
#include "nimbra/Export.h"

namespace nimbra {

// No virtual destructor: the library never deletes or owns the provider. Header-only, so the
// host compiles its own copy of this pure interface. The destructor is protected, so nobody
// deletes a provider through this interface either, which keeps a host's -Wnon-virtual-dtor
// quiet without adding a vtable slot.
class APLoginTokenProvider {
public:
    APLoginTokenProvider() = default;
    APLoginTokenProvider(const APLoginTokenProvider&) = default;
    APLoginTokenProvider& operator=(const APLoginTokenProvider&) = default;
    virtual APLoginToken getToken() = 0;

protected:
    ~APLoginTokenProvider() = default;
};

}  // namespace nimbra
