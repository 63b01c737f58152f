/*
 * Transport of the query client: connect a connection record, send one
 * request package, receive one reply package. Used by the service calls;
 * not exported. (The records and the connect / disconnect calls are in
 * qdqvr.h.)
 */
#ifndef QD_CLIENT_HUB_CONNECTION_H
#define QD_CLIENT_HUB_CONNECTION_H

#include "qdqvr.h"

/* Size of one receive: chunks of at most this many bytes go to the parser.
 * Large enough for a whole typical reply (the parser's first buffer is as
 * large), so that a kept-alive call costs the system calls of its bytes and
 * no more: each receive is a system call, and reading a reply of a few
 * hundred bytes 128 at a time took three where one does. */
#define QD_HUB_RECV_CHUNK 4096
/* Consecutive time-outs or interruptions retried before a receive fails. */
#define QD_HUB_RECV_RETRIES 5

/* 1 when the record was set up by QDQVR_ConnectVipHub (it has a parser). */
int HubConnection_IsReady(const HubConnection *pRecord);

/* The record's socket when it may carry another request (open after a
 * reply that kept it alive, nothing behind that reply in the parser),
 * taken out of the record; else -1, the socket closed and the parser
 * reset. */
int HubConnection_Detach(HubConnection *pRecord);

/* A blocking call's hold on one of the blocking client's records (other
 * records need none): CALL_GO_ON once the call holds it, or the call's
 * stop (cancel, deadline) that came while another call held it. Free
 * gives it back. A call holds one record at a time. */
int HubConnection_Hold(HubConnection *pRecord, struct CallState *pState);
void HubConnection_Free(HubConnection *pRecord);
/* Copies a record's server (host, port, and its parser pointer as the
 * sign that it is ready) under the lock that QDQVR_ConnectVipHub changes
 * records under; the copy has no socket. Never waits for a call. */
void HubConnection_CopyServer(const HubConnection *pRecord, HubConnection *pCopy);

/* Encodes the package and sends all of it, connecting when needed and
 * trying once more over a fresh connection: 0, 2, 101 to 105 (106 for a
 * record without parser). The caller keeps its reference. */
int32_t HubConnection_SendPackage(HubConnection *pRecord, void *pPackage);

/* Receives one reply of the expected type: 0 with the reply (its
 * reference passes to the caller), or 2 (an allocation failed while the
 * parser took the reply in), 7, 106, 107, 108 with null. When
 * plStatus is given it receives the HTTP status of the reply taken, or
 * after a failure the status the parser holds (that of a refused reply;
 * -1 when none was read). The status is taken before the reply leaves the
 * parser: bytes buffered behind the reply are parsed as the start of the
 * next one then, which forgets the status of the reply taken. */
int32_t HubConnection_ReceivePackage(HubConnection *pRecord, QDVIP_COMMAND_TYPE eExpectType,
                                     void **ppReply, int32_t *plStatus = nullptr);

/* ---- The exchange machine under both ----
 * One send phase (encode, connect when needed, send, once more over a new
 * connection) or receive phase (read into the parser, time-outs retried
 * after a pause) on a record, fed readiness and the clock. Start it, then
 * drive it with what happened until it is done, asking it between drives
 * what it waits for. */

/* What a drive reports happened (and what a wait is for). */
enum { HUB_WAIT_READ = 1, HUB_WAIT_WRITE = 2, HUB_PAUSE_OVER = 4 };
/* With HUB_WAIT_READ from the blocking driver: the receive may wait in its
 * first read, the socket taking blocking reads (one system call where a
 * poll and a read were two). */
enum { HUB_READ_WAITS = 8 };
enum { HUB_EXCHANGE_WAITING = 0, HUB_EXCHANGE_DONE = 1 };

typedef struct HubWait {
    int32_t lFd;      /* the socket, or -1 for a wait on time alone */
    int32_t lEvents;  /* HUB_WAIT_READ or HUB_WAIT_WRITE; 0: time alone */
    uint32_t ulForMs; /* how long at most, from now */
} HubWait;

/* Requests whose encode length fits are encoded into the exchange itself:
 * nearly all are a few hundred bytes. */
#define HUB_EXCHANGE_STACK_REQUEST 1024

typedef struct HubExchange {
    struct CallState *pState; /* the call it works for (its own, never shared) */
    HubConnection *pRecord;
    void *pPackage;
    QDVIP_COMMAND_TYPE eExpectType;
    int32_t eStep;
    int32_t bReceive;
    int32_t lFailCode; /* a failing send's code: -1 first, 105 the second time */
    int32_t lRetries;
    int32_t lCode;   /* once done */
    int32_t lStatus; /* the parser's status after a receive, else -1 */
    void *pReply;    /* the reply once a receive is done with 0 */
    char *pBuffer;
    int32_t lLength;
    int32_t lSent;
    int32_t bNonBlocking;
    int32_t bTraced; /* the reply's trace has begun */
    uint32_t ulWaitStartMs;
    uint32_t ulWaitForMs;
    uint32_t ulConnectStartMs;
    uint32_t ulConnectBudgetMs; /* a connect after a lookup: the time of both */
    uint32_t ulLookupMs;        /* what the name's lookup took of it */
    int32_t bLookedUp;          /* the address came from a lookup's wait */
    int32_t bDeadlineBound;     /* the wait under way ends at the deadline */
    int32_t bAddressSet;        /* the connect found the record's address */
    int32_t bHungUp;            /* a cancel may have hung the socket up */
    void *pLookup;              /* the name's lookup under way (qd_resolve_request) */
    HubWait stWait;
    char abStack[HUB_EXCHANGE_STACK_REQUEST];
} HubExchange;

/* Starts a send phase for the call of pState (0, or the code it ended
 * with at once: 2, 106): encodes the request (reading the identity: the
 * caller holds the identity lock) and makes no system call but a close of
 * a connection out of step; the first drive goes on from there. */
int32_t HubExchange_StartSend(HubExchange *pEx, struct CallState *pState, HubConnection *pRecord,
                              void *pPackage);
/* Starts a receive phase (done at once with 106 without a socket). */
void HubExchange_StartReceive(HubExchange *pEx, struct CallState *pState, HubConnection *pRecord,
                              QDVIP_COMMAND_TYPE eExpectType);
/* Drives it with what happened (HUB_WAIT_*, HUB_PAUSE_OVER, or 0 when the
 * wait's time ran out or it was woken): HUB_EXCHANGE_DONE with lCode set,
 * or HUB_EXCHANGE_WAITING. */
int HubExchange_Drive(HubExchange *pEx, int32_t lReady);
/* The same for a driver that drives a receive over several turns of its
 * own loop: the trace of the reply's pieces runs across the drives. */
int HubExchange_DriveTraced(HubExchange *pEx, int32_t lReady);
/* One wait on this thread for what it waits for (poll on the socket and
 * the cancel's wake-up descriptor, or a pause): what happened, for the
 * next drive. */
int32_t HubExchange_Await(HubExchange *pEx);
/* What it waits for now. */
const HubWait *HubExchange_Wait(HubExchange *pEx);
/* Frees what it holds (a reply not taken included). */
void HubExchange_End(HubExchange *pEx);

#endif /* QD_CLIENT_HUB_CONNECTION_H */
