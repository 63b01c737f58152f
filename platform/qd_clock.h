/*
 * Wall clock and one-second sleep, behind hooks so that tests can fix the
 * time stamp requests carry and skip the transport's pauses.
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

/* ---- Test hooks: null restores the system's ---- */
typedef int64_t (*qd_clock_fn)(void);
typedef void (*qd_sleep_fn)(unsigned int seconds);
void qd_clock_set_hook(qd_clock_fn fn);
void qd_sleep_set_hook(qd_sleep_fn fn);

#ifdef __cplusplus
}
#endif

#endif /* QD_PLATFORM_CLOCK_H */
