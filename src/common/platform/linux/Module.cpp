#include "common/platform/Platform.h"

#include <dlfcn.h>
#include <link.h>

namespace nimbra {
namespace platform {

bool pinThisModule() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&pinThisModule), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return false;
    // The program itself (its link map has no name) is never unloaded.
    if (map->l_name == nullptr || map->l_name[0] == '\0') return true;
    // A second reference marked never-delete: the host's last dlclose leaves the library
    // mapped. The reference itself is never released.
    return dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace platform
}  // namespace nimbra
