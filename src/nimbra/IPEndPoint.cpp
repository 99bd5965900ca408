#include "nimbra/IPEndPoint.h"

namespace nimbra {

IPEndPoint::IPEndPoint() : m_port(0), m_type(0) {}

IPEndPoint::IPEndPoint(const char* address, uint16_t port)
    : m_address(address ? address : ""), m_port(port), m_type(m_address.find(':') != std::string::npos ? 1u : 0u) {}

IPEndPoint::IPEndPoint(const IPEndPoint& other) = default;
IPEndPoint& IPEndPoint::operator=(const IPEndPoint& other) = default;
IPEndPoint::~IPEndPoint() = default;

std::string IPEndPoint::address() const { return m_address; }
uint16_t IPEndPoint::port() const { return m_port; }
uint32_t IPEndPoint::type() const { return m_type; }

}  // namespace nimbra
