/*
 * Publishes one process-wide adapter through an atomic pointer and works out the hardware id on
 * demand. hdid() ends in a cached address, a cached fallback after an allocation failure, or an
 * empty string that makes the next call look again.
 */
#include "nimbra/internal/core/OSAdapter.h"

#include <atomic>
#include <cstdio>

#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {
namespace svc {

namespace {
std::atomic<OSAdapter*> g_adapter{nullptr};
const char* const kTag = "SVC-Service";
const char* const kNoIdFallback = "x86";
}  // namespace

// Null until setOSAdapter() has stored an adapter; acquire pairs with its release, so a reader
// that sees the pointer also sees the object built before it.
OSAdapter* osAdapter() { return g_adapter.load(std::memory_order_acquire); }
void setOSAdapter(OSAdapter* adapter) { g_adapter.store(adapter, std::memory_order_release); }

OSAdapterImpl::OSAdapterImpl(AdapterLister lister) : m_lister(lister), m_pid(platform::processId() + 100) {}

std::string OSAdapterImpl::hdid() {
    if (!m_hdid.empty()) return m_hdid;
    std::vector<platform::AdapterHardware> adapters;
    const platform::AdapterListStatus status = m_lister(&adapters);
    if (status == platform::AdapterListStatus::FirstAllocFailed) {
        log::Record(kTag, nullptr).msg(" for hdid malloc fail").debug();
        // Being non-empty, the fallback ends the lookups for this object.
        m_hdid = kNoIdFallback;
        return m_hdid;
    }
    if (status == platform::AdapterListStatus::ResizeAllocFailed) {
        log::Record(kTag, nullptr).msg(" for hdid malloc ulOutBufLen fail").debug();
        m_hdid = kNoIdFallback;
        return m_hdid;
    }
    if (status != platform::AdapterListStatus::Ok) return m_hdid;
    for (const platform::AdapterHardware& a : adapters) {
        if (a.type != platform::kAdapterTypeEthernet || a.address.size() != 6) continue;
        // Twelve hex digits, five dashes and the terminator: 12 + 5 + 1 = 18.
        char buf[18];
        std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", a.address[0], a.address[1], a.address[2],
                      a.address[3], a.address[4], a.address[5]);
        m_hdid = buf;
        log::Record(kTag, nullptr).msg(" for hdid is: ").msg(m_hdid).debug();
        break;
    }
    return m_hdid;
}

}  // namespace svc
}  // namespace nimbra
