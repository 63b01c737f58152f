/*
 * Query client: the synchronous QDQVR_* calls a host makes while it
 * downloads. Each service call is one blocking exchange with the VIP server
 * (HTTP/JSON) or the CDN hub (Shub), returns one of the result codes below,
 * and hands the caller a result record that it frees with the call's
 * destroy function.
 *
 * A session: the four QDQVR_Set* calls; QDQVR_ConnectVipHub with both
 * servers; a querying task per download (QDQVR_CreateQueryingTask); any
 * service calls, each result freed with its destroy function; then
 * QDQVR_DestoryQueryingTask and QDQVR_DisconnectVipHub. Sockets open on
 * the first request and stay open while the VIP server keeps them alive.
 *
 * Service calls block. A call that ends with a transport code (101 to 108)
 * is run once more over a fresh connection before it returns; the *Impl
 * forms make one attempt only, and no collect report. Each send may wait
 * 10 s, a receive 2 s per read with up to five one-second pauses
 * (about 17 s for a server that never answers; a pause ends as soon as the
 * reply, or the server's close, arrives), each connect 10 s
 * (QDQVR_SetConnectTimeout), and every public call, both attempts and any
 * collect report included, ends by its deadline (QDQVR_SetCallTimeout):
 * under the defaults no call takes more than 60 s plus 50 ms (a host
 * name's lookup included: it runs on a thread of the library, within the
 * connect's time). QDQVR_CancelCall stops a call from outside (109). A
 * call's status pointer, when given, gets
 * -1 before the request and then the HTTP status the parser last read,
 * also for a refused reply (7). Outputs, the status pointer included, are
 * left alone when a call fails its argument, identity or commit check (1,
 * 3 to 6, 8), or finds its server not registered (106 before
 * QDQVR_ConnectVipHub or after QDQVR_DisconnectVipHub); set result
 * pointers to null before the call.
 *
 * What a second attempt means: a transport code says the reply did not
 * arrive, not that the request did not, so the second attempt may bring a
 * request to the server twice. Only commit accelerate charges the account
 * (queries, the channel call, CDN calls and collect reports charge
 * nothing; collect reports are never attempted twice). The reference
 * server charges a resource once per account however often it is
 * committed; a host that cannot rely on that calls
 * QDQVR_CommitAccelerateImpl, which makes one attempt (docs/protocols.md).
 *
 * Threads. Every call may be made from any thread, and calls on several
 * threads run at once:
 * - Blocking calls on the two connection records (the CDN hub's and the
 *   VIP server's) run at once; a blocking call on a record that a call on
 *   another thread is using waits for it to end, within its own deadline
 *   and cancel (105 with ETIMEDOUT saved, or 109). QDQVR_ConnectVipHub
 *   and QDQVR_DisconnectVipHub wait for the blocking calls in progress.
 * - Call objects (below) share nothing with the blocking calls and with
 *   each other: they run beside them, each object driven by one thread at
 *   a time, different objects on different threads at once.
 * - The identity setters, the field controls (time-outs, trace handler)
 *   and the cancels are safe from any thread while calls run: a request
 *   reads one consistent identity (never part of an old token and part of
 *   a new one); a call uses the trace handler set when it began.
 * - QDQVR_CancelCall is also safe from a signal handler.
 * - The exported g_ulEnvFlag and g_lErrorNo are written by the setters
 *   and the blocking calls on their own threads: a host that reads them
 *   while another thread may write them reads them atomically
 *   (__atomic_load_n(&g_lErrorNo, __ATOMIC_RELAXED); or QDQVR_GetErrorNo,
 *   which does), as a plain read then races that write.
 * The package layer's rules (qdvip_api.h) are unchanged.
 */
#ifndef QDQVR_H
#define QDQVR_H

#include "qdvip_types.h"

QD_EXTERN_C_BEGIN

/* Result codes of every QDQVR_* call (QDQVR_StrError gives each a text).
 * Server refusals are not call failures: the call returns QDQVR_OK and
 * the server's code travels in the record's lResult. */
