/*
 * Call objects (qdqvr.h) in a libuv loop: a poll handle on the call's
 * descriptor with the interest it waits for, a timer for the time by which
 * it must be driven, and a callback when it is done. Header only, C99 and
 * C++; needs libuv (Debian's libuv1-dev).
 *
 *     QDQVR_UV_CALL *c = malloc(sizeof *c);
 *     QDQVR_UvStart(loop, c, QDQVR_CALL_QUERY_FLUX, NULL, on_done, myData);
 *     ... on_done(c, code): QDQVR_TakeCallResult(c->pCall, ...);
 *         QDQVR_DestroyCall(c->pCall); QDQVR_UvClose(c, on_closed);
 *     ... on_closed(handle): free(handle->data) (the QDQVR_UV_CALL).
 *
 * The library closes and opens the call's sockets while it is driven, so
 * the poll handle is stopped before every drive (libuv allows closing a
 * descriptor then) and started again on the descriptor the call waits on.
 *
 * POSIX: libuv's own header needs POSIX types (pthread_rwlock_t and
 * others), which a strict ISO C build (-std=c99, no feature macro) does
 * not declare. When the including file chose no feature set, this header
 * asks for POSIX.1-2008 (_POSIX_C_SOURCE 200809L) itself; that takes
 * effect only when it comes before every system header. Otherwise define
 * _POSIX_C_SOURCE 200809L (or _GNU_SOURCE) at the top of the file or on
 * the command line, or build with -std=gnu99.
 */
#ifndef QDQVR_UV_H
#define QDQVR_UV_H

/* A strict ISO C build declares no POSIX: ask for it, unless the file
 * chose a feature set of its own. (C++ compilers on Linux define
 * _GNU_SOURCE.) */
#if defined(__STRICT_ANSI__) && !defined(_POSIX_C_SOURCE) && !defined(_POSIX_SOURCE) && \
    !defined(_XOPEN_SOURCE) && !defined(_GNU_SOURCE) && !defined(_DEFAULT_SOURCE) &&    \
    !defined(_BSD_SOURCE) && !defined(_SVID_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdlib.h>
#include <uv.h>

#include "qdqvr.h"

typedef struct QDQVR_UV_CALL QDQVR_UV_CALL;
typedef void (*QDQVR_UV_DONE)(QDQVR_UV_CALL *pCall, int32_t lCode);

struct QDQVR_UV_CALL {
    uv_timer_t stTimer; /* its data is this record */
    uv_poll_t *pPoll;   /* on lFd, or null */
    int lFd;
    void *pCall; /* the call object */
    QDQVR_UV_DONE pfnDone;
    int32_t lCode; /* QDQVR_CALL_PENDING until done */
    void *pUser;   /* the host's */
};

static inline void QDQVR_UvFreeHandle(uv_handle_t *pHandle) { free(pHandle); }

static inline void QDQVR_UvDrive(QDQVR_UV_CALL *c, int32_t lEvents);

static inline void QDQVR_UvOnPoll(uv_poll_t *pPoll, int lStatus, int lEvents) {
    int32_t events = 0;
    if (lStatus < 0 || (lEvents & (UV_READABLE | UV_DISCONNECT)) != 0) events |= QDQVR_WAIT_READ;
    if (lStatus < 0 || (lEvents & UV_WRITABLE) != 0) events |= QDQVR_WAIT_WRITE;
    QDQVR_UvDrive((QDQVR_UV_CALL *)pPoll->data, events);
}

static inline void QDQVR_UvOnTimer(uv_timer_t *pTimer) {
    QDQVR_UvDrive((QDQVR_UV_CALL *)pTimer->data, 0);
}

/* Watches what the call waits for now, or reports it done. */
static inline void QDQVR_UvUpdate(QDQVR_UV_CALL *c) {
    QDQVR_CALL_WAIT wait;
    c->lCode = QDQVR_GetCallWait(c->pCall, &wait);
    if (c->pPoll != NULL && (c->lCode != QDQVR_CALL_PENDING || wait.lFd != c->lFd)) {
        uv_close((uv_handle_t *)c->pPoll, QDQVR_UvFreeHandle);
        c->pPoll = NULL;
        c->lFd = -1;
    }
    if (c->lCode != QDQVR_CALL_PENDING) {
        uv_timer_stop(&c->stTimer);
        c->pfnDone(c, c->lCode);
        return;
    }
    if (wait.lFd >= 0) {
        if (c->pPoll == NULL) {
            c->pPoll = (uv_poll_t *)malloc(sizeof(uv_poll_t));
            if (c->pPoll == NULL || uv_poll_init(c->stTimer.loop, c->pPoll, wait.lFd) != 0) {
                free(c->pPoll);
                c->pPoll = NULL;
                wait.ulTimeoutMs = 1; /* no handle: look again soon */
            } else {
                c->pPoll->data = c;
                c->lFd = wait.lFd;
            }
        }
        if (c->pPoll != NULL)
            uv_poll_start(c->pPoll,
                          (wait.lEvents & QDQVR_WAIT_READ) != 0 ? UV_READABLE : UV_WRITABLE,
                          QDQVR_UvOnPoll);
    }
    uv_timer_start(&c->stTimer, QDQVR_UvOnTimer, wait.ulTimeoutMs, 0);
}

static inline void QDQVR_UvDrive(QDQVR_UV_CALL *c, int32_t lEvents) {
    if (c->pPoll != NULL) uv_poll_stop(c->pPoll);
    QDQVR_DriveCall(c->pCall, lEvents);
    QDQVR_UvUpdate(c);
}

/* Starts a call of lKind on pTask in loop; pfnDone runs once it is done
 * (possibly before this returns). 0, or QDQVR_StartCall's code (pfnDone
 * is then not called and nothing needs closing). */
static inline int32_t QDQVR_UvStart(uv_loop_t *pLoop, QDQVR_UV_CALL *c, int32_t lKind, void *pTask,
                                    QDQVR_UV_DONE pfnDone, void *pUser) {
    int32_t rc;
    c->pPoll = NULL;
    c->lFd = -1;
    c->pfnDone = pfnDone;
    c->pUser = pUser;
    c->lCode = QDQVR_CALL_PENDING;
    rc = QDQVR_StartCall(lKind, pTask, &c->pCall);
    if (rc != 0) return rc;
    uv_timer_init(pLoop, &c->stTimer);
    c->stTimer.data = c;
    QDQVR_UvDrive(c, 0);
    return 0;
}

/* Once done (or to stop early: cancel the call object first): closes the
 * handles; pfnClosed then gets the timer, whose data is c. */
static inline void QDQVR_UvClose(QDQVR_UV_CALL *c, uv_close_cb pfnClosed) {
    if (c->pPoll != NULL) uv_close((uv_handle_t *)c->pPoll, QDQVR_UvFreeHandle);
    c->pPoll = NULL;
    uv_close((uv_handle_t *)&c->stTimer, pfnClosed);
}

#endif /* QDQVR_UV_H */
