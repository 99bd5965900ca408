#pragma once
// What the unloading host does with the system itself: load a shared library by path, find its
// entry functions, unload it, and make that library's name resolutions of one host name wait
// (a slow resolver) until released. One backend per platform (posix/, win32/), chosen by the
// build as the library's own platform layer is; the waiting itself is SlowResolver.
namespace unloadtest {

// nullptr when the library cannot be loaded.
void* loadLibrary(const char* path);
void* findSymbol(void* library, const char* name);
// True when the system accepted the unload.
bool unloadLibrary(void* library);
// Sends the library's resolutions through SlowResolver; false when that cannot be done.
bool replaceResolver(void* library);

}  // namespace unloadtest
