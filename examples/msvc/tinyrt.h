/* tinyrt.h - the few things the MSVC-ABI example host needs, on kernel32 alone.
 *
 * The example is built with clang in MSVC mode where no MSVC headers or C runtime exist, so it
 * declares the kernel32 functions it calls by hand and brings its own output and text helpers.
 * A host built with MSVC itself would include <windows.h> and use its C runtime instead: nothing
 * here is needed to use nimbra_c.dll, which shares no runtime with its host either way.
 */
#ifndef NIMBRA_EXAMPLE_TINYRT_H
#define NIMBRA_EXAMPLE_TINYRT_H

#include <stdint.h>

#define RT_WINAPI __stdcall
#define RT_IMPORT __declspec(dllimport)

typedef void* rt_handle;

typedef struct rt_thread_entry { /* THREADENTRY32 */
    uint32_t dwSize;
    uint32_t cntUsage;
    uint32_t th32ThreadID;
    uint32_t th32OwnerProcessID;
    int32_t tpBasePri;
    int32_t tpDeltaPri;
    uint32_t dwFlags;
} rt_thread_entry;

RT_IMPORT rt_handle RT_WINAPI GetStdHandle(uint32_t which);
RT_IMPORT int32_t RT_WINAPI WriteFile(rt_handle file, const void* data, uint32_t size, uint32_t* written,
                                      void* overlapped);
RT_IMPORT void RT_WINAPI ExitProcess(uint32_t code);
RT_IMPORT char* RT_WINAPI GetCommandLineA(void);
RT_IMPORT void RT_WINAPI Sleep(uint32_t ms);
RT_IMPORT uint32_t RT_WINAPI GetTickCount(void);
RT_IMPORT uint32_t RT_WINAPI GetCurrentThreadId(void);
RT_IMPORT uint32_t RT_WINAPI GetCurrentProcessId(void);
RT_IMPORT int32_t RT_WINAPI InterlockedIncrement(int32_t volatile* value);
RT_IMPORT int32_t RT_WINAPI InterlockedCompareExchange(int32_t volatile* value, int32_t exchange, int32_t comparand);
RT_IMPORT rt_handle RT_WINAPI CreateToolhelp32Snapshot(uint32_t flags, uint32_t process);
RT_IMPORT int32_t RT_WINAPI Thread32First(rt_handle snapshot, rt_thread_entry* entry);
RT_IMPORT int32_t RT_WINAPI Thread32Next(rt_handle snapshot, rt_thread_entry* entry);
RT_IMPORT int32_t RT_WINAPI CloseHandle(rt_handle handle);

/* The compiler emits calls to these for struct copies and zeroing; with no C runtime linked,
   tinyrt.c brings them. Always cdecl, as the compiler calls them. */
void* __cdecl memset(void* dst, int value, unsigned int n);
void* __cdecl memcpy(void* dst, const void* src, unsigned int n);

/* Output to the console (standard output). */
void rt_puts(const char* text);
void rt_put_u64(uint64_t value);
void rt_put_i32(int32_t value);

/* Texts. */
uint32_t rt_strlen(const char* s);
int rt_streq(const char* a, const char* b);
int rt_memeq(const void* a, const void* b, uint32_t n);
/* Decimal text to a number; 0 when it is not one or above max. */
uint32_t rt_parse_u32(const char* text, uint32_t max);

/* The program's arguments, split at blanks (no quoting: the example's arguments have none). */
int rt_args(char*** argv);

/* Reads an int32 written by another thread. */
int32_t rt_load(int32_t volatile* value);

/* Threads of this process now; -1 when the system does not tell. */
int32_t rt_thread_count(void);

#endif
