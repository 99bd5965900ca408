#pragma once
// Base of every wire message and nested record: it writes itself into a Pack and reads itself
// from an Unpack. Messages are plain values owned by whoever builds or reads them.
#include <ostream>

namespace TransCommonV3 {

class Pack;
class Unpack;

class Marshallable {
public:
    Marshallable() = default;
    Marshallable(const Marshallable&) = default;
    Marshallable& operator=(const Marshallable&) = default;
    Marshallable(Marshallable&&) = default;
    Marshallable& operator=(Marshallable&&) = default;

    virtual void marshal(Pack& pack) const = 0;
    virtual void unmarshal(const Unpack& unpack) = 0;
    virtual ~Marshallable();
    virtual std::ostream& trace(std::ostream& os) const;
};

}  // namespace TransCommonV3
