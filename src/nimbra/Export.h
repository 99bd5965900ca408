#pragma once
// The one export macro: marks what a host may use. Everything else stays hidden.
#if defined(NIMBRA_STATIC)
#define NIMBRA_API
#elif defined(_WIN32)
#if defined(NIMBRA_BUILDING)
#define NIMBRA_API __declspec(dllexport)
#else
#define NIMBRA_API __declspec(dllimport)
#endif
#else
#define NIMBRA_API __attribute__((visibility("default")))
#endif
