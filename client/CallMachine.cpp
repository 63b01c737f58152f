// Call objects: a service call of any kind as a machine that the host's
// event loop drives. It runs the attempts of its kind's blocking call
// (second attempt after a transport code, the commit flag, the collect
// report after an empty peer list) over the same exchange machine as the
// blocking calls, on connections of its own, under a call state of its own
// (deadline, cancel, attempts, status, error number). A blocking call is
// the same machine on its own stack, on the blocking client's records,
// holding the record of each attempt while it exchanges on it.
//
// Threads: one object is driven by one thread at a time; the driving mark
// is taken atomically, so a cancel from another thread either drives the
// object to its end itself or leaves that to the drive under way, which
// looks at the cancel once more as it lets go. A cancel that ends an
// object no drive holds frees no descriptor the owner's loop may watch
// (its number could be reused under that loop at once): the call goes on
// a second descriptor of each socket, the socket is hung up (the owner's
// wait wakes, the server sees the close), a lookup's descriptor is kept
// and made readable, and the kept ones are closed at the owner's next
// drive or at the destroy.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "client/CallControl.h"
#include "client/ClientSettings.h"
#include "client/ConnectionPool.h"
#include "client/HubConnection.h"
#include "client/QueryingTask.h"
#include "client/ServiceCall.h"
#include "platform/qd_mem.h"
#include "platform/qd_net.h"
#include "platform/qd_resolve.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

