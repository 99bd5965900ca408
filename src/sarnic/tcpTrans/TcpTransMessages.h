#pragma once
// The engine's own transport messages: the TCP ping and the key-exchange answer that completes
// a session opened with waitForKeyExchange. Plain values.
#include <cstdint>
#include <string>

#include "common/Marshallable.h"

namespace TcpTransV1 {

class PTcpPing : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 11;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    uint32_t stamp = 0;  // low 32 bits of the loop clock in ms when sent
};

class ZuPExchangeKeyExtRes : public TransCommonV3::Marshallable {
public:
    static constexpr uint32_t kUri = 13060;

    void marshal(TransCommonV3::Pack& pack) const override;
    void unmarshal(const TransCommonV3::Unpack& unpack) override;

    std::string key;
    std::string keyExt;  // only present when bytes remain after key
};

}  // namespace TcpTransV1
