/*
 * The allocation seam. Every heap allocation and release inside the library
 * goes through these functions, so that tests can count allocations, check
 * that none leaks, and make the Nth one fail.
 *
 * Not exported from the shared object; tests reach the hooks through the
 * static library.
 */
#ifndef QD_PLATFORM_MEM_H
#define QD_PLATFORM_MEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* malloc / calloc / free with the seam's counting and failure injection.
 * qd_malloc(0) returns a valid unique pointer, like most mallocs. */
void *qd_malloc(size_t size);
void *qd_calloc(size_t count, size_t size);
void qd_free(void *ptr);

/* Bounded text copy into a new allocation of n + 1 bytes (n = length up to
 * max_length); null for a null text or when allocation fails. */
char *qd_strndup(const char *text, size_t max_length);

/* strlen's answer, from strnlen: the library imports only the bounded one
 * (each import costs the shared object some 55 bytes). */
size_t qd_strlen(const char *text) __attribute__((pure));

/* Allocations refused since the process started, by the system or by the
 * injection below; never reset. A caller that sees this number change
 * across a failed operation knows memory ran short during it. */
uint64_t qd_alloc_refusals(void);

/* ---- Test hooks ---- */
typedef struct qd_alloc_stats {
    uint64_t allocations; /* successful allocations */
    uint64_t releases;    /* qd_free calls with a non-null pointer */
    uint64_t failures;    /* allocations refused by injection */
    uint64_t attempts;    /* allocation calls, refused ones included */
} qd_alloc_stats;

/* Make the nth allocation attempt from now fail (1 = the next one);
 * 0 turns injection off. With sticky set, every attempt from the nth on
 * fails. */
void qd_alloc_fail_at(uint64_t nth, int sticky);
/* Counters since the last reset. */
qd_alloc_stats qd_alloc_get_stats(void);
void qd_alloc_reset_stats(void);
/* Allocations not yet released, over the whole process (not reset). */
int64_t qd_alloc_live(void);
/* Bytes those allocations hold, as the system's allocator sized them, and
 * the most they held at once since the last qd_alloc_reset_peak (which
 * sets the peak to the bytes live now). */
int64_t qd_alloc_live_bytes(void);
int64_t qd_alloc_peak_bytes(void);
void qd_alloc_reset_peak(void);

#ifdef __cplusplus
}
#endif

#endif /* QD_PLATFORM_MEM_H */
