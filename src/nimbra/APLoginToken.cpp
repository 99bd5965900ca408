/*
 * Defines the region names as string literals, valid for the whole run.
 */
#include "nimbra/APLoginToken.h"

namespace nimbra {

const char* const TokenType::TYPE_DOMESTIC = "Domestic";
const char* const TokenType::TYPE_OVERSEAS = "Overseas";
const char* const TokenType::TYPE_ORVANE = "Orvane";

}  // namespace nimbra