enum {
    QDQVR_OK = 0,
    QDQVR_E_ARGUMENT = 1,      /* missing argument */
    QDQVR_E_NOMEM = 2,         /* allocation (also while taking in a reply), package
                                * creation or encoding failed */
    QDQVR_E_NO_TOKEN = 3,      /* access token not set */
    QDQVR_E_NO_PEERID = 4,     /* peer id not set */
    QDQVR_E_NO_VERSION = 5,    /* client version not set (CDN calls) */
    QDQVR_E_NO_PARTNERID = 6,  /* partner id not set */
    QDQVR_E_REPLY = 7,         /* reply refused: status not 200, wrong kind, undecodable */
    QDQVR_E_NOT_COMMITTED = 8, /* query VIP server before a successful commit accelerate */
    /* Transport codes; all but 103 and 109 also save errno for QDQVR_GetErrorNo,
     * and so does 106 except for a server not registered (nothing was
     * tried, so nothing is saved); 108 saves 0 (an orderly close is no
     * system error). */
    QDQVR_E_CONNECT = 101,       /* connect failed */
    QDQVR_E_RESOLVE = 102,       /* host name not resolvable */
    QDQVR_E_ADDRESS_TYPE = 103,  /* the name has no IPv4 address */
    QDQVR_E_SOCKET = 104,        /* no socket */
    QDQVR_E_SEND = 105,          /* send failed, also on a fresh connection */
    QDQVR_E_NOT_CONNECTED = 106, /* the server is not registered: no QDQVR_ConnectVipHub
                                  * before the call, or QDQVR_DisconnectVipHub since
                                  * (what a host meets); or no open connection when
                                  * the reply was to be received */
    QDQVR_E_RECEIVE = 107,       /* receive failed or timed out six times in a row */
    QDQVR_E_CLOSED = 108,        /* server closed before a complete reply */
    QDQVR_E_CANCELLED = 109,     /* cancelled by QDQVR_CancelCall (an addition) */
    QDQVR_E_TOO_LONG = 110       /* a task's URL does not fit its field (an addition) */
};

/* Bits of g_ulEnvFlag: which identity values were supplied (set by the
 * QDQVR_Set* calls; only QDQVR_ClearUserAccessToken clears one, the
 * token's). */
enum { QDQVR_ENV_VERSION = 1, QDQVR_ENV_PEERID = 2, QDQVR_ENV_PARTNERID = 4, QDQVR_ENV_TOKEN = 8 };

QD_API extern uint32_t g_ulEnvFlag;
/* errno of the last transport failure of a blocking call (0 after 108,
 * see QDQVR_GetErrorNo); a success does not clear it. Call objects keep
 * their own (QDQVR_GetCallErrorNo). */
QD_API extern int32_t g_lErrorNo;

/* An IPv4 socket address, laid out as the system's sockaddr_in. */
typedef struct QDQVR_SOCKADDR_IN {
    uint16_t usFamily;
    uint16_t usPort; /* network byte order */
    uint32_t ulAddr; /* network byte order */
    unsigned char abZero[8];
} QDQVR_SOCKADDR_IN;

/* One server connection record: host, port, socket and reply parser.
 * Owned by the library; read it, never write it. */
typedef struct HubConnection {
    char szHost[128];
    uint16_t usPort;
    QDQVR_SOCKADDR_IN stAddr;
    int32_t lSocket; /* -1 when no socket is open */
    void *pParser;
} HubConnection;

QD_API extern HubConnection g_CdnManager;         /* the CDN hub (Shub) */
QD_API extern HubConnection g_VipClientInterface; /* the VIP server (HTTP) */

/* A server as the host names it; the connect call copies the host. */
typedef struct QDQVR_SERVER_ADDRESS {
    const char *pszHost; /* host name, dotted IPv4 or IPv6, under 128 bytes */
    uint16_t usPort;     /* host byte order */
} QDQVR_SERVER_ADDRESS;

/* Result records. Each is allocated by its call and belongs to the caller,
 * with every text and array in it, until its destroy function. lResult is
 * the server's result code (0 success; see docs/protocols.md), lTokenError
 * its token refusal code. Arrays hold exactly their count of entries. */

/* Commit accelerate: the account's figures after the commit and the
 * task's answer. */
typedef struct QDQVR_ACCELERATE_PAY_STATUS {
    int32_t lResult;
    int32_t lTokenError;
    char *pszMessage;
    int64_t llCapacity;
    int64_t llRemain;
    int64_t llNeeded;     /* traffic the committed tasks need */
    uint16_t wReserved;   /* always 0 */
    int64_t llTaskNeeded; /* the task's answer: traffic it needs, */
    uint8_t byTaskExist;  /* 1 when the service holds it, */
    uint32_t ulTaskCode;  /* its code and */
    char *pszTaskDesc;    /* description (all 0 / null without one) */
} QDQVR_ACCELERATE_PAY_STATUS;

/* Query high speed flux: the account's traffic figures. */
typedef struct QUERY_VIP_HIGH_SPEED_FLUX_RESULT {
    int32_t lResult;
    int32_t lTokenError;
    char *pszMessage;
    int64_t llCapacity;
    int64_t llRemain;
} QUERY_VIP_HIGH_SPEED_FLUX_RESULT;

/* Query accelerate CDN peer: the hub's result and the peers of the task's
 * resource (pPeers may be null when lPeerCount is 0). */
typedef struct QDQVR_CDN_PEER_RESOURCE_INFO {
    int32_t lResult; /* the hub's 16-bit result, not mapped */
    int32_t lPeerCount;
    VipPeerEntry *pPeers;
} QDQVR_CDN_PEER_RESOURCE_INFO;

/* Query VIP server: where to fetch the task's resource (texts may be
 * null). lResult -1 means the VIP server is unavailable. */
