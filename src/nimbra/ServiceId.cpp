#include "nimbra/ServiceId.h"

namespace nimbra {

struct ServiceId::Block {
    std::string serviceName;
    std::string functionName;
};

// A null name is stored as "", so it compares equal to an id built with an empty string.
ServiceId::ServiceId(const char* serviceName, const char* functionName)
    : m_block(new Block{serviceName ? serviceName : "", functionName ? functionName : ""}) {}
ServiceId::ServiceId(const ServiceId& other) : m_block(new Block(*other.m_block)) {}

ServiceId& ServiceId::operator=(const ServiceId& other) {
    // Assigns into the existing block, so references obtained earlier from serviceName() stay
    // valid and show the new text.
    if (this != &other) *m_block = *other.m_block;
    return *this;
}

ServiceId::~ServiceId() { delete m_block; }

const std::string& ServiceId::serviceName() const { return m_block->serviceName; }
const std::string& ServiceId::functionName() const { return m_block->functionName; }

bool ServiceId::operator==(const ServiceId& other) const {
    return m_block->serviceName == other.m_block->serviceName && m_block->functionName == other.m_block->functionName;
}
bool ServiceId::operator!=(const ServiceId& other) const { return !(*this == other); }

}  // namespace nimbra
