/*
 * Call objects (qdqvr.h) in a plain epoll loop: a few inline functions that
 * keep one call's descriptor registered with the interest it waits for and
 * its due time, and drive it with what epoll reported. Header only, C99 and
 * C++; Linux.
 *
 *     QDQVR_EPOLL_CALL c;
 *     QDQVR_EpollStart(epfd, &c, QDQVR_CALL_QUERY_FLUX, NULL, myData);
 *     loop: n = epoll_wait(epfd, events, max, QDQVR_EpollTimeout(&c, ...));
 *           each event: QDQVR_EpollDrive(epfd, event.data.ptr, event.events);
 *           each call whose time came: QDQVR_EpollDrive(epfd, call, 0);
 *           a call whose drive gave a code >= 0 is done: take its result,
 *           QDQVR_EpollDone(epfd, call).
 *
 * Level-triggered (a drive reads until the socket would block, so a loop
 * of the host's own may use EPOLLET as well). One call's functions on one
 * thread at a time; calls on different threads may share an epoll
 * descriptor. epoll_event.data.ptr is the QDQVR_EPOLL_CALL. A drive may
 * close the call's descriptor or give its connection to the pool, where a
 * call on another thread may take it at once (under the same number): so
 * the adapter takes the descriptor out of the set before every drive (and
 * before a cancel, QDQVR_EpollCancel) and registers what the call waits
 * for after it. Never drive a call with QDQVR_DriveCall directly while its
 * descriptor is in a shared set.
 *
 * POSIX: QDQVR_EpollNowMs reads clock_gettime (CLOCK_MONOTONIC), which a
 * strict ISO C build (-std=c99, no feature macro) does not declare. When
 * the including file chose no feature set, this header asks for
 * POSIX.1-2008 (_POSIX_C_SOURCE 200809L) itself; that takes effect only
 * when it comes before every system header. Otherwise define
 * _POSIX_C_SOURCE 200809L (or _GNU_SOURCE) at the top of the file or on
 * the command line, or build with -std=gnu99; a build where the
 * declarations are still missing stops with an #error that says so.
 */
#ifndef QDQVR_EPOLL_H
#define QDQVR_EPOLL_H

/* A strict ISO C build declares no POSIX: ask for it, unless the file
 * chose a feature set of its own. (C++ compilers on Linux define
 * _GNU_SOURCE.) */
#if defined(__STRICT_ANSI__) && !defined(_POSIX_C_SOURCE) && !defined(_POSIX_SOURCE) && \
    !defined(_XOPEN_SOURCE) && !defined(_GNU_SOURCE) && !defined(_DEFAULT_SOURCE) &&    \
    !defined(_BSD_SOURCE) && !defined(_SVID_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdint.h>
#include <sys/epoll.h>
#include <time.h>

#if !defined(CLOCK_MONOTONIC)
#error \
    "qdqvr_epoll.h needs POSIX's clock_gettime: define _POSIX_C_SOURCE 200809L before the first #include (or build with -std=gnu99)"
#endif

#include "qdqvr.h"

typedef struct QDQVR_EPOLL_CALL {
    void *pCall;     /* the call object */
    int lFd;         /* the descriptor registered for it, or -1 */
    int64_t llDueMs; /* when it must be driven (QDQVR_EpollNowMs), or -1 */
    int32_t lCode;   /* QDQVR_CALL_PENDING until done, then its code */
    void *pUser;     /* the host's */
} QDQVR_EPOLL_CALL;

/* Milliseconds of CLOCK_MONOTONIC. */
static inline int64_t QDQVR_EpollNowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Takes the call's descriptor out of the set (before a drive or a cancel
 * may end its hold on it). */
static inline void QDQVR_EpollDone(int epfd, QDQVR_EPOLL_CALL *c) {
    if (c->lFd != -1) epoll_ctl(epfd, EPOLL_CTL_DEL, c->lFd, NULL);
    c->lFd = -1;
}

/* Registers what the call waits for now; its code (QDQVR_CALL_PENDING
 * while it runs). The call's descriptor must not be in the set. */
static inline int32_t QDQVR_EpollUpdate(int epfd, QDQVR_EPOLL_CALL *c) {
    QDQVR_CALL_WAIT wait;
    QDQVR_EpollDone(epfd, c);
    c->lCode = QDQVR_GetCallWait(c->pCall, &wait);
    c->llDueMs = -1;
    if (c->lCode != QDQVR_CALL_PENDING) return c->lCode;
    if (wait.lFd >= 0) {
        struct epoll_event ev;
        ev.events = (wait.lEvents & QDQVR_WAIT_READ) != 0 ? EPOLLIN : EPOLLOUT;
        ev.data.ptr = c;
        epoll_ctl(epfd, EPOLL_CTL_ADD, wait.lFd, &ev);
        c->lFd = wait.lFd;
    }
    c->llDueMs = QDQVR_EpollNowMs() + wait.ulTimeoutMs;
    return c->lCode;
}

/* Drives the call with what epoll reported (0 when its time came): takes
 * its descriptor out of the set first, then registers what it waits for
 * next; its code. */
static inline int32_t QDQVR_EpollDrive(int epfd, QDQVR_EPOLL_CALL *c, uint32_t ulEpollEvents) {
    int32_t events = 0;
    if ((ulEpollEvents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) events |= QDQVR_WAIT_READ;
    if ((ulEpollEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) events |= QDQVR_WAIT_WRITE;
    QDQVR_EpollDone(epfd, c);
    QDQVR_DriveCall(c->pCall, events);
    return QDQVR_EpollUpdate(epfd, c);
}

/* Cancels the call from its own thread (QDQVR_CancelCallObject), its
 * descriptor out of the set first; the call is done (its code). */
static inline int32_t QDQVR_EpollCancel(int epfd, QDQVR_EPOLL_CALL *c) {
    QDQVR_EpollDone(epfd, c);
    QDQVR_CancelCallObject(c->pCall);
    return QDQVR_EpollUpdate(epfd, c);
}

/* Starts a call of lKind on pTask and drives it as far as it goes: 0 with
 * *c set up (its lCode may already be the code), or QDQVR_StartCall's
 * code. */
static inline int32_t QDQVR_EpollStart(int epfd, QDQVR_EPOLL_CALL *c, int32_t lKind, void *pTask,
                                       void *pUser) {
    c->lFd = -1;
    c->llDueMs = -1;
    c->pUser = pUser;
    const int32_t rc = QDQVR_StartCall(lKind, pTask, &c->pCall);
    if (rc != 0) return rc;
    QDQVR_EpollDrive(epfd, c, 0);
    return 0;
}

/* The epoll_wait time-out that the nearest due time asks for, given the
 * nearest so far (-1: none). */
static inline int QDQVR_EpollTimeout(const QDQVR_EPOLL_CALL *c, int lSoFar) {
    if (c->lCode != QDQVR_CALL_PENDING || c->llDueMs < 0) return lSoFar;
    int64_t left = c->llDueMs - QDQVR_EpollNowMs();
    if (left < 0) left = 0;
    if (left > 0x7FFFFFFF) left = 0x7FFFFFFF;
    return lSoFar < 0 || (int)left < lSoFar ? (int)left : lSoFar;
}

#endif /* QDQVR_EPOLL_H */
