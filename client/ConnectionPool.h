/*
 * Kept-alive connections shared by call objects, per server (host text and
 * port as the records hold them). A call object takes an idle one before it
 * connects, and gives its connection back when it is done after a reply
 * that kept it alive with nothing more in its parser. An idle connection is
 * closed once it has been idle for the idle time-out
 * (QDQVR_SetPoolIdleTimeout) by a reaper thread that runs while the pool
 * holds any; beyond CONNECTION_POOL_PER_SERVER per server the oldest is
 * closed. One mutex guards the table, held for its edits only; sockets are
 * closed outside it. Only the system's sockets on a table that
 * polls are kept (a test's or the fuzz target's table never). The blocking
 * calls keep their own two records and do not use it. Not exported, apart
 * from the two calls in qdqvr.h.
 */
#ifndef QD_CLIENT_CONNECTION_POOL_H
#define QD_CLIENT_CONNECTION_POOL_H

#include <stdint.h>

#include "qdqvr.h"

/* Idle connections kept per server, and in all. */
#define CONNECTION_POOL_PER_SERVER QDQVR_POOL_PER_SERVER
#define CONNECTION_POOL_SLOTS 32

/* An idle connection to the server, the one given back last first: its
 * descriptor, or -1. One the server closed meanwhile is taken too (the
 * transport's send rules handle it, as on a kept-alive record). */
int ConnectionPool_Take(const char *pszHost, uint16_t usPort);
/* Keeps the connection idle for the server, or closes it (a table whose
 * sockets are not the system's, no reaper thread). */
void ConnectionPool_Give(const char *pszHost, uint16_t usPort, int lFd);
/* Closes every idle connection and stops the reaper. */
void ConnectionPool_Empty(void);
/* Idle connections held now (for tests). */
int ConnectionPool_Count(void);

#endif /* QD_CLIENT_CONNECTION_POOL_H */
