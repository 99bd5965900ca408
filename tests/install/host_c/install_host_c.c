/* A C host built against an installed nimbra_c: only nimbra/nimbra_c.h and the flat C library,
 * compiled and linked by the C compiler. Without any server it checks what crosses the library
 * boundary: the ABI, statuses for calls before init, a login's release, and a log line. */
#include <stdio.h>
#include <string.h>

#include "nimbra/nimbra_c.h"

static int g_failures = 0;
static int g_lines = 0;
static int g_releases = 0;

static void check(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++g_failures;
}

static void NIMBRA_CALL on_log(void* user, int32_t level, const char* text) {
    (void)user;
    (void)level;
    if (strstr(text, "Nimbra not ready!")) ++g_lines;
}
static int32_t NIMBRA_CALL get_token(void* user, nimbra_token* token) {
    (void)user;
    (void)token;
    return 0;
}
static void NIMBRA_CALL on_release(void* user) {
    (void)user;
    ++g_releases;
}

int main(void) {
    nimbra_logger* logger = NULL;
    nimbra_login_callbacks cb;
    uint64_t id = 7;
    int32_t count = 7;
    check(nimbra_abi_version() == NIMBRA_C_ABI_VERSION, "the library's ABI is the header's");
    check(nimbra_logger_create(on_log, NULL, &logger) == NIMBRA_OK && nimbra_set_logger(logger) == NIMBRA_OK,
          "a log sink is set");
    memset(&cb, 0, sizeof cb);
    cb.struct_size = sizeof cb;
    cb.get_token = get_token;
    cb.release = on_release;
    check(nimbra_login(1001, &cb, NULL, &id) == NIMBRA_E_NOT_INITIALIZED && id == 7 && g_releases == 1,
          "a login before init is refused, and released");
    check(nimbra_deinit(&count) == NIMBRA_E_NOT_INITIALIZED && count == 7 && g_lines == 1,
          "deinit before init is refused in a log line");
    check(nimbra_state() == NIMBRA_STATE_UNAVAILABLE, "the state is NIMBRA_STATE_UNAVAILABLE");
    check(nimbra_logger_destroy(logger) == NIMBRA_OK, "the log sink is destroyed");
    printf("%s\n", g_failures == 0 ? "install C host: OK" : "install C host: FAILED");
    return g_failures == 0 ? 0 : 1;
}
