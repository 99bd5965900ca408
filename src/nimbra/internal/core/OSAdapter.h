#pragma once
// Facts about the machine and the process that the login request, trace ids and analytics
// records carry. One instance per process; hdid() is called from the SDK thread.
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/Platform.h"

namespace nimbra {
namespace svc {

class OSAdapter {
public:
    virtual ~OSAdapter() = default;
    virtual std::string deviceType() = 0;
    virtual std::string osName() = 0;
    virtual std::string hdid() = 0;
    virtual uint32_t pid() = 0;
};

class OSAdapterImpl : public OSAdapter {
public:
    // The source of the adapter list; the platform's by default.
    using AdapterLister = platform::AdapterListStatus (*)(std::vector<platform::AdapterHardware>*);

    explicit OSAdapterImpl(AdapterLister lister = &platform::listAdapters);

    std::string deviceType() override { return m_deviceType; }
    // "win" on every build: the servers read it.
    std::string osName() override { return m_platform; }
    // The first Ethernet adapter's 6-byte hardware address as "XX-XX-XX-XX-XX-XX"; looked up
    // again while still empty.
    std::string hdid() override;
    // The process id plus 100.
    uint32_t pid() override { return m_pid; }

private:
    AdapterLister m_lister;
    std::string m_deviceType = "pc";
    std::string m_platform = "win";
    std::string m_hdid;
    uint32_t m_pid;
};

// The process's adapter, published by the load step. Safe from any thread.
OSAdapter* osAdapter();
void setOSAdapter(OSAdapter* adapter);

}  // namespace svc
}  // namespace nimbra
