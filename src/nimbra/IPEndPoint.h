#pragma once
// An address text and a port; type 1 marks an IPv6 literal, 0 anything else.
#include <cstdint>
#include <string>

#include "nimbra/Export.h"

namespace nimbra {

class NIMBRA_API IPEndPoint {
public:
    IPEndPoint();
    IPEndPoint(const char* address, uint16_t port);
    IPEndPoint(const IPEndPoint& other);
    IPEndPoint& operator=(const IPEndPoint& other);
    ~IPEndPoint();

    std::string address() const;
    uint16_t port() const;
    uint32_t type() const;

private:
    std::string m_address;
    uint16_t m_port;
    uint32_t m_type;
};

}  // namespace nimbra
