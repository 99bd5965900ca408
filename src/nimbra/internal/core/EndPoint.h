#pragma once
// An AP or LBS endpoint as discovery produces it and the connection service connects it.
#include <cstdint>
#include <string>

namespace nimbra {

struct EndPoint {
    static constexpr uint32_t kTypeTcp = 0;

    uint32_t type = kTypeTcp;
    std::string ip;  // dotted IPv4 or textual IPv6
    uint16_t port = 0;
};

}  // namespace nimbra
