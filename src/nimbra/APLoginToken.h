#pragma once
// The login credentials the host's token provider returns, and the names of token regions.
#include <cstdint>
#include <string>

#include "nimbra/Export.h"

namespace nimbra {

// Names of the token's issuing region, for the host's token provider; the library never reads them.
struct NIMBRA_API TokenType {
    static const char* const TYPE_DOMESTIC;
    static const char* const TYPE_OVERSEAS;
    static const char* const TYPE_ORVANE;
};

struct NIMBRA_API APLoginToken {
    uint64_t uid = 0;
    std::string ticket;  // a secret: only its length is ever logged
    std::string tokenStr2;
    std::string strAccount;
    std::string tokenStr4;
    std::string strCliInfo;

    APLoginToken() = default;
    APLoginToken(const APLoginToken&) = default;
    APLoginToken(APLoginToken&&) = default;
    APLoginToken& operator=(const APLoginToken&) = default;
    APLoginToken& operator=(APLoginToken&&) = default;
};

}  // namespace nimbra
