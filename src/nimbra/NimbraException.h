#pragma once
// Thrown for programming errors: a call on the wrong thread, a re-entrant sync, an impossible
// state transition. what() is "file: [line | function] message".
#include <stdexcept>
#include <string>

#include "nimbra/Export.h"

namespace nimbra {

class NIMBRA_API NimbraException : public std::runtime_error {
public:
    NimbraException(const char* file, int line, const char* function, const char* message);
    NimbraException(const NimbraException& other);
    NimbraException& operator=(const NimbraException& other);
    ~NimbraException() override;
};

}  // namespace nimbra
