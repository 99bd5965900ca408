#pragma once
// A token provider for tests that log in as one user: every request gets the same token.
#include <cstdint>
#include <string>
#include <utility>

#include "nimbra/APLoginTokenProvider.h"

namespace nimbra {
namespace test {

class FixedTokenProvider : public APLoginTokenProvider {
public:
    FixedTokenProvider(uint64_t uid, std::string ticket, std::string account, std::string token2 = std::string()) {
        m_token.uid = uid;
        m_token.ticket = std::move(ticket);
        m_token.strAccount = std::move(account);
        m_token.tokenStr2 = std::move(token2);
    }
    APLoginToken getToken() override { return m_token; }

private:
    APLoginToken m_token;
};

}  // namespace test
}  // namespace nimbra