typedef struct QDQVR_QUERY_VIP_SERVER_RESULT {
    int32_t lResult;
    int32_t lTokenError;
    char *pszMessage;
    char *pszVipUrl;
    char *pszCookie;
} QDQVR_QUERY_VIP_SERVER_RESULT;

/* Enter the high speed channel: figures, a verification text, and the
 * peers and servers that serve the task (each server's texts its own). */
typedef struct QDQVR_QUERY_VIP_RESOURCE_RESULT {
    int32_t lResult;
    int32_t lTokenError;
    uint32_t ulCode; /* the task's code in the channel reply */
    char *pszMessage;
    char *pszVerifyInfo;
    int64_t llCapacity;
    int64_t llRemain;
    int64_t llNeeded;
    int32_t lPeerCount;
    VipPeerEntry *pPeers;
    int32_t lServerCount;
    VipServerEntry *pServers;
} QDQVR_QUERY_VIP_RESOURCE_RESULT;

/* ---- Settings, version, error number ---- */
/* The version of these headers: the text QDQVR_GetVersion returns from a
 * library of the same version, and its four numbers. A host compares the
 * two at start, so that a program built against one version and run with
 * another shared object is noticed (the SONAME changes only with the
 * interface generation, not with each version):
 *     if (strcmp(QDQVR_GetVersion(), QDQVR_VERSION) != 0) ...
 * The build checks that these agree with the project's version. */
#define QDQVR_VERSION "1.0.2.60"
#define QDQVR_VERSION_MAJOR 1
#define QDQVR_VERSION_MINOR 0
#define QDQVR_VERSION_PATCH 2
#define QDQVR_VERSION_BUILD 60
/* The library's version text, "1.0.2.60": a static buffer, do not free. */
QD_API const char *QDQVR_GetVersion(void);
/* The four identity setters: copy the value for every later request and
 * set its g_ulEnvFlag bit. 0, or 1 for a null or empty argument (nothing
 * changes). Call them before the first service call; again to replace.
 * Texts, these and a task's, are sent as given: give them in UTF-8 (URLs
 * percent-encoded). In a JSON body every byte stays as it is except the
 * escaped ones (\" \\ \/ \b \f \n \r \t, and \u00XX for the other bytes
 * below 0x20, which every JSON reader turns back into the same byte), so
 * the body is always JSON; bytes of 0x80 and above are not checked, and a
 * server may refuse a text that is not UTF-8. */
/* The host application's version text, "a.b.c.d" (needed by CDN calls). */
QD_API int32_t QDQVR_SetCorvaneVersion(const char *pszVersion);
/* The 16-byte peer id; exactly 16 bytes are read, only the first is
 * tested (a first byte of 0 is refused). Needed by every service call. */
QD_API int32_t QDQVR_SetPeerId(const unsigned char *pbPeerId);
/* The partner id (needed by VIP server calls). */
QD_API int32_t QDQVR_SetPartnerId(const char *pszPartnerId);
/* The user's access token (needed by VIP server calls). */
QD_API int32_t QDQVR_SetUserAccessToken(const char *pszAccessToken);
/* Logs the user out (an addition): wipes the access token from memory and
 * clears QDQVR_ENV_TOKEN, so a call that needs the token fails with 3 as
 * before any was set. Requests already encoded keep what they read. 0. */
QD_API int32_t QDQVR_ClearUserAccessToken(void);
/* g_lErrorNo: errno of the last transport failure of a blocking call that
 * saved one, or EAGAIN after a receive time-out that ran out in full
 * (2 s), also when the retry after it succeeded. A shorter wait saves
 * nothing. After 108 (the server closed the connection in order) it is 0:
 * no system call failed, so there is no error number, and 0 replaces what
 * an earlier failure left. Call objects never write it (see
 * QDQVR_GetCallErrorNo). */
QD_API int32_t QDQVR_GetErrorNo(void);

/* ---- Connections ---- */
/* Registers the CDN hub and/or the VIP server (either may be null: that
 * record stays as it was) and makes their reply parsers; opens no socket.
 * A record registered before is closed and replaced. Stores 1 in
 * *plConnected on success (pass it to QDQVR_DisconnectVipHub), 0 on
 * failure. A host text is a dotted-decimal IPv4 address (four parts 0 to
 * 255, no leading zeros), a DNS name (letters, digits, '-' and '_', labels
 * of 1 to 63 characters, one trailing dot allowed; not ending in a
 * numeric label, which address conversion would read as an IPv4 address
 * in another form, such as 127.1 or 0x7f.1) or an IPv6 literal (which
 * connects with 103, the record holding IPv4 only). 0; 1 (null
 * plConnected, null host, host of 128 bytes or more, or a host text of
 * none of these forms: neither record changed); 2 (no memory; neither
 * record changed). */
QD_API int32_t QDQVR_ConnectVipHub(const QDQVR_SERVER_ADDRESS *pHub,
                                   const QDQVR_SERVER_ADDRESS *pServer, int32_t *plConnected);
/* Closes both sockets and frees both parsers. 0, or 1 when lConnected is
 * 0 (nothing is closed). Service calls after it return 106. */
