#include "common/platform/Platform.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdlib>

namespace nimbra {
namespace platform {

// IP Helper's adapter list. The first call offers room for one record; when that is too small
// the list reports the size it needs and we ask again with that much.
AdapterListStatus listAdapters(std::vector<AdapterHardware>* out) {
    ULONG size = sizeof(IP_ADAPTER_INFO);
    auto* info = static_cast<IP_ADAPTER_INFO*>(std::malloc(size));
    if (info == nullptr) return AdapterListStatus::FirstAllocFailed;
    if (GetAdaptersInfo(info, &size) == ERROR_BUFFER_OVERFLOW) {
        std::free(info);
        info = static_cast<IP_ADAPTER_INFO*>(std::malloc(size));
        if (info == nullptr) return AdapterListStatus::ResizeAllocFailed;
    }
    if (GetAdaptersInfo(info, &size) != NO_ERROR) {
        std::free(info);
        return AdapterListStatus::Failed;
    }
    for (IP_ADAPTER_INFO* p = info; p != nullptr; p = p->Next) {
        if (p->Type == MIB_IF_TYPE_LOOPBACK) continue;
        AdapterHardware hw;
        hw.type = p->Type;
        hw.address.assign(p->Address, p->Address + p->AddressLength);
        out->push_back(hw);
    }
    std::free(info);
    return AdapterListStatus::Ok;
}

}  // namespace platform
}  // namespace nimbra
