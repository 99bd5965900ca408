#pragma once
// Turns the compiler's decorated function signature into the function's qualified name, the form
// the library's exception texts carry.
#include <string>

namespace nimbra {

// "virtual void ns::C::f(int) const" gives "ns::C::f": the return type, the parameter list and
// whatever follows it are dropped. A text that is already a bare name comes back unchanged.
std::string qualifiedFunctionName(const char* signature);

}  // namespace nimbra