QD_API int32_t QDQVR_DisconnectVipHub(int32_t lConnected);

/* ---- Querying task ---- */
/* A new querying task for one download in *ppTask, freed with
 * QDQVR_DestoryQueryingTask. Every argument is copied: texts may be null
 * (sent empty), and are sent as given (UTF-8, URLs percent-encoded; see
 * the identity setters). The URL, refer URL and cookies hold at most 1023 bytes:
 * a longer URL is refused with 110 (a cut URL names another resource); a
 * longer refer URL is left empty (a cut one names another page); of a
 * longer cookie text the whole "name=value" pairs are kept, in their
 * order, each while it fits the room left (a pair that does not fit is
 * dropped, a later shorter one may still be kept), joined by "; " with the
 * blanks around each pair and empty pairs dropped (a cookie text that fits
 * is kept byte for byte). Both travel only in collect reports. The file
 * name is cut to at most 127 bytes, never inside a UTF-8 character. cid
 * and gcid are 20 bytes read only when their byHas flag is non-zero and
 * the pointer is not null. ulUnused is not read. 0, 1 (null ppTask), 110
 * (URL too long) or 2; *ppTask untouched on failure. */
QD_API int32_t QDQVR_CreateQueryingTask(uint32_t ulUnused, const char *pszUrl,
                                        const char *pszFileName, const unsigned char *pbCid,
                                        uint8_t byHasCid, const unsigned char *pbGcid,
                                        uint8_t byHasGcid, uint64_t ullFileSize,
                                        const char *pszReferUrl, const char *pszCookies,
                                        void **ppTask);
/* Frees a task (null is accepted); 0. */
QD_API int32_t QDQVR_DestoryQueryingTask(void *pTask);

/* ---- VIP server calls ----
 * Each needs the peer id, partner id and access token (else 4, 6, 3) and
 * a registered VIP server; results and codes as in the header comment. */
/* The mapping of server results into lResult (documented in qdvip_api.h,
 * where the package layer declares it). */
QD_API int32_t GetServerErrorCode(uint32_t ulCode, QDVIP_COMMAND_TYPE eType);

/* Commits the task for acceleration and returns the account's figures
 * and the task's answer in *ppResult. A server result of 0 allows
 * QDQVR_QueryAccelerateVipServer on this task. 0 or a result code. */
QD_API int32_t QDQVR_CommitAccelerate(void *pTask, QDQVR_ACCELERATE_PAY_STATUS **ppResult,
                                      int32_t *plStatus);
QD_API int32_t QDQVR_CommitAccelerateImpl(void *pTask, QDQVR_ACCELERATE_PAY_STATUS **ppResult,
                                          int32_t *plStatus);
/* Frees the record and its texts (null is accepted); 0. */
QD_API int32_t QDQVR_DestroyAcceleratePayStatus(QDQVR_ACCELERATE_PAY_STATUS *pResult);

/* The account's traffic figures in *ppResult. 0 or a result code. */
QD_API int32_t QDQVR_QueryVipHighSpeedFlux(QUERY_VIP_HIGH_SPEED_FLUX_RESULT **ppResult,
                                           int32_t *plStatus);
QD_API int32_t QDQVR_QueryVipHighSpeedFluxImpl(QUERY_VIP_HIGH_SPEED_FLUX_RESULT **ppResult,
                                               int32_t *plStatus);
/* Frees the record and its message (null is accepted); 0. */
QD_API int32_t QDQVR_DestroyQueryVipHighSpeedFluxResult(QUERY_VIP_HIGH_SPEED_FLUX_RESULT *pResult);

/* Reports a task the service does not hold yet, with its referring page
 * and cookies. One attempt only (both forms). 0 or a result code. */
QD_API int32_t QDQVR_CommitCollectTask(void *pTask);
QD_API int32_t QDQVR_CommitCollectTaskImpl(void *pTask);

/* The VIP URL and cookie for the task in *ppResult. 8 without an earlier
 * commit accelerate on this task whose server result was 0 (nothing is
 * sent). 0 or a result code. */
QD_API int32_t QDQVR_QueryAccelerateVipServer(void *pTask, QDQVR_QUERY_VIP_SERVER_RESULT **ppResult,
                                              int32_t *plStatus);
QD_API int32_t QDQVR_QueryAccelerateVipServerImpl(void *pTask,
                                                  QDQVR_QUERY_VIP_SERVER_RESULT **ppResult,
                                                  int32_t *plStatus);
/* Frees the record and its texts (null is accepted); 0. */
QD_API int32_t QDQVR_DestoryQueryVipServerResult(QDQVR_QUERY_VIP_SERVER_RESULT *pResult);

/* Enters the high speed channel for the task: figures, verification text,
 * peers and servers in *ppResult. When the server answers 0 without any
 * peer, the task is also reported with a collect report (not after a
 * second attempt; the report's outcome is not returned). 0 or a result
 * code. */
