/*
 * The library's own threads (the resolver's workers and the connection
 * pool's reaper), started with every signal blocked, so that the host's
 * signals are never delivered to them. A start that fails is a result, never an abort; a
 * test hook makes it fail on demand. Not exported from the shared object.
 */
#ifndef QD_PLATFORM_THREAD_H
#define QD_PLATFORM_THREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts pfnMain(pArg) on a new joinable thread: 0, or -1 when it cannot be
 * created (or the test hook says so). */
int qd_thread_start(pthread_t *pThread, void *(*pfnMain)(void *), void *pArg);
/* Waits for a thread started above to end. */
void qd_thread_join(pthread_t stThread);

/* The longest wait qd_thread_wait takes. */
#define QD_THREAD_WAIT_LONGEST_MS 999u
/* Waits on a condition (its mutex held) until it is signalled, ulMs (at
 * most QD_THREAD_WAIT_LONGEST_MS) have passed, or the system wakes it early:
 * callers test their predicate in a loop around it. The one condition wait
 * of the library, so that an endless wait needs no import of its own. */
void qd_thread_wait(pthread_cond_t *pCond, pthread_mutex_t *pMutex, uint32_t ulMs);

/* ---- Test hook ---- */
/* Non-zero: every start fails from now on, as if the system refused. */
void qd_thread_set_fail(int bFail);

#ifdef __cplusplus
}
#endif

#endif /* QD_PLATFORM_THREAD_H */
