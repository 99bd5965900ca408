#pragma once
// The session values that the AP link and discovery read when the link starts. The runtime fills
// them on the SDK thread and hands a copy to the link before its start, so neither the link nor
// the discovery thread ever reads the runtime itself.
#include <cstdint>
#include <string>

namespace nimbra {
namespace svc {

struct SessionSettings {
    uint64_t uid = 0;  // the user id of the moment the link starts
    std::string appName;
    std::string version;
    bool useIPv6 = false;    // prefer IPv6 on a dual-stack host
    bool testMode = false;   // resolve the test LBS host name
    bool isApDEBUG = false;  // a fixed test AP is given: ask no LBS server
};

}  // namespace svc
}  // namespace nimbra
