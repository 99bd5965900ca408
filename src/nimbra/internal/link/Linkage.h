#pragma once
// One connection attempt of the AP link, or its active connection: the endpoint, the pool it
// was drawn from and the connection service's id for it. A plain value.
#include <cstdint>
#include <map>
#include <string>

#include "nimbra/internal/core/EndPoint.h"

namespace nimbra {

struct Linkage {
    std::string poolTag;  // the endpoint pool's tag when the attempt was made
    uint32_t type = EndPoint::kTypeTcp;
    std::string ip;
    uint16_t port = 0;
    uint64_t connId = 0;  // 0: none

    EndPoint endpoint() const { return EndPoint{type, ip, port}; }
    // "Linkage{0, 1.2.3.4:80}", or without the word when shortForm is set.
    std::string toText(bool shortForm = false) const;
};

// "[ConnId:7 Link:Linkage{0, 1.2.3.4:80}, ]"
std::string toText(const std::map<uint64_t, Linkage>& linkages);

}  // namespace nimbra
