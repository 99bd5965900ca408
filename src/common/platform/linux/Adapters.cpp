#include "common/platform/Platform.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

namespace nimbra {
namespace platform {

// The interface list: link-level entries carry the hardware type and address.
AdapterListStatus listAdapters(std::vector<AdapterHardware>* out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return AdapterListStatus::Failed;
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
        if (p->ifa_flags & IFF_LOOPBACK) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
        AdapterHardware hw;
        // ARPHRD_ETHER is Linux's Ethernet; report it with the Ethernet number of the adapter list.
        hw.type = ll->sll_hatype == ARPHRD_ETHER ? kAdapterTypeEthernet : 0;
        hw.address.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        out->push_back(hw);
    }
    freeifaddrs(list);
    return AdapterListStatus::Ok;
}

}  // namespace platform
}  // namespace nimbra