namespace {

enum Stage { kStageAttempt, kStageSending, kStageReceiving, kStageDone };

struct CallMachine {
    CallState stState;
    HubConnection stHub;     // the CDN hub, for the CDN calls
    HubConnection stServer;  // the VIP server, for the others and the collect report
    int32_t lKind;
    int32_t bOneAttempt;
    void *pTask;
    int32_t eStage;
    int32_t bDone;        // set last, atomically: a cancel on another thread reads it
    int32_t bDriving;     // inside a drive or a wait query, taken atomically (a cancel
                          // meanwhile only marks it)
    int32_t lAttempts;    // attempts of the call's own command made
    int32_t bCollecting;  // the attempt under way is the collect report
    int32_t lCode;        // the call's code (its own command's)
    void *pRequest;
    ServiceCallOutcome stOut;  // of the attempt under way
    void *pResult;             // the record the call gives, not yet taken
    int32_t bResultSet;        // the blocking call would have set its result
    int32_t lStatus;
    int32_t bStatusSet;
    int32_t bBlocking;     // a blocking call's: the blocking client's records
    HubConnection *pHeld;  // the blocking client's record this call holds, or null
    int32_t bParking;      // a cancel's drive: connections are closed, never pooled
    int32_t alKept[3];     // kept by such a cancel: hub socket, server socket, lookup
    HubExchange stEx;      // last: its request area is not cleared
};

enum { kKeptHub, kKeptServer, kKeptLookup };

const ServiceCall *CommandOf(int32_t lKind) {
    switch (lKind) {
        case QDQVR_CALL_COMMIT_ACCELERATE:
            return &g_stCommitAccelerateCall;
        case QDQVR_CALL_QUERY_FLUX:
            return &g_stQueryFluxCall;
        case QDQVR_CALL_COMMIT_COLLECT:
            return &g_stCommitCollectCall;
        case QDQVR_CALL_QUERY_VIP_SERVER:
            return &g_stQueryVipServerCall;
        case QDQVR_CALL_ENTER_CHANNEL:
            return &g_stEnterChannelCall;
        default:
            return &g_stQueryCdnPeerCall;
    }
}

// The names the trace's end event gives, as the blocking calls do.
const char *NameOf(int32_t lKind, bool oneAttempt) {
    // One blob, each name once, in kind order: a call's name then its
    // one-attempt name; the resource check has one name for both.
    static const char kNames[] =
        "QDQVR_CommitAccelerate\0"
        "QDQVR_CommitAccelerateImpl\0"
        "QDQVR_QueryVipHighSpeedFlux\0"
        "QDQVR_QueryVipHighSpeedFluxImpl\0"
        "QDQVR_CommitCollectTask\0"
        "QDQVR_CommitCollectTaskImpl\0"
        "QDQVR_QueryAccelerateVipServer\0"
        "QDQVR_QueryAccelerateVipServerImpl\0"
        "QDQVR_EnterHighSpeedChannelImmediate\0"
        "QDQVR_EnterHighSpeedChannelImmediateImpl\0"
        "QDQVR_QueryAccelerateCdnPeer\0"
        "QDQVR_QueryAccelerateCdnPeerImpl\0"
        "QDQVR_AccelerateResourceExist";
    int32_t skip = lKind == QDQVR_CALL_RESOURCE_EXIST ? 12 : (lKind - 1) * 2 + (oneAttempt ? 1 : 0);
    const char *name = kNames;
    while (skip-- > 0) {
        while (*name++ != '\0') {
        }
    }
    return name;
}

void FreeResult(int32_t lKind, void *pResult) {
    switch (lKind) {
        case QDQVR_CALL_COMMIT_ACCELERATE:
            QDQVR_DestroyAcceleratePayStatus(static_cast<QDQVR_ACCELERATE_PAY_STATUS *>(pResult));
            break;
        case QDQVR_CALL_QUERY_FLUX:
            QDQVR_DestroyQueryVipHighSpeedFluxResult(
                static_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT *>(pResult));
            break;
        case QDQVR_CALL_QUERY_VIP_SERVER:
            QDQVR_DestoryQueryVipServerResult(
                static_cast<QDQVR_QUERY_VIP_SERVER_RESULT *>(pResult));
            break;
        case QDQVR_CALL_ENTER_CHANNEL:
            QDQVR_DestoryEnterHighSpeedChannelImmediateResult(
                static_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT *>(pResult));
            break;
        case QDQVR_CALL_QUERY_CDN_PEER:
        case QDQVR_CALL_RESOURCE_EXIST:
            QDQVR_DestoryCdnPeerResourceInfo(static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(pResult));
            break;
        default:
            break;
    }
}

// Lets go of the blocking client's record the attempt held.
void LetGo(CallMachine *pM) {
    if (pM->pHeld == nullptr) return;
    HubConnection_Free(pM->pHeld);
    pM->pHeld = nullptr;
}

void CloseOwn(HubConnection *pRecord) {
    if (pRecord->lSocket != -1) qd_net_close(pRecord->lSocket);
    pRecord->lSocket = -1;
    if (pRecord->pParser != nullptr) QDVIP_DestroyPackageParser(pRecord->pParser);
    pRecord->pParser = nullptr;
}

// The call's own record for a descriptor, set up from the blocking
// client's server (host, port, as copied in pServer; a parser of its own)
// on first use; null when the parser cannot be made. (The checks found the
// blocking client's ready.)
HubConnection *RecordFor(CallMachine *pM, const ServiceCall *pCall, const HubConnection *pServer) {
    const bool cdn = (pCall->ulFlags & SERVICE_CALL_CDN) != 0;
    HubConnection *global = ServiceCall_Record(pCall);
    if (pM->bBlocking != 0) return global;
    HubConnection *own = cdn ? &pM->stHub : &pM->stServer;
    if (own->pParser == nullptr) {
        own->pParser = cdn ? QDVIP_CreateShubPackageParser() : QDVIP_CreateHttpPackageParser();
        if (own->pParser == nullptr) return nullptr;
        memcpy(own->szHost, pServer->szHost, sizeof(own->szHost));
        own->usPort = pServer->usPort;
        own->lSocket = -1;
    }
    // An idle connection of the pool before a connect of its own.
    if (own->lSocket == -1) own->lSocket = ConnectionPool_Take(own->szHost, own->usPort);
    return own;
}

// The command of the attempt under way: the call's own, or the collect
// report (bCollecting is 0 or 1). Out of line: one copy for its callers.
__attribute__((noinline)) const ServiceCall *AttemptCall(const CallMachine *pM) {
    return pM->bCollecting != 0 ? &g_stCommitCollectCall : CommandOf(pM->lKind);
}

bool IsCdnKind(int32_t lKind) {
    return lKind == QDQVR_CALL_QUERY_CDN_PEER || lKind == QDQVR_CALL_RESOURCE_EXIST;
}

// Begins the next attempt (of the command, or the collect report): the
// checks and the request as the blocking call makes them (on the blocking
// client's record, whose host the request names), then the call's own
// record for the exchange.
void BeginAttempt(CallMachine *pM) {
    const ServiceCall *call = AttemptCall(pM);
    if (pM->bCollecting == 0) ++pM->lAttempts;
    // The collect report, as its own call too, has no status output.
    const bool noStatus = pM->bCollecting != 0 || pM->lKind == QDQVR_CALL_COMMIT_COLLECT;
    int32_t *status = noStatus ? nullptr : &pM->lStatus;
    // The status is set once the attempt passed its checks, as the
    // blocking call's status pointer is.
    const int32_t before = pM->lStatus;
    constexpr int32_t kUnset = INT32_MIN;
    if (status != nullptr) pM->lStatus = kUnset;
    if (pM->bBlocking != 0) {
        // Another blocking call on this record ends first; waiting for it
        // is part of the send, bounded by this call's deadline and cancel.
        HubConnection *global = ServiceCall_Record(call);
        const int stop = HubConnection_Hold(global, &pM->stState);
        if (stop != CALL_GO_ON) {
            int32_t code = QDQVR_E_CANCELLED;
            if (stop == CALL_DEADLINE) {
                qd_net_set_timed_out();
                CallControl_SaveErrorNo(&pM->stState, qd_net_errno());
                code = QDQVR_E_SEND;
            }
            if (status != nullptr) pM->lStatus = before;
            pM->stOut = {code, 1, nullptr};
            pM->eStage = kStageDone;
            return;
        }
        pM->pHeld = global;
    }
    // The server as registered now (a QDQVR_ConnectVipHub on another
    // thread may change it). The checks, the request and its encoding
    // read one consistent identity: the lock spans them (CPU only; the
    // request's trace comes at the first drive, outside it).
    HubConnection server;
    HubConnection_CopyServer(ServiceCall_Record(call), &server);
    ClientSettings_LockIdentity();
    pM->pRequest = ServiceCall_Prepare(&pM->stState, call, pM->pTask, &server, status, &pM->stOut);
    if (status != nullptr) {
        if (pM->lStatus == kUnset)
            pM->lStatus = before;
        else
            pM->bStatusSet = 1;
    }
    HubConnection *record = pM->pRequest != nullptr ? RecordFor(pM, call, &server) : nullptr;
    if (record != nullptr) HubExchange_StartSend(&pM->stEx, &pM->stState, record, pM->pRequest);
    ClientSettings_UnlockIdentity();
    if (pM->pRequest == nullptr) {
        LetGo(pM);
        pM->eStage = kStageDone;
        return;
    }
    if (record == nullptr) {
        QDVIP_PackageRelease(pM->pRequest);
        pM->pRequest = nullptr;
        pM->stOut.lCode = QDQVR_E_NOMEM;
        LetGo(pM);
        pM->eStage = kStageDone;
        return;
    }
    pM->eStage = kStageSending;
}

// A done object's connection goes back to the pool when it may carry
// another request, else it is closed.
void GiveBack(CallMachine *pM, HubConnection *pRecord) {
    if (pRecord->lSocket == -1) return;
    const int fd = HubConnection_Detach(pRecord);
    // A cancel's second descriptor shares its socket with the one the
    // cancel hangs up: never fit for another call.
    if (pM->bParking != 0) {
        if (fd != -1) qd_net_close(fd);
        return;
    }
    ConnectionPool_Give(pRecord->szHost, pRecord->usPort, fd);
}

void Finish(CallMachine *pM, int32_t lCode) {
    pM->lCode = lCode;
    pM->eStage = kStageDone;
    LetGo(pM);
    // A done object keeps no connection of its own until it is destroyed.
    if (pM->bBlocking == 0) {
        GiveBack(pM, &pM->stHub);
        GiveBack(pM, &pM->stServer);
        CloseOwn(&pM->stHub);
        CloseOwn(&pM->stServer);
    }
    CallControl_End(&pM->stState, NameOf(pM->lKind, pM->bOneAttempt != 0), lCode);
    __atomic_store_n(&pM->bDone, 1, __ATOMIC_SEQ_CST);
}

// An attempt of the command ended with the outcome in stOut: what the
// blocking call does next.
void CommandEnded(CallMachine *pM) {
    const ServiceCallOutcome &out = pM->stOut;
    if (out.bResultSet != 0) {
        if (pM->pResult != nullptr && pM->pResult != out.pResult)
            FreeResult(pM->lKind, pM->pResult);
        pM->pResult = out.pResult;
        pM->bResultSet = 1;
    }
    const int32_t rc = out.lCode;
    if (pM->lKind == QDQVR_CALL_COMMIT_ACCELERATE && rc == QDQVR_OK && pM->pResult != nullptr &&
        static_cast<QDQVR_ACCELERATE_PAY_STATUS *>(pM->pResult)->lResult == 0)
        __atomic_store_n(&static_cast<QueryingTask *>(pM->pTask)->bAccelerateCommitted, 1,
                         __ATOMIC_RELAXED);
    const bool again = pM->bOneAttempt == 0 && pM->lKind != QDQVR_CALL_COMMIT_COLLECT &&
                       pM->lAttempts == 1 && ServiceCall_IsTransportCode(rc) &&
                       CallControl_Ended(&pM->stState) == 0;
    if (again) {
        pM->eStage = kStageAttempt;
        return;
    }
    // The collect report after an empty peer list (public forms only).
    bool collect = false;
    if (pM->bOneAttempt == 0 && rc == QDQVR_OK && pM->pResult != nullptr) {
        if (IsCdnKind(pM->lKind))
            collect = static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(pM->pResult)->lPeerCount == 0;
        if (pM->lKind == QDQVR_CALL_ENTER_CHANNEL && pM->lAttempts == 1) {
            const QDQVR_QUERY_VIP_RESOURCE_RESULT *r =
                static_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT *>(pM->pResult);
            collect = r->lPeerCount == 0 && r->lResult == 0;
        }
    }
    pM->lCode = rc;
    if (collect) {
        pM->bCollecting = 1;
        pM->eStage = kStageAttempt;
        return;
    }
    Finish(pM, rc);
}

// The attempt under way ended (stOut holds its outcome).
void AttemptEnded(CallMachine *pM) {
    if (pM->bCollecting == 1) {
        // The report's own result does not change the call's.
        if (pM->stOut.bResultSet != 0 && pM->stOut.pResult != nullptr)
            FreeResult(QDQVR_CALL_COMMIT_COLLECT, pM->stOut.pResult);
        Finish(pM, pM->lCode);
        return;
    }
    CommandEnded(pM);
}

// Runs the call as far as it goes without waiting.
int32_t Run(CallMachine *pM, int32_t lEvents) {
    for (;;) {
        switch (pM->eStage) {
            case kStageAttempt:
                BeginAttempt(pM);
                if (pM->eStage == kStageDone) AttemptEnded(pM);
                lEvents = HUB_WAIT_WRITE;  // a request goes out at once
                break;
            case kStageSending: {
                if (HubExchange_DriveTraced(&pM->stEx, lEvents) != HUB_EXCHANGE_DONE)
                    return QDQVR_CALL_PENDING;
                const int32_t code = pM->stEx.lCode;
                HubExchange_End(&pM->stEx);
                ServiceCall_Sent(pM->pRequest, code, &pM->stOut);
                pM->pRequest = nullptr;
                if (code != QDQVR_OK) {
                    LetGo(pM);
                    pM->eStage = kStageDone;
                    AttemptEnded(pM);
                    break;
                }
                const ServiceCall *call = AttemptCall(pM);
                HubExchange_StartReceive(&pM->stEx, &pM->stState, pM->stEx.pRecord,
                                         call->eReplyType);
                pM->eStage = kStageReceiving;
                lEvents = 0;
                break;
            }
            case kStageReceiving: {
                if (HubExchange_DriveTraced(&pM->stEx, lEvents) != HUB_EXCHANGE_DONE)
                    return QDQVR_CALL_PENDING;
                const ServiceCall *call = AttemptCall(pM);
                void *reply = pM->stEx.pReply;
                pM->stEx.pReply = nullptr;
                int32_t *status = pM->bCollecting == 1 || pM->lKind == QDQVR_CALL_COMMIT_COLLECT
                                      ? nullptr
                                      : &pM->lStatus;
                ServiceCall_Received(&pM->stState, call, pM->stEx.lCode, reply, pM->stEx.lStatus,
                                     status, &pM->stOut);
                HubExchange_End(&pM->stEx);
                LetGo(pM);
                pM->eStage = kStageDone;
                AttemptEnded(pM);
                break;
            }
            default:
                return pM->lCode;
        }
    }
}

CallMachine *Machine(void *pCall) { return static_cast<CallMachine *>(pCall); }

// Before a cancel's drive: keeps the descriptors the owner may watch (the
// call goes on a second descriptor of each socket, the lookup is given up
// with its descriptor kept and woken). A socket no second descriptor can
// be made for is closed by the drive, as the call's own is.
void Park(CallMachine *pM) {
    pM->bParking = 1;
    if (pM->stEx.pLookup != nullptr) {
        pM->alKept[kKeptLookup] =
            qd_resolve_drop_keep(static_cast<qd_resolve_request *>(pM->stEx.pLookup));
        pM->stEx.pLookup = nullptr;
    }
    HubConnection *records[2] = {&pM->stHub, &pM->stServer};
    for (int i = 0; i < 2; ++i) {
        const int other = qd_net_keep(records[i]->lSocket);
        if (other == -1) continue;
        pM->alKept[i] = records[i]->lSocket;
        records[i]->lSocket = other;
    }
}

// After a cancel's drive: the kept sockets are hung up (the owner's wait
// wakes, the server sees the close at once); they stay open until the
// owner's next drive or the destroy. (A drive the cancel did not end puts
// the sockets back: it cannot happen, every step looks at the cancel.)
void Unpark(CallMachine *pM, int32_t rc) {
    pM->bParking = 0;
    HubConnection *records[2] = {&pM->stHub, &pM->stServer};
    for (int i = 0; i < 2; ++i) {
        if (pM->alKept[i] == -1) continue;
        if (rc != QDQVR_CALL_PENDING) {
            qd_net_hang_up(pM->alKept[i]);
            continue;
        }
        if (records[i]->lSocket != -1) qd_net_close(records[i]->lSocket);
        records[i]->lSocket = pM->alKept[i];
        pM->alKept[i] = -1;
    }
}

// Closes what a cancel kept.
void CloseKept(CallMachine *pM) {
    for (int i = 0; i < 2; ++i)
        if (pM->alKept[i] != -1) qd_net_close(pM->alKept[i]);
    if (pM->alKept[kKeptLookup] != -1) qd_net_wake_close(pM->alKept[kKeptLookup]);
    pM->alKept[kKeptHub] = pM->alKept[kKeptServer] = pM->alKept[kKeptLookup] = -1;
}

// Drives the object unless a drive holds it (QDQVR_CALL_PENDING then: that
// drive ends it); bPark for a cancel's drive, which may come while the
// owner watches its descriptor.
int32_t Drive(CallMachine *pM, int32_t lEvents, bool bPark) {
    for (;;) {
        if (__atomic_load_n(&pM->bDone, __ATOMIC_SEQ_CST) != 0) return pM->lCode;
        int32_t idle = 0;
        if (!__atomic_compare_exchange_n(&pM->bDriving, &idle, 1, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            return QDQVR_CALL_PENDING;  // driven already: that drive goes on
        if (bPark) Park(pM);
        const int32_t rc = Run(pM, lEvents);
        if (bPark) Unpark(pM, rc);
        __atomic_store_n(&pM->bDriving, 0, __ATOMIC_SEQ_CST);
        // A cancel that came while this drive ran (and found it busy) is
        // ended here, now that the drive let go.
        if (rc != QDQVR_CALL_PENDING ||
            __atomic_load_n(&pM->stState.bCancelled, __ATOMIC_SEQ_CST) == 0)
            return rc;
        lEvents = 0;
    }
}

// Frees what the machine still holds (a result not handed out included)
// and closes its own records.
void Release(CallMachine *pM) {
    HubExchange_End(&pM->stEx);
    LetGo(pM);
    if (pM->pRequest != nullptr) QDVIP_PackageRelease(pM->pRequest);
    pM->pRequest = nullptr;
    if (pM->pResult != nullptr) FreeResult(pM->lKind, pM->pResult);
    pM->pResult = nullptr;
    CloseOwn(&pM->stHub);
    CloseOwn(&pM->stServer);
    CloseKept(pM);
}

}  // namespace

int32_t CallMachine_RunBlocking(int32_t lKind, void *pTask, void *pResult, int32_t *plStatus) {
    const int32_t kind = lKind & ~QDQVR_CALL_ONE_ATTEMPT;
    // The call's own machine and state, on this thread's stack.
    CallMachine m;
    memset(&m, 0, offsetof(CallMachine, stState.astCarry));
    memset(&m.stHub, 0, offsetof(CallMachine, stEx) - offsetof(CallMachine, stHub));
    memset(&m.stEx, 0, offsetof(HubExchange, abStack));
    CallControl_Begin(&m.stState);
    if (pResult == nullptr && kind != QDQVR_CALL_COMMIT_COLLECT)
        return CallControl_End(&m.stState, NameOf(kind, (lKind & QDQVR_CALL_ONE_ATTEMPT) != 0),
                               QDQVR_E_ARGUMENT);
    m.stHub.lSocket = -1;
    m.stServer.lSocket = -1;
    m.alKept[kKeptHub] = m.alKept[kKeptServer] = m.alKept[kKeptLookup] = -1;
    m.bBlocking = 1;
    m.lKind = kind;
    m.bOneAttempt = (lKind & QDQVR_CALL_ONE_ATTEMPT) != 0 ? 1 : 0;
    m.pTask = pTask;
    m.eStage = kStageAttempt;
    m.lStatus = -1;
    int32_t rc = Run(&m, 0);
    while (rc == QDQVR_CALL_PENDING) rc = Run(&m, HubExchange_Await(&m.stEx));
    if (plStatus != nullptr && m.bStatusSet != 0) *plStatus = m.lStatus;
    if (kind == QDQVR_CALL_RESOURCE_EXIST) {
        const QDQVR_CDN_PEER_RESOURCE_INFO *info =
            static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(m.pResult);
        *static_cast<int32_t *>(pResult) = info != nullptr && info->lPeerCount > 0 ? 1 : 0;
    } else if (pResult != nullptr && m.bResultSet != 0) {
        *static_cast<void **>(pResult) = m.pResult;
        m.pResult = nullptr;
    }
    Release(&m);
    return rc;
}

extern "C" {

int32_t QDQVR_StartCall(int32_t lKind, void *pTask, void **ppCall) {
    if (ppCall == nullptr) return QDQVR_E_ARGUMENT;
    *ppCall = nullptr;
    const int32_t kind = lKind & ~QDQVR_CALL_ONE_ATTEMPT;
    const bool one = (lKind & QDQVR_CALL_ONE_ATTEMPT) != 0;
    if (kind < QDQVR_CALL_COMMIT_ACCELERATE || kind > QDQVR_CALL_RESOURCE_EXIST ||
        (lKind & ~(QDQVR_CALL_ONE_ATTEMPT | 7)) != 0 || (one && kind == QDQVR_CALL_RESOURCE_EXIST))
        return QDQVR_E_ARGUMENT;
    CallMachine *m = static_cast<CallMachine *>(qd_calloc(1, sizeof(CallMachine)));
    if (m == nullptr) return QDQVR_E_NOMEM;
    CallControl_Open(&m->stState);
    m->stHub.lSocket = -1;
    m->stServer.lSocket = -1;
    m->alKept[kKeptHub] = m->alKept[kKeptServer] = m->alKept[kKeptLookup] = -1;
    m->lKind = kind;
    m->bOneAttempt = one ? 1 : 0;
    m->pTask = pTask;
    m->eStage = kStageAttempt;
    m->lStatus = -1;
    m->lCode = QDQVR_CALL_PENDING;
    *ppCall = m;
    return QDQVR_OK;
}

int32_t QDQVR_DriveCall(void *pCall, int32_t lEvents) {
    if (pCall == nullptr) return QDQVR_E_ARGUMENT;
    CallMachine *m = Machine(pCall);
    const int32_t rc = Drive(m, lEvents & (QDQVR_WAIT_READ | QDQVR_WAIT_WRITE), false);
    // The owner drives: what a cancel kept is its own no more. (A cancel
    // still letting go keeps it until the next drive or the destroy.)
    int32_t idle = 0;
    if (rc != QDQVR_CALL_PENDING &&
        __atomic_compare_exchange_n(&m->bDriving, &idle, 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        CloseKept(m);
        __atomic_store_n(&m->bDriving, 0, __ATOMIC_SEQ_CST);
    }
    return rc;
}

int32_t QDQVR_GetCallWait(void *pCall, QDQVR_CALL_WAIT *pWait) {
    if (pCall == nullptr || pWait == nullptr) return QDQVR_E_ARGUMENT;
    CallMachine *m = Machine(pCall);
    pWait->lFd = -1;
    pWait->lEvents = 0;
    pWait->ulTimeoutMs = 0;
    if (__atomic_load_n(&m->bDone, __ATOMIC_SEQ_CST) != 0) return m->lCode;
    // A cancel on another thread may be driving it to its end right now:
    // then the host is told to drive it at once, and learns its code so.
    int32_t idle = 0;
    if (!__atomic_compare_exchange_n(&m->bDriving, &idle, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return QDQVR_CALL_PENDING;
    if (m->eStage == kStageSending || m->eStage == kStageReceiving) {
        const HubWait *wait = HubExchange_Wait(&m->stEx);
        pWait->lFd = wait->lFd;
        pWait->lEvents = wait->lEvents;
        pWait->ulTimeoutMs = wait->ulForMs;
    }
    __atomic_store_n(&m->bDriving, 0, __ATOMIC_SEQ_CST);
    // A cancel that found it busy here is ended now.
    if (__atomic_load_n(&m->stState.bCancelled, __ATOMIC_SEQ_CST) != 0) {
        const int32_t rc = Drive(m, 0, true);
        if (rc != QDQVR_CALL_PENDING) {
            pWait->lFd = -1;
            pWait->lEvents = 0;
            pWait->ulTimeoutMs = 0;
            return rc;
        }
    }
    return QDQVR_CALL_PENDING;
}

int32_t QDQVR_TakeCallResult(void *pCall, void *pResult, int32_t *plStatus) {
    if (pCall == nullptr) return QDQVR_E_ARGUMENT;
    CallMachine *m = Machine(pCall);
    if (__atomic_load_n(&m->bDone, __ATOMIC_SEQ_CST) == 0) return QDQVR_CALL_PENDING;
    if (plStatus != nullptr && m->bStatusSet != 0) *plStatus = m->lStatus;
    if (pResult == nullptr) return m->lCode;
    if (m->lKind == QDQVR_CALL_RESOURCE_EXIST) {
        const QDQVR_CDN_PEER_RESOURCE_INFO *info =
            static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(m->pResult);
        // As the blocking call: 0 unless the hub named a peer.
        *static_cast<int32_t *>(pResult) = info != nullptr && info->lPeerCount > 0 ? 1 : 0;
    } else if (m->bResultSet != 0) {
        *static_cast<void **>(pResult) = m->pResult;
        m->pResult = nullptr;
    }
    return m->lCode;
}

int32_t QDQVR_CancelCallObject(void *pCall) {
    if (pCall == nullptr) return QDQVR_E_ARGUMENT;
    CallMachine *m = Machine(pCall);
    if (__atomic_load_n(&m->bDone, __ATOMIC_SEQ_CST) != 0) return m->lCode;
    __atomic_store_n(&m->stState.bCancelled, 1, __ATOMIC_SEQ_CST);
    // Driven once more, the call sees the cancel wherever it waits; while
    // a drive runs (a callback of the host's, or another thread's), that
    // drive ends it. The descriptors the owner may watch stay open.
    return Drive(m, 0, true);
}

int32_t QDQVR_GetCallErrorNo(void *pCall) {
    if (pCall == nullptr) return 0;
    return Machine(pCall)->stState.lErrorNo;
}

int32_t QDQVR_DestroyCall(void *pCall) {
    if (pCall == nullptr) return QDQVR_OK;
    Release(Machine(pCall));
    qd_free(pCall);
    return QDQVR_OK;
}

}  // extern "C"
