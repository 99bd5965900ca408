#pragma once
// Names a back-end operation. Offered to the host for its own bookkeeping.
#include <string>

#include "nimbra/Export.h"

namespace nimbra {

class NIMBRA_API ServiceId {
public:
    ServiceId(const char* serviceName, const char* functionName);
    ServiceId(const ServiceId& other);
    ServiceId& operator=(const ServiceId& other);
    ~ServiceId();

    const std::string& serviceName() const;
    const std::string& functionName() const;

    bool operator==(const ServiceId& other) const;
    bool operator!=(const ServiceId& other) const;

private:
    struct Block;
    Block* m_block;
};

}  // namespace nimbra
