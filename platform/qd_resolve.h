/*
 * Host names resolved off the calling thread. A lookup is a request with
 * a descriptor of its own (an eventfd) that turns readable, and stays so,
 * once the answer is there; the caller waits for it in its own poll or
 * event loop, takes the answer, or drops the request at any time (the
 * worker then discards the answer). Worker threads (at most
 * QD_RESOLVE_WORKERS, started at the first name, each ending when no
 * lookup waits) call the socket table's resolve operation, the system's:
 * the only other place that reaches the system resolver is
 * platform/qd_net. Answers are kept for QD_RESOLVE_CACHE_MS in a small
 * table (QD_RESOLVE_CACHE_ENTRIES names); failures are not kept. All the
 * records are fixed tables: nothing is allocated. When no request can be
 * made (every one in use, no descriptor, no worker can be started) the
 * lookup is made on the calling thread, as the system resolver makes it.
 * Not exported from the shared object.
 */
#ifndef QD_PLATFORM_RESOLVE_H
#define QD_PLATFORM_RESOLVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QD_RESOLVE_WORKERS 4
#define QD_RESOLVE_REQUESTS 64
#define QD_RESOLVE_CACHE_ENTRIES 16
#define QD_RESOLVE_CACHE_MS 30000u

/* What qd_resolve_start and qd_resolve_take give besides the answers of
 * qd_net_resolve (QD_NET_RESOLVED, QD_NET_NO_ENTRY, QD_NET_NO_IPV4). */
#define QD_RESOLVE_PENDING 1

typedef struct qd_resolve_request qd_resolve_request;

/* 1 when names go to the workers: the socket table resolves with the
 * system's operation and waits with poll. A table of a test or the fuzz
 * target resolves on the calling thread, as before. */
int qd_resolve_threaded(void);

/* Starts resolving pszHost (a name, not an address literal): an answer at
 * once (a cached one, or one made on this thread when no request can be
 * made; errno set after a failure), or QD_RESOLVE_PENDING with the request
 * in *ppRequest. */
int qd_resolve_start(const char *pszHost, uint32_t *pulAddr, qd_resolve_request **ppRequest);
/* The descriptor that turns readable once the request is answered. */
int qd_resolve_fd(const qd_resolve_request *pRequest);
/* QD_RESOLVE_PENDING while unanswered; else the answer (*pulAddr on
 * success; errno set to the lookup's after a failure), and the request is
 * the caller's no more. */
int qd_resolve_take(qd_resolve_request *pRequest, uint32_t *pulAddr);
/* Gives up an unanswered request (null is accepted): its descriptor is
 * not to be used any more. */
void qd_resolve_drop(qd_resolve_request *pRequest);

/* Gives up the request as qd_resolve_drop does, but its descriptor
 * stays open and turns readable now: the caller's to close
 * (qd_net_wake_close), for a watcher that must see a wake and no reused
 * number. -1 for a null request. */
int qd_resolve_drop_keep(qd_resolve_request *pRequest);

/* ---- Test hooks ---- */
/* Forgets the cached answers. */
void qd_resolve_forget(void);
/* Waits until no lookup is under way and every worker has ended. */
void qd_resolve_quiesce(void);

#ifdef __cplusplus
}
#endif

#endif /* QD_PLATFORM_RESOLVE_H */