QD_API int32_t QDQVR_EnterHighSpeedChannelImmediate(void *pTask,
                                                    QDQVR_QUERY_VIP_RESOURCE_RESULT **ppResult,
                                                    int32_t *plStatus);
QD_API int32_t QDQVR_EnterHighSpeedChannelImmediateImpl(void *pTask,
                                                        QDQVR_QUERY_VIP_RESOURCE_RESULT **ppResult,
                                                        int32_t *plStatus);
/* Frees the record, its texts, peers and every server's texts (null is
 * accepted); 0. */
QD_API int32_t
QDQVR_DestoryEnterHighSpeedChannelImmediateResult(QDQVR_QUERY_VIP_RESOURCE_RESULT *pResult);

/* ---- CDN hub calls ----
 * Each needs the peer id and client version (else 4, 5) and a registered
 * CDN hub. */
/* The peers the CDN hub knows for the task's resource in *ppResult. When
 * it names none, the task is also reported to the VIP server with a
 * collect report (its outcome is not returned). 0 or a result code. */
QD_API int32_t QDQVR_QueryAccelerateCdnPeer(void *pTask, QDQVR_CDN_PEER_RESOURCE_INFO **ppResult,
                                            int32_t *plStatus);
QD_API int32_t QDQVR_QueryAccelerateCdnPeerImpl(void *pTask,
                                                QDQVR_CDN_PEER_RESOURCE_INFO **ppResult,
                                                int32_t *plStatus);
/* QDQVR_QueryAccelerateCdnPeer reduced to *plExists: 1 when the hub names
 * at least one peer, else 0 (also on failure). 0, 1 (null plExists) or the
 * query's result code. */
QD_API int32_t QDQVR_AccelerateResourceExist(void *pTask, int32_t *plExists, int32_t *plStatus);
/* Frees the record and its peers (null is accepted); 0. */
QD_API int32_t QDQVR_DestoryCdnPeerResourceInfo(QDQVR_CDN_PEER_RESOURCE_INFO *pResult);

/* ---- Result codes in words ---- */
/* A short fixed English text for a result code of the calls above, for
 * messages and logs; "unknown result code" for any other value. The text
 * is static: do not free it. (An addition to the service's interface.) */
QD_API const char *QDQVR_StrError(int32_t lCode);

/* ---- Field controls: time-outs, cancellation, trace (additions) ----
 * Settings are process-wide and apply from the next call on. A call that
 * waits (connect, send, receive, pause) sleeps in one system call until
 * what it waits for, its time-out or its deadline comes, and a cancel
 * wakes it: a poll, or, for a blocking call's first wait for a reply, the
 * socket's read itself. A kept-alive blocking call makes a send and a
 * receive per piece of the reply, as a raw socket does. */
/* Defaults of the two time-outs, in milliseconds: a connect gets as long
 * as a send may wait; a call outlasts two attempts against a server that
 * never answers (2 x 17 s). */
#define QDQVR_DEFAULT_CONNECT_TIMEOUT_MS 10000u
#define QDQVR_DEFAULT_CALL_TIMEOUT_MS 60000u

/* Bounds each TCP connect to ulMilliseconds (0 restores the default,
 * 10 s), or less when the call's deadline comes first. A connect that
 * runs out ends with 101 and ETIMEDOUT saved; as for any failed connect,
 * the transport connects once more and the call makes its second attempt
 * (up to four connects per call, all within the call's deadline). A host
 * name's lookup is part of the connect and shares its time: the name is
 * resolved on a thread of the library (up to four such threads, started
 * at the first name, each ending when no lookup waits), and the call
 * waits for the answer as it waits for a socket (a call object through
 * the descriptor QDQVR_GetCallWait gives, read), so a drive never blocks
 * on it. A lookup that outlasts the connect's time ends as a connect that
 * runs out (101, ETIMEDOUT); one the deadline ends, ends the call there,
 * as a connect the deadline ends does (no further lookup or connect).
 * Answers are kept for 30 s (16 names); failures are not kept. An address
 * literal is never looked up. When no lookup thread can be started, the
 * name is resolved on the calling thread, unbounded, as the system does
 * it. 0. */
QD_API int32_t QDQVR_SetConnectTimeout(uint32_t ulMilliseconds);
/* Deadline of a whole public call, from its start: both attempts, the
 * one-second pauses and any collect report included (0 restores the
 * default, 60 s). A call that reaches it ends with the code of the step
 * it was in, ETIMEDOUT saved: 101 in a connect, 105 in a send (or while
 * it waits for a record another blocking call is using), 107 in a
 * receive or a pause; it is not attempted again. Set from any thread, a
 * new value applies to the calls in progress as well. A server that trickles
 * its reply is cut at it as well. The call returns within about 50 ms
 * after the deadline. 0. */
