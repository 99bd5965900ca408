/* Loads the shipped flat C library at run time, runs a session's start and end, and unloads it
 * again, twenty times: after the last deinit no thread of the library may be left running and
 * the library must go from the process (LoadLibrary/FreeLibrary on Windows, dlopen/dlclose
 * elsewhere). The session connects a loopback port where nothing answers; only its threads
 * matter here. argv[1]: the library to load. Exit status 0 when every round passed. */
#include "host_system.h"

#include <stdio.h>

#include "nimbra/nimbra_c.h"

#if defined(_WIN32)
typedef HMODULE library;
static library load(const char* path) { return LoadLibraryA(path); }
static void* symbol(library l, const char* name) { return (void*)GetProcAddress(l, name); }
static void unload(library l) { FreeLibrary(l); }
static int still_loaded(const char* path) { return GetModuleHandleA(path) != NULL; }
#else
#include <dlfcn.h>
typedef void* library;
static library load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* symbol(library l, const char* name) { return dlsym(l, name); }
static void unload(library l) { dlclose(l); }
static int still_loaded(const char* path) {
    void* l = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (l) dlclose(l);
    return l != NULL;
}
#endif

typedef uint32_t(NIMBRA_CALL* abi_fn)(void);
typedef nimbra_status(NIMBRA_CALL* init_fn)(const char*, const char*, const nimbra_init_params*, int32_t*);
typedef nimbra_status(NIMBRA_CALL* deinit_fn)(int32_t*);
typedef int32_t(NIMBRA_CALL* state_fn)(void);

static int g_baseline = 0;
static int threads_back(void) { return thread_count() <= g_baseline; }

#if !defined(_WIN32)
/* A sanitizer's runtime starts a thread of its own along with the program's first one: let it
   start before the threads are counted. */
static void* nothing(void* arg) { return arg; }
static void start_a_thread(void) {
    pthread_t t;
    if (pthread_create(&t, NULL, nothing, NULL) == 0) pthread_join(t, NULL);
}
#else
static void start_a_thread(void) {}
#endif

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "nimbra_c.dll";
    int round, waited;
    start_a_thread();
    g_baseline = thread_count();
    for (round = 1; round <= 20; ++round) {
        library l = load(path);
        abi_fn abi;
        init_fn init;
        deinit_fn deinit;
        state_fn state;
        nimbra_init_params params;
        int32_t count = -1;
        if (!l) {
            printf("round %d: %s does not load\n", round, path);
            return 1;
        }
        /* Through void*: the only way C has to turn a looked-up symbol into a function. */
        abi = (abi_fn)(size_t)symbol(l, "nimbra_abi_version");
        init = (init_fn)(size_t)symbol(l, "nimbra_init_with_test");
        deinit = (deinit_fn)(size_t)symbol(l, "nimbra_deinit");
        state = (state_fn)(size_t)symbol(l, "nimbra_state");
        if (!abi || !init || !deinit || !state || abi() != NIMBRA_C_ABI_VERSION) {
            printf("round %d: the exports are not those of ABI %d\n", round, NIMBRA_C_ABI_VERSION);
            return 1;
        }
        memset(&params, 0, sizeof params);
        params.struct_size = sizeof params;
        params.ap_test_ip = "127.0.0.1";
        params.ap_test_port = 1;
        if (init("load-unload", "1.0", &params, &count) != NIMBRA_OK || count != 1 ||
            state() != NIMBRA_STATE_CONNECTING) {
            printf("round %d: init failed (count %d)\n", round, (int)count);
            return 1;
        }
        if (deinit(&count) != NIMBRA_OK || count != 0) {
            printf("round %d: deinit failed (count %d)\n", round, (int)count);
            return 1;
        }
        /* The last deinit joins every thread before it returns; a little slack for the system
           to take them off its list. */
        for (waited = 0; !threads_back() && waited < 2000; waited += 10) sleep_ms(10);
        if (!threads_back()) {
            printf("round %d: %d threads after the last deinit, %d before the first load\n", round, thread_count(),
                   g_baseline);
            return 1;
        }
        unload(l);
        if (still_loaded(path)) {
            printf("round %d: %s is still loaded after it was unloaded\n", round, path);
            return 1;
        }
    }
    printf("load-unload: 20 rounds, nothing left behind\n");
    return 0;
}
