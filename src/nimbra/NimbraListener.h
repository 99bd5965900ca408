#pragma once
// Offered to the host; the library never calls it.
#include <cstdint>

#include "nimbra/Export.h"

namespace nimbra {

class NIMBRA_API NimbraListener {
public:
    NimbraListener() = default;
    NimbraListener(const NimbraListener&) = default;
    NimbraListener& operator=(const NimbraListener&) = default;
    virtual ~NimbraListener();
    virtual void onReserved1(uint32_t value) = 0;
    virtual void onReserved2(uint32_t value) = 0;
    virtual void onReserved3(uint32_t value) = 0;
};

}  // namespace nimbra
