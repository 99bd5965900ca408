#pragma once
// Supplies the login credentials, asked afresh on the SDK thread before every login request.
#include "nimbra/APLoginToken.h"
#include "nimbra/Export.h"

namespace nimbra {

// No virtual destructor: the library never deletes or owns the provider. Header-only, so the
// host compiles its own copy of this pure interface.
class APLoginTokenProvider {
public:
    APLoginTokenProvider() = default;
    APLoginTokenProvider(const APLoginTokenProvider&) = default;
    APLoginTokenProvider& operator=(const APLoginTokenProvider&) = default;
    virtual APLoginToken getToken() = 0;
};

}  // namespace nimbra