QD_API int32_t QDQVR_SetCallTimeout(uint32_t ulMilliseconds);
/* Cancels every blocking call in progress when it is made, on any thread
 * (the caller's own too, from a signal handler or a trace handler): each
 * returns 109 at once (it waits in poll on an eventfd of its
 * own that the cancel writes, or for a reply in its socket's read, which
 * the cancel ends by shutting the socket down; without an eventfd, in
 * 50 ms slices), wherever it
 * is blocked (connect, send, receive, a pause, the wait for a record in
 * use, a host name's lookup), with no second
 * attempt and no collect report after it, its socket closed and nothing
 * leaked; the next call works as usual. (A cancel during the collect
 * report that follows a successful command ends the report; the call
 * keeps its result, 0.) A cancel made while no call runs, or before a
 * call starts, does not reach that call. Safe from any thread and from a
 * signal handler: lock-free atomics, one write to the eventfd of each
 * blocking call in progress (up to 64 at once have one: opened as needed
 * and kept for the process; the rest wait in slices) and a shutdown of the
 * socket of each that waits in its read; it takes no lock and touches no
 * other socket. (A cancel that comes as a call's reply completes may
 * leave the call its result, 0; when it came while the call waited in its
 * read, the connection is closed after the call.) 109 saves no error
 * number. Call objects are cancelled with QDQVR_CancelCallObject. */
QD_API void QDQVR_CancelCall(void);

/* What a trace event reports (lKind). */
enum {
    QDQVR_TRACE_CONNECT = 1,   /* a connect: host (the IPv4 address connected to,
                                * dotted; the host text after 102 or 103),
                                * port, lResult, ulElapsedMs */
    QDQVR_TRACE_REQUEST = 2,   /* a request as it is sent, in plain form: the
                                * channel's body without its Base64 wrap, the
                                * Shub frame decrypted; access token and
                                * check masked. Again for a resend. */
    QDQVR_TRACE_REPLY_RAW = 3, /* bytes of a reply as one receive got them */
    QDQVR_TRACE_REPLY = 4,     /* a complete reply's plain body (the channel's
                                * unwrapped, the Shub frame decrypted) */
    QDQVR_TRACE_CALL_END = 5   /* a public call's end: pszCall, lResult, lStatus,
                                * lAttempts, ulElapsedMs */
};

/* One trace event. Fields an event kind does not name are 0 or null;
 * pointers are valid during the handler only. */
typedef struct QDQVR_TRACE_EVENT {
    int32_t lKind;
    const char *pszHost; /* the server of the exchange (not for CALL_END) */
    uint16_t usPort;
    int32_t lResult;             /* CONNECT: 0 or its code; CALL_END: the call's code */
    int32_t lStatus;             /* CALL_END: the HTTP status the call gives its
                                  * caller (of its last attempt), or -1 */
    int32_t lAttempts;           /* CALL_END: requests of the call's command made, 1
                                  * or 2 (a collect report inside it not counted);
                                  * 0 when the call ended before its first request:
                                  * it failed its argument, identity or commit check,
                                  * found its server not registered (106), or could
                                  * not build the request (2) */
    uint32_t ulElapsedMs;        /* CONNECT and CALL_END: time taken */
    const char *pszCall;         /* CALL_END: the public call's name, "QDQVR_..." */
    const unsigned char *pbData; /* REQUEST, REPLY_RAW, REPLY: the bytes */
    int32_t lLength;
} QDQVR_TRACE_EVENT;

typedef void (*QDQVR_TRACE_HANDLER)(void *pContext, const QDQVR_TRACE_EVENT *pEvent);
/* Sets the trace handler and its context; a null handler turns tracing
 * off (the default; it then costs nothing: no formatting, no allocation).
 * The handler runs on the thread of the call, inside the call (calls on
 * several threads may run it at once); it must not call the library,
 * except QDQVR_CancelCall and QDQVR_CancelCallObject. A call uses the
 * handler and context set when it began (a call object: when started), so
 * a change reaches the calls that begin after it.
 * Tracing allocates copies of the bytes it shows. The access token never
 * reaches it in any form. In requests it is masked as
 * "********" with the check digest it keys. In every event, replies
 * included (a reply that is refused, such as a 500 whose body is wrapped,
 * is shown raw), each of these forms is overwritten with '*' wherever it
 * shows up: the token, and each of three texts of it (as it is, and
 * JSON-escaped with '/' escaped or not) in upper- and lower-case hex and
 * in Base64 in the standard, URL-safe and body alphabets at each of the
 * three byte alignments (there, the characters that the token's bits
 * alone decide; the one or two at each end that mix in a neighbour's bits
 * are left).
 * Each form is looked for with JSON escapes read as a JSON reader reads
 * them: \uXXXX in either case (a surrogate pair as one code point, in
 * UTF-8), \" \\ \/ \b \f \n \r \t, and bytes as they are, in any mix, so
 * however a server escapes the token the whole escaped text is masked;
 * and once more byte for byte. Where a piece boundary of a received reply
 * splits a form, even inside an escape, the bytes at both sides of the
 * boundary are masked (so a piece that merely ends like the start of a
 * form, or inside an escape, shows those bytes masked too). When the forms
 * cannot be allocated, the event is not given. 0. */
