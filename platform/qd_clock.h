/*
 * Clocks and sleeps behind hooks: the wall clock that requests stamp, a
 * monotonic millisecond clock that the query client measures its
 * time-outs and deadlines with, a one-second sleep, a millisecond sleep,
 * and the interruptible pause of the receive loop built from them. Tests
 * replace any of them to fix the time stamp or skip the pauses.
 */
#ifndef QD_PLATFORM_CLOCK_H
#define QD_PLATFORM_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whole seconds since the Unix epoch. */
int64_t qd_clock_now(void);
/* Pause the calling thread for the given whole seconds. */
void qd_sleep_seconds(unsigned int seconds);

/* Milliseconds of a monotonic clock with an arbitrary origin; it wraps
 * after 49 days, so only differences (unsigned) mean anything. A read of
 * the system's clock is no system call (vDSO). */
uint32_t qd_clock_ms(void);
/* Pause the calling thread for about ulMilliseconds. */
void qd_sleep_ms(uint32_t ulMilliseconds);

/* Pauses ulMilliseconds in sleeps of at most ulSliceMs, asking pfnStop
 * after each: 1 as soon as it answers non-zero, else 0 when the pause is
 * over. A hook set with qd_sleep_set_hook stands in for the whole pause
 * (called once with the pause in whole seconds, rounded up). */
int qd_pause_ms(uint32_t ulMilliseconds, uint32_t ulSliceMs, int (*pfnStop)(void));
/* One wait of a pause that has ulMilliseconds left: 1 when a hook set with
 * qd_sleep_set_hook stood in for the whole pause; else 0 after a sleep of
 * at most ulSliceMs through the millisecond hook, or, without hooks, after
 * pfnWait(ulMilliseconds) returned (it may return early: the caller looks
 * at the clock). */
int qd_pause_step(uint32_t ulMilliseconds, uint32_t ulSliceMs, void (*pfnWait)(uint32_t));
/* 1 when a test's sleep hook stands in for the pauses (they then take no
 * real time, and a pause must not wait on anything else). */
int qd_pause_hooked(void);

/* ---- Test hooks: null restores the system's ---- */
typedef int64_t (*qd_clock_fn)(void);
typedef void (*qd_sleep_fn)(unsigned int seconds);
typedef uint32_t (*qd_clock_ms_fn)(void);
typedef void (*qd_sleep_ms_fn)(uint32_t ulMilliseconds);
void qd_clock_set_hook(qd_clock_fn fn);
void qd_sleep_set_hook(qd_sleep_fn fn);
void qd_clock_ms_set_hook(qd_clock_ms_fn fn);
void qd_sleep_ms_set_hook(qd_sleep_ms_fn fn);

#ifdef __cplusplus
}
#endif

#endif /* QD_PLATFORM_CLOCK_H */
