/* tinyrt.c - see tinyrt.h. */
#include "tinyrt.h"

void* __cdecl memset(void* dst, int value, unsigned int n) {
    volatile unsigned char* d = (volatile unsigned char*)dst;
    while (n--) *d++ = (unsigned char)value;
    return dst;
}

void* __cdecl memcpy(void* dst, const void* src, unsigned int n) {
    volatile unsigned char* d = (volatile unsigned char*)dst;
    const unsigned char* s = (const unsigned char*)src;
    while (n--) *d++ = *s++;
    return dst;
}

#define RT_STD_OUTPUT_HANDLE ((uint32_t)-11)
#define RT_TH32CS_SNAPTHREAD 0x00000004u
#define RT_INVALID_HANDLE ((rt_handle)(intptr_t)-1)

uint32_t rt_strlen(const char* s) {
    uint32_t n = 0;
    while (s && s[n]) ++n;
    return n;
}

int rt_streq(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

int rt_memeq(const void* a, const void* b, uint32_t n) {
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    while (n--)
        if (*x++ != *y++) return 0;
    return 1;
}

void rt_puts(const char* text) {
    uint32_t written = 0;
    WriteFile(GetStdHandle(RT_STD_OUTPUT_HANDLE), text, rt_strlen(text), &written, 0);
}

/* Without a C runtime there is no 64-bit division (_aulldiv): digits by subtraction. */
void rt_put_u64(uint64_t value) {
    static const uint64_t kPowers[20] = {10000000000000000000ull,
                                         1000000000000000000ull,
                                         100000000000000000ull,
                                         10000000000000000ull,
                                         1000000000000000ull,
                                         100000000000000ull,
                                         10000000000000ull,
                                         1000000000000ull,
                                         100000000000ull,
                                         10000000000ull,
                                         1000000000ull,
                                         100000000ull,
                                         10000000ull,
                                         1000000ull,
                                         100000ull,
                                         10000ull,
                                         1000ull,
                                         100ull,
                                         10ull,
                                         1ull};
    char text[24];
    int at = 0, p;
    for (p = 0; p < 20; ++p) {
        char digit = '0';
        while (value >= kPowers[p]) {
            value -= kPowers[p];
            ++digit;
        }
        if (digit != '0' || at > 0 || p == 19) text[at++] = digit;
    }
    text[at] = '\0';
    rt_puts(text);
}

void rt_put_i32(int32_t value) {
    if (value < 0) {
        rt_puts("-");
        rt_put_u64((uint64_t)(-(int64_t)value));
    } else {
        rt_put_u64((uint64_t)value);
    }
}

uint32_t rt_parse_u32(const char* text, uint32_t max) {
    uint32_t v = 0;
    if (!text || !*text) return 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return 0;
        if (v > (max - (uint32_t)(*text - '0')) / 10) return 0;
        v = v * 10 + (uint32_t)(*text - '0');
    }
    return v;
}

int rt_args(char*** argv) {
    static char line[1024];
    static char* args[32];
    const char* cmd = GetCommandLineA();
    uint32_t i = 0;
    int argc = 0;
    while (cmd[i] && i + 1 < sizeof line) {
        line[i] = cmd[i];
        ++i;
    }
    line[i] = '\0';
    for (i = 0; line[i] && argc < 32;) {
        while (line[i] == ' ' || line[i] == '\t') line[i++] = '\0';
        if (!line[i]) break;
        if (line[i] == '"') { /* the program's own path may be quoted */
            args[argc++] = &line[++i];
            while (line[i] && line[i] != '"') ++i;
            if (line[i]) line[i++] = '\0';
        } else {
            args[argc++] = &line[i];
            while (line[i] && line[i] != ' ' && line[i] != '\t') ++i;
        }
    }
    *argv = args;
    return argc;
}

int32_t rt_load(int32_t volatile* value) { return InterlockedCompareExchange(value, 0, 0); }

int32_t rt_thread_count(void) {
    rt_thread_entry entry;
    int32_t count = 0;
    const uint32_t self = GetCurrentProcessId();
    rt_handle snapshot = CreateToolhelp32Snapshot(RT_TH32CS_SNAPTHREAD, 0);
    if (snapshot == RT_INVALID_HANDLE) return -1;
    entry.dwSize = sizeof entry;
    if (Thread32First(snapshot, &entry)) {
        do {
            if (entry.th32OwnerProcessID == self) ++count;
            entry.dwSize = sizeof entry;
        } while (Thread32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return count;
}
