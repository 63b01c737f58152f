/*
 * Field controls of the query client: the connect time-out, the deadline of
 * a whole public call, cancellation from another thread or a signal
 * handler, and the trace handler. A public call runs between CallControl_Begin
 * and CallControl_End; calls made inside it (a second attempt, a collect report) share its
 * deadline, its cancellation and its one end event. The transport asks CallControl_Stop after every
 * slice of waiting.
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

/* The state of a public call: the blocking calls share one; a call
 * object has its own, made current while it is driven. */
typedef struct CallState {
    int32_t lDepth; /* public calls open, the outermost first */
    int32_t bEnded; /* cancelled or past the deadline: nothing more is tried */
    uint32_t ulGeneration;
    uint32_t ulStartMs;
    int32_t lAttempts;
    int32_t lStatus;
    int32_t bCommandSent; /* an attempt of the call's own command was made */
    int32_t bObject;      /* a call object's: cancelled by bCancelled alone */
    int32_t bCancelled;
} CallState;

/* Makes pState the current call's state (null: the blocking calls'),
 * returning the one it replaces. */
CallState *CallControl_Enter(CallState *pState);
/* Opens a call object's state: its deadline runs from now. */
void CallControl_Open(CallState *pState);

/* Opens a public call (a call inside one only joins it); CallControl_End
 * closes it, returns lCode and, for the outermost, traces its end. */
void CallControl_Begin(void);
int32_t CallControl_End(const char *pszCall, int32_t lCode);

/* CALL_GO_ON, CALL_CANCELLED (the cancel came after the call began) or
 * CALL_DEADLINE; outside a call always CALL_GO_ON. */
int CallControl_Stop(void);
/* 1 once the call was cancelled or reached its deadline: nothing more is
 * attempted. */
int CallControl_Ended(void);
/* The descriptor that QDQVR_CancelCall wakes: a waiting call polls it
 * beside its socket (-1: none, the wait is then cut into slices). */
int CallControl_WakeFd(void);
/* Milliseconds left to the call's deadline (UINT32_MAX outside a call). */
uint32_t CallControl_DeadlineLeftMs(void);
/* What the connect may take now: the connect time-out, or less when the
 * deadline is nearer. */
uint32_t CallControl_ConnectBudgetMs(void);
/* Counts an attempt of the call's command, and notes the HTTP status it
 * gives the caller; a collect report made inside another call is neither. */
void CallControl_CountAttempt(int bCollectReport);
void CallControl_NoteStatus(int32_t lStatus, int bCollectReport);

/* The trace handler, or null when tracing is off. */
extern QDQVR_TRACE_HANDLER g_pfnTraceHandler;
/* Hands an event to the handler (its host and port filled from the
 * record when given): data is scrubbed of the access token first. */
void CallControl_Trace(QDQVR_TRACE_EVENT *pEvent, const HubConnection *pRecord);

/* Trace events with data, built only while a handler is set (they
 * allocate): the request in plain form (body unwrapped or decrypted, token
 * and check masked), a piece of a reply as received, and the plain body
 * of a reply (unwrapped or decrypted). */
void CallControl_TraceRequest(const HubConnection *pRecord, void *pPackage, const char *pWire,
                              int32_t lLength);
/* Starts a receive: the raw pieces that follow are one reply stream. */
void CallControl_TraceReplyStart(void);
void CallControl_TraceReplyRaw(const HubConnection *pRecord, const unsigned char *pb,
                               int32_t lLength);
void CallControl_TraceReplyBody(const HubConnection *pRecord, QDVIP_COMMAND_TYPE eType,
                                const unsigned char *pbBody, int32_t lLength);

#endif /* QD_CLIENT_CALL_CONTROL_H */
