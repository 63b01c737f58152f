/*
 * The steps of every service call's attempt, once for all calls: argument
 * and identity checks, request package from the task, and the conversion of
 * the reply into a result record the caller owns. Each call describes
 * itself with a ServiceCall; the call machine (CallMachine.cpp) runs the
 * attempts, with the second one after a transport failure, for the
 * blocking calls and the call objects alike.
 */
#ifndef QD_CLIENT_SERVICE_CALL_H
#define QD_CLIENT_SERVICE_CALL_H

#include "client/CallControl.h"
#include "client/HubConnection.h"
#include "qdqvr.h"

/* What a call asks of the sequence. */
enum {
    SERVICE_CALL_NEEDS_TASK = 1,       /* a null task is refused with 1 */
    SERVICE_CALL_COLLECT_FORM = 2,     /* the task info carries refer URL and cookies */
    SERVICE_CALL_NEEDS_COMMITTED = 4,  /* refused with 8 before a successful commit accelerate */
    SERVICE_CALL_CLEAR_AFTER_SEND = 8, /* the result pointer is cleared after the send, not
                                          before the request is made */
    SERVICE_CALL_CDN = 16              /* goes to the CDN manager (g_CdnManager) and needs the CDN
                                          identity; else the VIP hub (g_VipClientInterface), HTTP identity */
};

/* A call's descriptor. The connection and the identity check follow from
 * SERVICE_CALL_CDN rather than being pointers here: the descriptors then
 * need no relocation in the shared object. */
typedef struct ServiceCall {
    uint32_t ulFlags; /* SERVICE_CALL_* */
    /* Makes the request package; the host is the record's. */
    void *(*pfnCreateRequest)(const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
    QDVIP_COMMAND_TYPE eReplyType;
    /* Copies the reply package's record into a new result record: 0, or 2
     * with nothing left allocated. Null: the reply is released unread. */
    int32_t (*pfnConvert)(void *pReply, void **ppResult);
} ServiceCall;

/* The descriptors of the calls (HttpServiceCalls.cpp, CdnPeerCalls.cpp,
 * VipServerCalls.cpp). */
extern const ServiceCall g_stCommitAccelerateCall;
extern const ServiceCall g_stQueryFluxCall;
extern const ServiceCall g_stCommitCollectCall;
extern const ServiceCall g_stQueryCdnPeerCall;
extern const ServiceCall g_stQueryVipServerCall;
extern const ServiceCall g_stEnterChannelCall;

typedef struct ServiceCallOutcome {
    int32_t lCode;
    int bResultSet; /* the caller's result pointer takes pResult */
    void *pResult;
} ServiceCallOutcome;

/* The steps of one attempt, for a driver of its own: Prepare checks and
 * makes the request on pRecord's server (null with pOut->lCode set when
 * the attempt ends before anything is sent); Sent takes the send's code
 * and releases the request; Received the receive's code, reply and
 * status, and converts the reply. */
void *ServiceCall_Prepare(CallState *pState, const ServiceCall *pCall, void *pTask,
                          HubConnection *pRecord, int32_t *plStatus, ServiceCallOutcome *pOut);
void ServiceCall_Sent(void *pRequest, int32_t lCode, ServiceCallOutcome *pOut);
void ServiceCall_Received(CallState *pState, const ServiceCall *pCall, int32_t lCode, void *pReply,
                          int32_t lStatus, int32_t *plStatus, ServiceCallOutcome *pOut);
/* The blocking calls' record for the call: g_CdnManager or
 * g_VipClientInterface. */
HubConnection *ServiceCall_Record(const ServiceCall *pCall);

/* A whole blocking call of a call object's kind (QDQVR_CALL_*, with
 * QDQVR_CALL_ONE_ATTEMPT for the *Impl form): the call machine of
 * CallMachine.cpp on the blocking client's records and call state, each
 * wait a blocking one. pResult is the call's result pointer (for
 * QDQVR_CALL_RESOURCE_EXIST its exists flag); null is refused with 1 as
 * the calls do (not for commit collect, which has none). */
int32_t CallMachine_RunBlocking(int32_t lKind, void *pTask, void *pResult, int32_t *plStatus);

/* 1 for the transport codes 101 to 108, after which a call is run again. */
int ServiceCall_IsTransportCode(int32_t lCode);

/* Copy of a reply text; null stays null. False when the copy could not be
 * allocated. */
bool ServiceCall_CopyText(const char *pszText, char **ppszOut);

#endif /* QD_CLIENT_SERVICE_CALL_H */
