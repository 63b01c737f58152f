/*
 * Export marker and C-linkage guards shared by every public header.
 *
 * The library is built with hidden visibility; only declarations marked
 * QD_API are visible in the shared object (a linker version script made
 * from cmake/exports.txt enforces the same list).
 */
#ifndef QD_EXPORT_H
#define QD_EXPORT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QD_API __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define QD_API __attribute__((visibility("default")))
#else
#define QD_API
#endif

#ifdef __cplusplus
#define QD_EXTERN_C_BEGIN extern "C" {
#define QD_EXTERN_C_END }
#else
#define QD_EXTERN_C_BEGIN
#define QD_EXTERN_C_END
#endif

#endif /* QD_EXPORT_H */