QD_API int32_t QDQVR_SetTraceHandler(QDQVR_TRACE_HANDLER pfnHandler, void *pContext);

/* ---- Calls in the host's own event loop (additions) ----
 *
 * Any service call can run as a call object instead of a blocking call:
 * the host starts it, asks what it waits for (a descriptor to become
 * readable or writable, and a time by which it must be driven), drives it
 * with what happened, and takes its result record or code when it is
 * done. Each object has its own connections (it shares no record, socket
 * or parser with the blocking calls or other objects; it takes an idle
 * connection of the pool or connects, and gives it back or closes it when
 * done: see the pool below), so many can be in flight at once, all driven
 * from one thread. The object does what the blocking call of its kind
 * does, code for code: second attempt, pauses, collect report, the
 * connect time-out and the call's deadline (from QDQVR_StartCall), the
 * identity read when each request is made. QDQVR_ConnectVipHub must have
 * registered the servers (the object copies host and port from the
 * records when it connects). The library waits nowhere: a socket
 * operation that would block makes the call wait, and a host name is
 * looked up on a thread of the library (see QDQVR_SetConnectTimeout).
 *
 * A drive goes on until the socket would block (or the call is done): it
 * reads every byte that is there and sends until the socket is full, so
 * a host may wait for readiness edge-triggered or level-triggered. (The
 * adapters qdqvr_epoll.h and qdqvr_uv.h wait level-triggered.) In the
 * pause after a receive time-out the object waits for read on its socket
 * with the pause's time: a reply that comes ends the pause. A done object
 * has given its connections to the pool or closed them already (the drive
 * that reports it done did); QDQVR_DestroyCall frees it.
 *
 * Descriptors: a drive or a cancel that may end the call (any drive, and
 * a cancel on the thread that drives it) makes the descriptor it waited
 * on stop being the host's at that moment: the pool may hand the
 * connection to a call on another thread at once, or a new socket get the
 * same number. So a host takes the descriptor out of its loop BEFORE each
 * drive or such cancel, and puts the wait QDQVR_GetCallWait then gives in
 * after (as the adapters qdqvr_epoll.h and qdqvr_uv.h do). That order is
 * required when several threads share one loop set; a loop of one thread
 * may instead take it out right after the drive that reports the call
 * done, before it starts or drives another call. A cancel from another
 * thread (QDQVR_CancelCallObject) closes no descriptor the owner may be
 * watching: it hangs the socket up (the server sees the close at once,
 * and the owner's wait turns readable at once), or makes a pending name
 * lookup's descriptor readable; the descriptor stays open, under its
 * number, until the owner's next QDQVR_DriveCall or QDQVR_DestroyCall
 * (not QDQVR_GetCallWait or QDQVR_TakeCallResult), and is then closed,
 * never pooled.
 *
 * Threads: an object may be driven on any thread, by one thread at a time
 * (QDQVR_GetCallWait, QDQVR_DriveCall, QDQVR_TakeCallResult and
 * QDQVR_DestroyCall on it from one thread at a time); different objects on
 * different threads at once, beside blocking calls. QDQVR_CancelCallObject
 * may come from any thread (not racing QDQVR_DestroyCall). A querying task
 * may serve several objects and blocking calls at once, on any threads
 * (the commit flag a commit accelerate sets is read and written
 * atomically); it must outlive every object and call that uses it. */

/* Kinds of call: the blocking call each one stands for. */
enum {
    QDQVR_CALL_COMMIT_ACCELERATE = 1, /* QDQVR_CommitAccelerate */
    QDQVR_CALL_QUERY_FLUX = 2,        /* QDQVR_QueryVipHighSpeedFlux (no task) */
    QDQVR_CALL_COMMIT_COLLECT = 3,    /* QDQVR_CommitCollectTask */
    QDQVR_CALL_QUERY_VIP_SERVER = 4,  /* QDQVR_QueryAccelerateVipServer */
    QDQVR_CALL_ENTER_CHANNEL = 5,     /* QDQVR_EnterHighSpeedChannelImmediate */
    QDQVR_CALL_QUERY_CDN_PEER = 6,    /* QDQVR_QueryAccelerateCdnPeer */
    QDQVR_CALL_RESOURCE_EXIST = 7,    /* QDQVR_AccelerateResourceExist */
    QDQVR_CALL_ONE_ATTEMPT = 0x100    /* or-ed in: the *Impl form (not for 7) */
};

/* What a call waits for (lEvents), and what a drive reports happened. */
enum { QDQVR_WAIT_READ = 1, QDQVR_WAIT_WRITE = 2 };

/* What QDQVR_DriveCall and the others give while the call is not done. */
#define QDQVR_CALL_PENDING (-1)

typedef struct QDQVR_CALL_WAIT {
    int32_t lFd;          /* the socket to watch, or -1: a timer only */
    int32_t lEvents;      /* QDQVR_WAIT_READ or QDQVR_WAIT_WRITE on lFd; 0 */
    uint32_t ulTimeoutMs; /* drive it within this many ms from now, also
                           * when nothing happened (0: at once) */
} QDQVR_CALL_WAIT;

