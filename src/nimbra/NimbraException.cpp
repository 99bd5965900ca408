/*
 * Builds the exception text before the base class is constructed, then leaves storage to
 * std::runtime_error.
 */
#include "nimbra/NimbraException.h"

namespace nimbra {
namespace {

// Null texts become empty while the punctuation stays: ("a.cpp", 12, "run", null) gives "a.cpp:
// [12 | run] ", trailing space included.
std::string describe(const char* file, int line, const char* function, const char* message) {
    std::string s = file ? file : "";
    s += ": [";
    s += std::to_string(line);
    s += " | ";
    s += function ? function : "";
    s += "] ";
    s += message ? message : "";
    return s;
}

}  // namespace

NimbraException::NimbraException(const char* file, int line, const char* function, const char* message)
    : std::runtime_error(describe(file, line, function, message)) {}
NimbraException::NimbraException(const NimbraException& other) = default;
NimbraException& NimbraException::operator=(const NimbraException& other) = default;
NimbraException::~NimbraException() = default;

}  // namespace nimbra
