// Threads of the library: signals blocked, failures returned.
#include "platform/qd_thread.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>

namespace {
std::atomic<int> g_bFailStarts{0};
}  // namespace

extern "C" {

int qd_thread_start(pthread_t *pThread, void *(*pfnMain)(void *), void *pArg) {
    if (g_bFailStarts.load(std::memory_order_relaxed) != 0) return -1;
    // The new thread inherits the mask in place while it is created: block
    // everything for it, then give this thread its own mask back.
    // Every bit set: the C library leaves out the signals it keeps for
    // itself, as it does for a sigfillset() set.
    sigset_t all, previous;
    memset(&all, 0xff, sizeof all);
    if (pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return -1;
    const int rc = pthread_create(pThread, nullptr, pfnMain, pArg);
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc == 0 ? 0 : -1;
}

void qd_thread_join(pthread_t stThread) { (void)pthread_join(stThread, nullptr); }

void qd_thread_wait(pthread_cond_t *pCond, pthread_mutex_t *pMutex, uint32_t ulMs) {
    // A condition made with the defaults times out on the real-time clock.
    // Below a second the nanoseconds carry at most once.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += static_cast<long>(ulMs) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    (void)pthread_cond_timedwait(pCond, pMutex, &until);
}

void qd_thread_set_fail(int bFail) { g_bFailStarts.store(bFail, std::memory_order_relaxed); }

}  // extern "C"
