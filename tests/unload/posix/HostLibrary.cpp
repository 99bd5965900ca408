#include "HostLibrary.h"

#include <dlfcn.h>
#include <netdb.h>

#include "SlowResolver.h"

// The program defines the resolver and exports it (posix/exports.list): a library it loads binds
// its calls to this one before the C library's, so nothing needs installing.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    if (unloadtest::holdIfSlow(node)) return EAI_NONAME;
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real != nullptr ? real(node, service, hints, res) : EAI_FAIL;
}

namespace unloadtest {

void* loadLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* findSymbol(void* library, const char* name) { return dlsym(library, name); }
bool unloadLibrary(void* library) { return dlclose(library) == 0; }
bool replaceResolver(void*) { return true; }

}  // namespace unloadtest
