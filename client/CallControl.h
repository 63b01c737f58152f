/*
 * Field controls of the query client: the connect time-out, the deadline of
 * a whole public call, cancellation from another thread or a signal
 * handler, and the trace handler. A public call runs between CallControl_Begin
 * and CallControl_End; calls made inside it (a second attempt, a collect report) share its
 * deadline, its cancellation and its one end event. The transport asks CallControl_Stop after every
 * slice of waiting. Every call has its own CallState; the settings (time-outs,
 * trace handler) and the cancel may be set from any thread.
 */
#ifndef QD_CLIENT_CALL_CONTROL_H
#define QD_CLIENT_CALL_CONTROL_H

#include <stdint.h>

#include "qdqvr.h"

/* Longest a blocked send, receive, connect or pause waits before it looks
 * at the cancel and the deadline: the bound on how late a cancel is seen. */
#define QD_CALL_SLICE_MS 50u

/* Why a call must stop now. */
enum { CALL_GO_ON = 0, CALL_CANCELLED = 1, CALL_DEADLINE = 2 };

/* What the last raw piece of a traced reply ended with, for one form of
 * the access token (CallControl.cpp): the bytes of the form read so far
 * and those of an escape the end cut short. */
typedef struct CallTraceCarry {
    int32_t lRead;
    int32_t lPending;
    unsigned char abPending[12];
} CallTraceCarry;
/* One per form of the token, and one for the token read byte for byte. */
#define CALL_TRACE_CARRIES 64

/* The state of one public call, passed to everything that works for it:
 * each blocking call has its own on its stack, a call object its own in
 * the object. Nothing of a call in progress lives in a process-wide
 * variable, so calls on different threads never share one. */
typedef struct CallState {
    int32_t lDepth; /* public calls open, the outermost first */
    int32_t bEnded; /* cancelled or past the deadline: nothing more is tried */
    uint32_t ulGeneration;
    uint32_t ulStartMs;
    int32_t lAttempts;
    int32_t lStatus;
    int32_t bCommandSent; /* an attempt of the call's own command was made */
    int32_t bObject;      /* a call object's: cancelled by bCancelled alone */
    int32_t bCancelled;   /* set from any thread (atomically) */
    int32_t lErrorNo;     /* a call object's saved error number */
    int32_t lWakeSlot;    /* the cancel's wake-up slot a blocking call holds, or -1 */
    int32_t lWakeFd;      /* its descriptor, or -1 */
    /* The trace handler and its context as they were when the call began
     * (null: no tracing). */
    QDQVR_TRACE_HANDLER pfnTrace;
    void *pTraceContext;
    CallTraceCarry astCarry[CALL_TRACE_CARRIES];
} CallState;

/* A state for transport used outside any public call: never stopped, no
 * deadline, the current trace handler. */
void CallControl_Idle(CallState *pState);
/* Opens a call object's state: its deadline runs from now. */
void CallControl_Open(CallState *pState);

/* Opens a blocking public call on pState (a call inside one only joins
 * it); CallControl_End closes it, returns lCode and, for the outermost,
 * traces its end. */
void CallControl_Begin(CallState *pState);
int32_t CallControl_End(CallState *pState, const char *pszCall, int32_t lCode);

/* CALL_GO_ON, CALL_CANCELLED (the cancel came after the call began) or
 * CALL_DEADLINE; outside a call always CALL_GO_ON. */
int CallControl_Stop(CallState *pState);
/* 1 once the call was cancelled or reached its deadline: nothing more is
 * attempted. */
int CallControl_Ended(const CallState *pState);
/* The descriptor that QDQVR_CancelCall wakes this call with: a waiting
 * call polls it beside its socket (-1: none, the wait is then cut into
 * slices). A woken waiter drains it before it looks at the cancel. */
int CallControl_WakeFd(const CallState *pState);
/* Empties that descriptor (a woken waiter, before it looks at the cancel). */
void CallControl_DrainWake(const CallState *pState);
/* A blocking call's read that waits in the socket itself rather than in a
 * poll beside the wake-up descriptor (the call holds a wake-up slot): while
 * it reads, QDQVR_CancelCall shuts the socket down to end it. The bytes
 * read, 0 for a close, or -1 with errno set; -1 at once when a cancel came
 * already. When a cancel came meanwhile, *pbHungUp is set (the socket
 * carries nothing more) and a close is the cancel's, -1. */
int32_t CallControl_ReadWaiting(const CallState *pState, int fd, void *pData, int32_t lLength,
                                int32_t *pbHungUp);
/* Milliseconds left to the call's deadline (UINT32_MAX outside a call). */
uint32_t CallControl_DeadlineLeftMs(const CallState *pState);
/* What the connect may take now: the connect time-out, or less when the
 * deadline is nearer. */
uint32_t CallControl_ConnectBudgetMs(const CallState *pState);
/* Counts an attempt of the call's command, and notes the HTTP status it
 * gives the caller; a collect report made inside another call is neither. */
void CallControl_CountAttempt(CallState *pState, int bCollectReport);
void CallControl_NoteStatus(CallState *pState, int32_t lStatus, int bCollectReport);
/* Keeps a system error number: a call object's in its own state, a
 * blocking call's (or with no state) in g_lErrorNo. */
void CallControl_SaveErrorNo(CallState *pState, int32_t lErrorNo);

/* 1 while the call traces (a handler was set when it began). */
static inline int CallControl_Tracing(const CallState *pState) {
    return pState != 0 && pState->pfnTrace != 0;
}
/* Hands an event to the call's handler (its host and port filled from the
 * record when given): data is scrubbed of the access token first. */
void CallControl_Trace(const CallState *pState, QDQVR_TRACE_EVENT *pEvent,
                       const HubConnection *pRecord);

/* Trace events with data, built only while the call traces (they
 * allocate): the request in plain form (body unwrapped or decrypted, token
 * and check masked), a piece of a reply as received, and the plain body
 * of a reply (unwrapped or decrypted). */
void CallControl_TraceRequest(const CallState *pState, const HubConnection *pRecord, void *pPackage,
                              const char *pWire, int32_t lLength);
/* Starts a receive: the raw pieces that follow are one reply stream. */
void CallControl_TraceReplyStart(CallState *pState);
void CallControl_TraceReplyRaw(CallState *pState, const HubConnection *pRecord,
                               const unsigned char *pb, int32_t lLength);
void CallControl_TraceReplyBody(const CallState *pState, const HubConnection *pRecord,
                                QDVIP_COMMAND_TYPE eType, const unsigned char *pbBody,
                                int32_t lLength);

#endif /* QD_CLIENT_CALL_CONTROL_H */
