#include "common/Marshallable.h"

namespace TransCommonV3 {

Marshallable::~Marshallable() = default;

std::ostream& Marshallable::trace(std::ostream& os) const { return os << "trace Marshallable [ not immplement ]"; }

}  // namespace TransCommonV3