/* Starts a call of lKind on pTask (null for QDQVR_CALL_QUERY_FLUX) as a
 * new object in *ppCall; nothing is sent before its first drive, and it
 * makes no system call yet. 0; 1 for an unknown kind or a null ppCall; 2
 * when it cannot be allocated. Checks the blocking call makes (a null
 * task, the identity, a missing commit, servers not registered) end the
 * call at its first drive with the blocking call's code. */
QD_API int32_t QDQVR_StartCall(int32_t lKind, void *pTask, void **ppCall);
/* What the call waits for now, in *pWait: QDQVR_CALL_PENDING, or the
 * call's code once it is done (pWait then -1, 0, 0). */
QD_API int32_t QDQVR_GetCallWait(void *pCall, QDQVR_CALL_WAIT *pWait);
/* Drives the call with what happened on its descriptor since (the
 * QDQVR_WAIT_* bits; 0 when its time came or nothing did; more than
 * happened is harmless): it goes as far as it can without waiting.
 * QDQVR_CALL_PENDING, or the call's code once done. */
QD_API int32_t QDQVR_DriveCall(void *pCall, int32_t lEvents);
/* Once done: the call's code, and what the blocking call would have left
 * in its outputs: the result record into *pResult (for kind 7 an int32_t
 * exists flag; pass the address of the pointer or flag, or null to leave
 * it), the HTTP status into *plStatus (null: not wanted). A record taken
 * belongs to the caller (the same destroy functions as the blocking
 * calls); it is handed out once: a second take stores null in *pResult.
 * QDQVR_CALL_PENDING while not done; outputs the blocking call would not
 * have set are left as they are. */
QD_API int32_t QDQVR_TakeCallResult(void *pCall, void *pResult, int32_t *plStatus);
/* The call's own error number (an addition): errno of the last transport
 * failure of this call that saved one, as g_lErrorNo is for the blocking
 * calls (which a call object never writes); 0 while none was saved, and
 * for a null call. Readable in any state, on the thread that drives it. */
QD_API int32_t QDQVR_GetCallErrorNo(void *pCall);
/* Cancels the call: done at once with 109 (its socket hung up, no
 * further attempt; see Descriptors above for when it is closed), unless
 * it was done already. Its code. A call whose start
 * checks fail (see QDQVR_StartCall) is done with that check's code at its
 * first drive or cancel, whichever comes first. Called while the call
 * is being driven (from a trace handler, or on another thread than the
 * one driving it), it marks it, and that drive ends it as it returns:
 * QDQVR_CALL_PENDING then. From another thread, the cancel ends an object
 * that no drive holds itself; its owner learns the code at its next
 * QDQVR_GetCallWait or QDQVR_DriveCall (one made while the cancel ends it
 * asks to be driven at once). */
QD_API int32_t QDQVR_CancelCallObject(void *pCall);
/* Destroys the call in any state: its sockets (and any descriptor a
 * cancel kept open) closed, a result not taken freed. Null is accepted. 0. */
QD_API int32_t QDQVR_DestroyCall(void *pCall);

/* ---- The connection pool of the call objects (additions) ----
 * Call objects share kept-alive connections per server (host text and
 * port as registered): an object takes an idle one before it connects,
 * and gives its connection back once it is done, when the last reply kept
 * the connection alive and nothing stands behind it; anything else is
 * closed. A connection the server closed meanwhile, or closes while the
 * request goes out, is handled as a kept-alive record of the blocking
 * calls is: the call's outcome and its second attempt over a new
 * connection are theirs. At most
 * QDQVR_POOL_PER_SERVER idle connections are kept per server (the oldest
 * beyond it is closed), and each for the idle time-out: a library thread
 * (the reaper, which runs while any is idle, and 250 ms more on an empty
 * pool) closes it then, so that nothing stays open longer, the last
 * object destroyed or not. When that
 * thread cannot be started, connections are closed instead of kept. The
 * blocking calls keep their own two records and never use the pool. */
#define QDQVR_DEFAULT_POOL_IDLE_MS 5000u
#define QDQVR_POOL_PER_SERVER 4
/* Sets how long an idle connection is kept, from the moment it was given
 * back (0 restores the default, 5 s, below the 10 s after which the
 * service's servers close an idle connection). No value turns the pool
 * off; QDQVR_EmptyConnectionPool closes what it holds. Applies to the
 * connections held now too. Any thread. 0. */
QD_API int32_t QDQVR_SetPoolIdleTimeout(uint32_t ulMilliseconds);
/* Closes every idle connection of the pool at once and stops its reaper
 * thread (connections of objects still running are theirs and stay
 * open). Any thread. */
QD_API void QDQVR_EmptyConnectionPool(void);

QD_EXTERN_C_END

#endif /* QDQVR_H */
