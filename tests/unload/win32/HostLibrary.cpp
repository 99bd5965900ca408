#include "HostLibrary.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "SlowResolver.h"

namespace unloadtest {
namespace {

using GetAddrInfo = int(WSAAPI*)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*);
GetAddrInfo g_real = nullptr;

int WSAAPI slowGetAddrInfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* res) {
    if (holdIfSlow(node)) return WSAHOST_NOT_FOUND;
    return g_real != nullptr ? g_real(node, service, hints, res) : WSANO_RECOVERY;
}

// A DLL calls what it imports through its import address table: the slot of `function` from
// `dll` gets `replacement`. False when the module imports no such function by name.
bool replaceImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0 || d->OriginalFirstThunk == 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return false;
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

}  // namespace

void* loadLibrary(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool unloadLibrary(void* library) { return FreeLibrary(static_cast<HMODULE>(library)) != 0; }

bool replaceResolver(void* library) {
    HMODULE ws2 = GetModuleHandleA("ws2_32.dll");
    if (ws2 == nullptr) return false;
    g_real = reinterpret_cast<GetAddrInfo>(reinterpret_cast<void*>(GetProcAddress(ws2, "getaddrinfo")));
    return g_real != nullptr && replaceImport(static_cast<HMODULE>(library), "ws2_32.dll", "getaddrinfo",
                                              reinterpret_cast<void*>(&slowGetAddrInfo));
}

}  // namespace unloadtest
