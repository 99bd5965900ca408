/* Prints the size and alignment of every struct of nimbra/nimbra_c.h and the offset and size of
 * each of its fields, one line each, as the compiler that builds this program lays them out.
 * Built by mingw, by clang in MSVC mode (no C runtime: kernel32 only) and natively; the layout
 * test compares the tables. */
#include <stddef.h>

#include "nimbra/nimbra_c.h"

#if defined(_WIN32)
/* Declared by hand: the MSVC-mode build has no Windows headers and links no C runtime. */
__declspec(dllimport) void* __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int32_t
    __stdcall WriteFile(void* file, const void* data, uint32_t size, uint32_t* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(uint32_t code);

static void emit(const char* text, uint32_t size) {
    uint32_t written = 0;
    WriteFile(GetStdHandle((uint32_t)-11), text, size, &written, 0);
}
#else
#include <unistd.h>

static void emit(const char* text, uint32_t size) {
    while (size > 0) {
        const ssize_t n = write(1, text, size);
        if (n <= 0) return;
        text += n;
        size -= (uint32_t)n;
    }
}
#endif

static void text(const char* s) {
    uint32_t n = 0;
    while (s[n]) ++n;
    emit(s, n);
}

static void number(uint32_t v) {
    char digits[12];
    int at = (int)sizeof digits;
    do {
        digits[--at] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0);
    emit(digits + at, (uint32_t)(sizeof digits - (uint32_t)at));
}

static void structLine(const char* name, uint32_t size, uint32_t align) {
    text(name);
    text(" size ");
    number(size);
    text(" align ");
    number(align);
    text("\n");
}

static void fieldLine(const char* name, const char* field, uint32_t offset, uint32_t size) {
    text(name);
    text(".");
    text(field);
    text(" offset ");
    number(offset);
    text(" size ");
    number(size);
    text("\n");
}

/* A struct's alignment: where it lands after one char. */
#define PROBE(T)       \
    struct probe_##T { \
        char c;        \
        T t;           \
    };
PROBE(nimbra_code)
PROBE(nimbra_init_params)
PROBE(nimbra_login_callbacks)
PROBE(nimbra_delegate_callbacks)
PROBE(nimbra_listener_callbacks)
PROBE(nimbra_analytics_callbacks)

#define STRUCT(T) structLine(#T, (uint32_t)sizeof(T), (uint32_t)offsetof(struct probe_##T, t))
#define FIELD(T, f) fieldLine(#T, #f, (uint32_t)offsetof(T, f), (uint32_t)sizeof(((T*)0)->f))

static int printTable(void) {
    STRUCT(nimbra_code);
    FIELD(nimbra_code, value);
    FIELD(nimbra_code, desc);

    STRUCT(nimbra_init_params);
    FIELD(nimbra_init_params, struct_size);
    FIELD(nimbra_init_params, app_faction);
    FIELD(nimbra_init_params, terminal_type);
    FIELD(nimbra_init_params, use_ipv6);
    FIELD(nimbra_init_params, lbs_test_port);
    FIELD(nimbra_init_params, ap_test_port);
    FIELD(nimbra_init_params, lbs_test_ip);
    FIELD(nimbra_init_params, ap_test_ip);

    STRUCT(nimbra_login_callbacks);
    FIELD(nimbra_login_callbacks, struct_size);
    FIELD(nimbra_login_callbacks, get_token);
    FIELD(nimbra_login_callbacks, on_complete);
    FIELD(nimbra_login_callbacks, release);

    STRUCT(nimbra_delegate_callbacks);
    FIELD(nimbra_delegate_callbacks, struct_size);
    FIELD(nimbra_delegate_callbacks, on_state_changed);
    FIELD(nimbra_delegate_callbacks, on_connection_changed);
    FIELD(nimbra_delegate_callbacks, on_kicked);
    FIELD(nimbra_delegate_callbacks, on_server_timestamp);
    FIELD(nimbra_delegate_callbacks, on_reauth);

    STRUCT(nimbra_listener_callbacks);
    FIELD(nimbra_listener_callbacks, struct_size);
    FIELD(nimbra_listener_callbacks, on_recv_raw);
    FIELD(nimbra_listener_callbacks, on_uid_message);
    FIELD(nimbra_listener_callbacks, on_group_message);
    FIELD(nimbra_listener_callbacks, on_rpc_message);

    STRUCT(nimbra_analytics_callbacks);
    FIELD(nimbra_analytics_callbacks, struct_size);
    FIELD(nimbra_analytics_callbacks, report_stat);
    FIELD(nimbra_analytics_callbacks, report_uri_stat);
    FIELD(nimbra_analytics_callbacks, report_event);
    return 0;
}

#if defined(_WIN32) && defined(_MSC_VER)
/* The entry point of the MSVC-mode build (lld-link /entry:layout_entry): no C runtime calls main. */
void __stdcall layout_entry(void) { ExitProcess((uint32_t)printTable()); }
#else
int main(void) { return printTable(); }
#endif
