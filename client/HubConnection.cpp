// The two connection records (CDN hub and VIP server), the calls that set
// them up and tear them down, and the transport: lazy connect, send with
// one resend over a fresh connection, and a receive loop with bounded
// retries on time-outs. Whenever a socket is closed, the record's parser is
// reset with it, so no bytes of an old connection are taken for a reply on
// a new one.
//
// The transport is one machine (HubExchange, below) that a driver feeds
// with readiness and the clock; the blocking calls drive it here, waiting
// in poll on the socket and the cancel's wake-up descriptor, so that a
// waiting call takes no periodic wake-ups and a cancel wakes it at once.
// The time-outs the sockets were given are read back at connect and
// measured on the library's clock. A signal that interrupts a send, a
// receive, the connect wait or a pause is neither a failure nor a retry:
// the wait goes on at once, within its time-out, the deadline and the
// cancel. The error number is kept only where a time-out ran out in full
// or a call failed.
#include "client/HubConnection.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "Package/HttpPackageParser/HttpPackageParser.h"
#include "client/CallControl.h"
#include "client/ClientSettings.h"

#include "codec/qd_number.h"
#include "platform/qd_clock.h"
#include "platform/qd_mem.h"
#include "platform/qd_net.h"
#include "platform/qd_resolve.h"
#include "platform/qd_thread.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

extern "C" {
HubConnection g_CdnManager = {{0}, 0, {0, 0, 0, {0}}, -1, nullptr};
HubConnection g_VipClientInterface = {{0}, 0, {0, 0, 0, {0}}, -1, nullptr};
}  // extern "C"

namespace {

constexpr uint16_t kFamilyInet = 2;  // AF_INET

// Kept where the exchange's call keeps it: a call object's in its own
// state, a blocking call's in g_lErrorNo.
void SaveErrorNo(const HubExchange *pEx) { CallControl_SaveErrorNo(pEx->pState, qd_net_errno()); }

// The send and receive time-outs of the transport's sockets in
// milliseconds, as they were before the slicing. Every socket gets the
// same ones, so every connect stores the same values: one pair for all
// sockets, atomic as connects on other threads write it.
std::atomic<uint32_t> g_ulSendTimeoutMs{0};
std::atomic<uint32_t> g_ulRecvTimeoutMs{0};

void CloseRecord(HubConnection *pRecord, bool bResetParser);

// A stop of the call: closes the record (and resets its parser) and gives
// the cancel's code, or the step's own code with ETIMEDOUT saved.
int32_t StopCall(HubExchange *pEx, int stop, int32_t lStepCode) {
    CloseRecord(pEx->pRecord, true);
    if (stop == CALL_CANCELLED) return QDQVR_E_CANCELLED;
    qd_net_set_timed_out();
    SaveErrorNo(pEx);
    return lStepCode;
}

// Closes the socket, if open; with bResetParser also drops whatever the
// parser holds.
// The blocking client's records whose socket takes blocking reads (see
// qd_net_block_reads, with the receive time-out every socket gets): that
// socket, or -1; set by every connect of the record, so that a socket of
// the record that connected otherwise never matches. Read and written by
// the call that holds the record (or while both are held).
int g_alReadsBlock[2] = {-1, -1};

// The entry of a record a blocking call (or a call outside any) uses. A
// record of a test's own, outside any call, takes the VIP server's: it
// only makes the VIP server's socket wait in poll until its next connect.
int &ReadsBlockOf(const HubConnection *pRecord) {
    return g_alReadsBlock[pRecord == &g_CdnManager ? 0 : 1];
}

void CloseRecord(HubConnection *pRecord, bool bResetParser) {
    if (pRecord->lSocket != -1) {
        qd_net_close(pRecord->lSocket);
        pRecord->lSocket = -1;
    }
    if (bResetParser && pRecord->pParser != nullptr) QDVIP_ResetPackageParser(pRecord->pParser);
}

// Network byte order for a port, without depending on the host's order.
uint16_t PortToNetwork(uint16_t usPort) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(usPort >> 8),
                                    static_cast<unsigned char>(usPort & 0xFF)};
    uint16_t out;
    memcpy(&out, bytes, sizeof(out));
    return out;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(unsigned char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Whether a host text may go into the record, the Host: line and address
// conversion: it fits the record with its terminator, and it is a
// dotted-decimal IPv4 address (four parts 0-255, no leading zeros), a DNS
// name (letters, digits, '-' and '_'; labels of 1 to 63; one trailing dot
// allowed) or an IPv6 literal. A name whose last label is a number (all
// digits, or 0x and hex digits) is no DNS name: address conversion would
// take it for an IPv4 address in one of its other forms (127.1, 0x7f.1,
// 2130706433, 127.0.0.010 read as octal).
bool HostValid(const QDQVR_SERVER_ADDRESS *pAddress) {
    if (pAddress == nullptr) return true;
    const char *host = pAddress->pszHost;
    if (host == nullptr) return false;
    // The record's bound is below a DNS name's 253 characters.
    if (strnlen(host, sizeof(HubConnection::szHost)) >= sizeof(HubConnection::szHost)) return false;
    if (qd_net_is_ipv6_literal(host) != 0) return true;
    int labels = 0;
    bool dottedQuad = true;
    bool numeric = false;  // the last label so far
    const char *label = host;
    for (const char *p = host;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c != '.' && c != '\0') {
            const unsigned char letter = c | 0x20;
            if (!IsDigit(c) && (letter < 'a' || letter > 'z') && c != '-' && c != '_') return false;
            continue;
        }
        const size_t n = static_cast<size_t>(p - label);
        if (n == 0) {  // an empty label: only a trailing dot may end a name
            if (c != '\0' || labels == 0) return false;
            dottedQuad = false;
            break;
        }
        if (n > 63) return false;
        size_t digits = 0;
        unsigned value = 0;  // of the first digits, as far as a part may go
        for (; digits < n && IsDigit(static_cast<unsigned char>(label[digits])); ++digits)
            if (value <= 255) value = value * 10 + static_cast<unsigned>(label[digits] - '0');
        size_t hex = 0;
        if (n >= 2 && label[0] == '0' && (label[1] | 0x20) == 'x')
            for (hex = 2; hex < n && IsHexDigit(static_cast<unsigned char>(label[hex]));) ++hex;
        numeric = digits == n || hex == n;
        dottedQuad =
            dottedQuad && digits == n && n <= 3 && value <= 255 && (n == 1 || label[0] != '0');
        ++labels;
        if (c == '\0') break;
        label = p + 1;
    }
    return (dottedQuad && labels == 4) || !numeric;
}

// Replaces the record's server, closing its socket and destroying its
// parser first.
void FillRecord(HubConnection *pRecord, const QDQVR_SERVER_ADDRESS *pAddress, void *pParser) {
    CloseRecord(pRecord, false);
    if (pRecord->pParser != nullptr) QDVIP_DestroyPackageParser(pRecord->pParser);
    memset(pRecord, 0, sizeof(*pRecord));
    memcpy(pRecord->szHost, pAddress->pszHost, qd_strlen(pAddress->pszHost));
    pRecord->usPort = pAddress->usPort;
    pRecord->pParser = pParser;
    pRecord->lSocket = -1;
}

void TearDownRecord(HubConnection *pRecord) {
    CloseRecord(pRecord, true);
    if (pRecord->pParser != nullptr) {
        QDVIP_DestroyPackageParser(pRecord->pParser);
        pRecord->pParser = nullptr;
    }
}

// A reply that no request asked for (a second reply sent behind the last
// one on a kept-alive connection) leaves a package or bytes in the parser.
// Such a connection is out of step with its requests, so it is dropped
// before the next request rather than letting the stale reply answer it.
bool ParserHoldsStaleReply(const HubConnection *pRecord) {
    if (QDVIP_IsHavePackage(pRecord->pParser) != 0) return true;
    HttpPackageParser *parser = static_cast<HttpPackageParser *>(pRecord->pParser);
    return parser->pfnIsHaveData != nullptr && parser->pfnIsHaveData(parser) != 0;
}

// ---- Who may use the blocking client's records ----
//
// A blocking call holds the record it exchanges on for its attempt (its
// busy mark), so a second blocking call on it waits, within its own
// deadline and cancel, while a call on the other record runs at once.
// QDQVR_ConnectVipHub and QDQVR_DisconnectVipHub hold both while they
// change them, and the setup lock besides: call objects copy a record's
// server under that lock alone, so they never wait for a blocking call.

struct RecordGuard {
    pthread_mutex_t stLock;
    pthread_cond_t stFree;
    int bBusy;
};
RecordGuard g_astRecordGuard[2] = {{PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0},
                                   {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0}};
pthread_mutex_t g_stSetupLock = PTHREAD_MUTEX_INITIALIZER;

// Out of line: one copy for all its callers.
__attribute__((noinline)) RecordGuard *GuardOf(const HubConnection *pRecord) {
    if (pRecord == &g_CdnManager) return &g_astRecordGuard[0];
    if (pRecord == &g_VipClientInterface) return &g_astRecordGuard[1];
    return nullptr;
}

// Marks the record busy, waiting while another call has it: CALL_GO_ON
// once it is this call's, or the stop that came first. Waits in slices of
// QD_CALL_SLICE_MS (a cancel cannot signal a condition from a signal
// handler); a null state waits for as long as it takes.
int HoldRecord(RecordGuard *pGuard, CallState *pState) {
    pthread_mutex_lock(&pGuard->stLock);
    while (pGuard->bBusy != 0) {
        const int stop = CallControl_Stop(pState);
        if (stop != CALL_GO_ON) {
            pthread_mutex_unlock(&pGuard->stLock);
            return stop;
        }
        uint32_t ms = QD_CALL_SLICE_MS;
        if (pState != nullptr) {
            const uint32_t left = CallControl_DeadlineLeftMs(pState);
            if (left < ms) ms = left != 0 ? left : 1;
        }
        qd_thread_wait(&pGuard->stFree, &pGuard->stLock, ms);
    }
    pGuard->bBusy = 1;
    pthread_mutex_unlock(&pGuard->stLock);
    return CALL_GO_ON;
}

void FreeRecord(RecordGuard *pGuard) {
    pthread_mutex_lock(&pGuard->stLock);
    pGuard->bBusy = 0;
    pthread_cond_broadcast(&pGuard->stFree);  // each waiter looks again
    pthread_mutex_unlock(&pGuard->stLock);
}

// Always in this order, and a call holds one record at a time: no cycle.
void HoldBothRecords() {
    (void)HoldRecord(&g_astRecordGuard[0], nullptr);
    (void)HoldRecord(&g_astRecordGuard[1], nullptr);
    pthread_mutex_lock(&g_stSetupLock);
}

void ReleaseBothRecords() {
    pthread_mutex_unlock(&g_stSetupLock);
    FreeRecord(&g_astRecordGuard[1]);
    FreeRecord(&g_astRecordGuard[0]);
}

// Requests whose encode length fits are encoded into the exchange's own
// area: this spares an allocation per call.
constexpr int32_t kStackRequestSize = HUB_EXCHANGE_STACK_REQUEST;

// Encodes the package into pStack (kStackRequestSize bytes) or a new
// buffer: its length, or -1. *ppBuffer is the buffer used; the caller frees
// it when it is not pStack (on failure nothing is left to free). A buffer
// that was short is retried once, with exactly the reported length.
int32_t EncodeRequest(void *pPackage, char *pStack, char **ppBuffer) {
    *ppBuffer = nullptr;
    int32_t size = QDVIP_GetPackageEncodeLength(pPackage);
    if (size <= 0) return -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        char *buffer = size <= kStackRequestSize
                           ? pStack
                           : static_cast<char *>(qd_malloc(static_cast<size_t>(size)));
        if (buffer == nullptr) return -1;
        int32_t n = QDVIP_EncodePackage(pPackage, buffer, size);
        if (n >= 0 && n <= size) {
            *ppBuffer = buffer;
            return n;
        }
        if (buffer != pStack) qd_free(buffer);
        if (n < 0) return -1;
        size = n;
    }
    return -1;
}

}  // namespace

extern "C" {

int32_t QDQVR_ConnectVipHub(const QDQVR_SERVER_ADDRESS *pHub, const QDQVR_SERVER_ADDRESS *pServer,
                            int32_t *plConnected) {
    if (plConnected == nullptr) return QDQVR_E_ARGUMENT;
    *plConnected = 0;
    // A host that does not fit the record with its terminator is refused
    // rather than cut (a cut name would reach some other server), and so is
    // one that is no address or name: it would go into every request's
    // Host: line as it is (CR LF included) and to address conversion.
    if (!HostValid(pHub) || !HostValid(pServer)) return QDQVR_E_ARGUMENT;

    // Both parsers are made before either record changes, so a failure
    // leaves both records as they were.
    void *pHubParser = nullptr;
    if (pHub != nullptr) {
        pHubParser = QDVIP_CreateShubPackageParser();
        if (pHubParser == nullptr) return QDQVR_E_NOMEM;
    }
    void *pServerParser = nullptr;
    if (pServer != nullptr) {
        pServerParser = QDVIP_CreateHttpPackageParser();
        if (pServerParser == nullptr) {
            if (pHubParser != nullptr) QDVIP_DestroyPackageParser(pHubParser);
            return QDQVR_E_NOMEM;
        }
    }
    // A blocking call in progress on a record keeps it: the change waits
    // for it to end.
    HoldBothRecords();
    if (pHub != nullptr) FillRecord(&g_CdnManager, pHub, pHubParser);
    if (pServer != nullptr) FillRecord(&g_VipClientInterface, pServer, pServerParser);
    ReleaseBothRecords();
    *plConnected = 1;
    return QDQVR_OK;
}

int32_t QDQVR_DisconnectVipHub(int32_t lConnected) {
    if (lConnected == 0) return QDQVR_E_ARGUMENT;
    HoldBothRecords();
    TearDownRecord(&g_CdnManager);
    TearDownRecord(&g_VipClientInterface);
    ReleaseBothRecords();
    return QDQVR_OK;
}

}  // extern "C"

int HubConnection_IsReady(const HubConnection *pRecord) {
    return pRecord != nullptr && pRecord->pParser != nullptr;
}

int HubConnection_Detach(HubConnection *pRecord) {
    if (pRecord->lSocket == -1 || pRecord->pParser == nullptr || ParserHoldsStaleReply(pRecord)) {
        CloseRecord(pRecord, true);
        return -1;
    }
    const int fd = pRecord->lSocket;
    pRecord->lSocket = -1;
    return fd;
}

int HubConnection_Hold(HubConnection *pRecord, CallState *pState) {
    RecordGuard *guard = GuardOf(pRecord);
    return guard != nullptr ? HoldRecord(guard, pState) : CALL_GO_ON;
}

void HubConnection_Free(HubConnection *pRecord) {
    RecordGuard *guard = GuardOf(pRecord);
    if (guard != nullptr) FreeRecord(guard);
}

void HubConnection_CopyServer(const HubConnection *pRecord, HubConnection *pCopy) {
    memset(pCopy, 0, sizeof(*pCopy));
    pthread_mutex_lock(&g_stSetupLock);
    memcpy(pCopy->szHost, pRecord->szHost, sizeof(pCopy->szHost));
    pCopy->usPort = pRecord->usPort;
    pCopy->pParser = pRecord->pParser;
    pthread_mutex_unlock(&g_stSetupLock);
    pCopy->lSocket = -1;
}

namespace {

// While the call traces, the receive puts this operation in front of the
// parser's create operation, which sees each complete reply body once: the
// body is traced in plain form before the package is made. The operation
// learns its call from the tracers in force, one per receive that traces,
// found by parser (each parser is one record's, used by one call at a
// time).
struct ReplyTracer;
pthread_mutex_t g_stTracersLock = PTHREAD_MUTEX_INITIALIZER;
ReplyTracer *g_pTracers = nullptr;

struct ReplyTracer {
    ReplyTracer(CallState *pState, const HubConnection *pRecord, bool bStart = true)
        : pParser(CallControl_Tracing(pState) && HubConnection_IsReady(pRecord)
                      ? static_cast<HttpPackageParser *>(pRecord->pParser)
                      : nullptr),
          pstState(pState),
          pstRecord(pRecord),
          pfnCreate(nullptr),
          pNext(nullptr) {
        if (pParser == nullptr) return;
        if (bStart) CallControl_TraceReplyStart(pState);
        pfnCreate = pParser->pfnCreatePackage;
        pthread_mutex_lock(&g_stTracersLock);
        pNext = g_pTracers;
        g_pTracers = this;
        pthread_mutex_unlock(&g_stTracersLock);
        pParser->pfnCreatePackage = Create;
    }
    ~ReplyTracer() {
        if (pParser == nullptr) return;
        pParser->pfnCreatePackage = pfnCreate;
        pthread_mutex_lock(&g_stTracersLock);
        for (ReplyTracer **p = &g_pTracers; *p != nullptr; p = &(*p)->pNext)
            if (*p == this) {
                *p = pNext;
                break;
            }
        pthread_mutex_unlock(&g_stTracersLock);
    }
    ReplyTracer(const ReplyTracer &) = delete;
    ReplyTracer &operator=(const ReplyTracer &) = delete;

    // The tracer of a parser (its entry stays while its receive runs,
    // which is the thread calling here).
    static ReplyTracer *Of(const HttpPackageParser *pParser) {
        pthread_mutex_lock(&g_stTracersLock);
        ReplyTracer *t = g_pTracers;
        while (t != nullptr && t->pParser != pParser) t = t->pNext;
        pthread_mutex_unlock(&g_stTracersLock);
        return t;
    }
    static int32_t Create(HttpPackageParser *pParser, const unsigned char *pbBody,
                          int32_t lLength) {
        ReplyTracer *t = Of(pParser);
        if (pParser->pPackage == nullptr)
            CallControl_TraceReplyBody(t->pstState, t->pstRecord, pParser->eExpectCommandType,
                                       pbBody, lLength);
        return t->pfnCreate(pParser, pbBody, lLength);
    }

    HttpPackageParser *pParser;
    CallState *pstState;
    const HubConnection *pstRecord;
    HttpPackageParserCreateOperation pfnCreate;
    ReplyTracer *pNext;
};

}  // namespace

// ---- The exchange machine ----
//
// One exchange on a record, as a machine that is fed readiness and the
// clock and says what it waits for next (HubExchange_Wait): the send
// phase (encode, connect when needed, send, and once more over a new
// connection after a failure) and the receive phase (read, push into the
// parser, time-outs retried after a pause). With a table that polls, the
// socket is non-blocking and every wait is the driver's; without, each
// socket operation waits by itself (its time-outs cut into slices) and the
// driver only drives.

namespace {

// What ConnectStart and ConnectWait give while the connect is under way
// (apart from the codes and the stop reasons).
constexpr int kGoesOn = 1000;

enum ExchangeStep {
    kStepConnect,     // a new connection, then the send
    kStepResolving,   // the host name's lookup is under way
    kStepBeginSend,   // the send on the open socket, at the first drive
    kStepConnecting,  // the connect is under way
    kStepSend,
    kStepReceive,
    kStepPause,  // between two receive time-outs
    kStepDone
};

bool Polling(const HubConnection *pRecord) {
    (void)pRecord;
    return qd_net_can_poll() != 0;
}

// Out of line: one copy for all its callers.
__attribute__((noinline)) void WaitFor(HubExchange *pEx, int32_t lEvents, uint32_t ulStartMs,
                                       uint32_t ulForMs) {
    pEx->stWait.lFd = lEvents != 0 ? pEx->pRecord->lSocket : -1;
    pEx->stWait.lEvents = lEvents;
    pEx->ulWaitStartMs = ulStartMs;
    pEx->ulWaitForMs = ulForMs;
}

// A wait of the connect or the lookup for budget: when the deadline is as
// near, it ends at the deadline itself (see DeadlineNotYet).
void WaitWithin(HubExchange *pEx, int32_t lEvents, int32_t lFd, uint32_t ulBudgetMs) {
    WaitFor(pEx, lEvents, qd_clock_ms(), ulBudgetMs);
    pEx->stWait.lFd = lFd;
    pEx->bDeadlineBound = CallControl_DeadlineLeftMs(pEx->pState) <= ulBudgetMs ? 1 : 0;
}

// A wait cut to the deadline whose time ran out a little before the
// deadline itself (the two were read from the clock apart) waits on for the
// rest: the deadline, not a connect time-out, must end it.
bool DeadlineNotYet(HubExchange *pEx) {
    if (pEx->bDeadlineBound == 0) return false;
    const uint32_t rest = CallControl_DeadlineLeftMs(pEx->pState);
    if (rest == 0) return false;
    pEx->ulWaitForMs += rest;
    return true;
}

// Time the current wait has left, 0 once it ran out.
uint32_t WaitLeft(const HubExchange *pEx, uint32_t now) {
    const uint32_t waited = now - pEx->ulWaitStartMs;
    return waited < pEx->ulWaitForMs ? pEx->ulWaitForMs - waited : 0;
}

void Finish(HubExchange *pEx, int32_t lCode) {
    pEx->lCode = lCode;
    pEx->eStep = kStepDone;
}

void TraceConnect(const HubExchange *pEx, int32_t lCode) {
    if (!CallControl_Tracing(pEx->pState)) return;
    QDQVR_TRACE_EVENT event;
    memset(&event, 0, sizeof(event));
    event.lKind = QDQVR_TRACE_CONNECT;
    event.lResult = lCode;
    event.ulElapsedMs = qd_clock_ms() - pEx->ulConnectStartMs;
    // The address connected to, as dotted text, rather than the host text
    // it came from; the host text when it gave no address.
    const HubConnection *record = pEx->pRecord;
    char address[16];
    event.pszHost = record->szHost;
    event.usPort = record->usPort;
    if (pEx->bAddressSet != 0 && lCode != QDQVR_E_RESOLVE && lCode != QDQVR_E_ADDRESS_TYPE) {
        unsigned char bytes[4];
        memcpy(bytes, &record->stAddr.ulAddr, sizeof(bytes));
        char *text = address + sizeof(address);
        *--text = '\0';
        for (int i = 3; i >= 0; --i) {
            text = qd_decimal_write(bytes[i], text);
            if (i != 0) *--text = '.';
        }
        event.pszHost = text;
    }
    CallControl_Trace(pEx->pState, &event, nullptr);
}

// After a connect or a send of the send phase ended with lCode: the
// second attempt over a new connection, unless this was it or the call
// was cancelled or reached its deadline.
void SendFailed(HubExchange *pEx, int32_t lCode) {
    if (lCode != QDQVR_OK && pEx->lFailCode == -1 && !CallControl_Ended(pEx->pState)) {
        pEx->lFailCode = QDQVR_E_SEND;
        pEx->eStep = kStepConnect;
        return;
    }
    Finish(pEx, lCode);
}

void BeginSend(HubExchange *pEx) {
    HubConnection *record = pEx->pRecord;
    if (CallControl_Tracing(pEx->pState))
        CallControl_TraceRequest(pEx->pState, record, pEx->pPackage, pEx->pBuffer, pEx->lLength);
    // Nothing is sent after a cancel or the deadline: a call object
    // cancelled before its first drive, whose cancel drives it onto a pooled
    // connection, and a trace handler that took its time, both stop here.
    const int stop = CallControl_Stop(pEx->pState);
    if (stop != CALL_GO_ON) {
        Finish(pEx, StopCall(pEx, stop, QDQVR_E_SEND));
        return;
    }
    pEx->lSent = 0;
    pEx->eStep = kStepSend;
    WaitFor(pEx, HUB_WAIT_WRITE, qd_clock_ms(), g_ulSendTimeoutMs.load(std::memory_order_relaxed));
}

// The code of a lookup's answer: 0 for an address, 103, or 102 with the
// error number saved.
int32_t ResolvedCode(HubExchange *pEx, int answer) {
    if (answer == QD_NET_NO_IPV4) return QDQVR_E_ADDRESS_TYPE;
    if (answer != QD_NET_RESOLVED) {
        SaveErrorNo(pEx);
        return QDQVR_E_RESOLVE;
    }
    return QDQVR_OK;
}

int32_t ConnectOpen(HubExchange *pEx, uint32_t addr);
int32_t ConnectEnd(HubExchange *pEx, int rc);

// Resolve, socket, time-outs, and a connect that is under way or done:
// kGoesOn while it is under way (a host name's lookup included); 0 or -1
// (errno set) for what ConnectEnd takes; else the code. A name is looked
// up off this thread when the socket table allows it (the exchange then
// waits for the lookup's descriptor), else here; an address literal is
// never looked up.
int32_t ConnectStart(HubExchange *pEx) {
    HubConnection *record = pEx->pRecord;
    pEx->ulConnectStartMs = qd_clock_ms();
    pEx->ulLookupMs = 0;
    pEx->bLookedUp = 0;
    pEx->bAddressSet = 0;
    CloseRecord(record, false);  // callers come here without a socket
    // Neither a lookup nor a connect once the call is cancelled or past
    // its deadline.
    const int stop = CallControl_Stop(pEx->pState);
    if (stop != CALL_GO_ON) return StopCall(pEx, stop, QDQVR_E_CONNECT);
    uint32_t addr = qd_net_inet_addr(record->szHost);
    if (addr == QD_NET_ADDR_NONE) {
        int answer;
        if (qd_resolve_threaded() != 0) {
            qd_resolve_request *request = nullptr;
            answer = qd_resolve_start(record->szHost, &addr, &request);
            if (answer == QD_RESOLVE_PENDING) {
                // The lookup and the connect after it share the connect's
                // time.
                pEx->pLookup = request;
                pEx->eStep = kStepResolving;
                pEx->ulConnectBudgetMs = CallControl_ConnectBudgetMs(pEx->pState);
                WaitWithin(pEx, HUB_WAIT_READ, qd_resolve_fd(request), pEx->ulConnectBudgetMs);
                return kGoesOn;
            }
        } else {
            answer = qd_net_resolve(record->szHost, &addr);
        }
        const int32_t code = ResolvedCode(pEx, answer);
        if (code != QDQVR_OK) return code;
    }
    return ConnectOpen(pEx, addr);
}

// The lookup under way: kGoesOn while it goes on; else what ConnectOpen
// gives for the answer, or the code it ended with. A lookup that outlasts
// the connect's time ends as a connect time-out does (101, ETIMEDOUT), and
// one cut by the call's deadline or cancel ends the call.
int32_t ResolveWait(HubExchange *pEx) {
    qd_resolve_request *request = static_cast<qd_resolve_request *>(pEx->pLookup);
    uint32_t addr = 0;
    // A cancel from another thread may have given the request up already.
    const int answer = request != nullptr ? qd_resolve_take(request, &addr) : QD_RESOLVE_PENDING;
    if (answer != QD_RESOLVE_PENDING) {
        pEx->pLookup = nullptr;
        pEx->bLookedUp = 1;
        pEx->ulLookupMs = qd_clock_ms() - pEx->ulWaitStartMs;
        const int32_t code = ResolvedCode(pEx, answer);
        return code != QDQVR_OK ? code : ConnectOpen(pEx, addr);
    }
    const int stop = CallControl_Stop(pEx->pState);
    if (stop == CALL_GO_ON && (WaitLeft(pEx, qd_clock_ms()) > 0 || DeadlineNotYet(pEx)))
        return kGoesOn;
    qd_resolve_drop(request);
    pEx->pLookup = nullptr;
    if (stop == CALL_GO_ON) qd_net_set_timed_out();
    return ConnectEnd(pEx, stop != CALL_GO_ON ? stop : -1);
}

// Socket, time-outs and the connect to an address found.
int32_t ConnectOpen(HubExchange *pEx, uint32_t addr) {
    HubConnection *record = pEx->pRecord;
    record->stAddr.ulAddr = addr;
    record->stAddr.usFamily = kFamilyInet;
    record->stAddr.usPort = PortToNetwork(record->usPort);
    pEx->bAddressSet = 1;
    // Resolving may have taken the rest of the call's time.
    const int stop = CallControl_Stop(pEx->pState);
    if (stop != CALL_GO_ON) return StopCall(pEx, stop, QDQVR_E_CONNECT);

    int fd = qd_net_socket();
    if (fd < 0) {
        SaveErrorNo(pEx);
        record->lSocket = -1;
        return QDQVR_E_SOCKET;
    }
    record->lSocket = fd;
    qd_net_set_timeouts(fd, QD_NET_SEND_TIMEOUT_SECONDS, QD_NET_RECV_TIMEOUT_SECONDS);
    uint32_t sendMs = 0;
    uint32_t recvMs = 0;
    qd_net_slice_timeouts(fd, QD_CALL_SLICE_MS, &sendMs, &recvMs);
    g_ulSendTimeoutMs.store(sendMs, std::memory_order_relaxed);
    g_ulRecvTimeoutMs.store(recvMs, std::memory_order_relaxed);
    // Non-blocking while it connects, and for good when the table polls; a
    // table without the operation connects blocking, for as long as the
    // system's connect takes.
    pEx->bNonBlocking = qd_net_set_blocking(fd, 0) == 0;
    int rc = qd_net_connect(fd, record->stAddr.ulAddr, record->usPort);
    if (rc != 0 && pEx->bNonBlocking && qd_net_is_in_progress(qd_net_errno())) {
        pEx->eStep = kStepConnecting;
        // A lookup before it took its share of the connect's time.
        const uint32_t budget = pEx->bLookedUp == 0 ? CallControl_ConnectBudgetMs(pEx->pState)
                                : pEx->ulConnectBudgetMs > pEx->ulLookupMs
                                    ? pEx->ulConnectBudgetMs - pEx->ulLookupMs
                                    : 0;
        WaitWithin(pEx, HUB_WAIT_WRITE, fd, budget);
        return kGoesOn;
    }
    return rc == 0 ? QDQVR_OK : -1;
}

// The end of a connect (rc 0, or -1 with errno set, or a stop's reason).
int32_t ConnectEnd(HubExchange *pEx, int rc) {
    HubConnection *record = pEx->pRecord;
    if (rc == CALL_CANCELLED) return StopCall(pEx, rc, QDQVR_E_CANCELLED);
    if (rc == 0 && pEx->bNonBlocking && !Polling(record))
        (void)qd_net_set_blocking(record->lSocket, 1);
    // A blocking call's record: its receives wait in their first read.
    if (rc == 0 && pEx->pState->bObject == 0) {
        const uint32_t recvMs = g_ulRecvTimeoutMs.load(std::memory_order_relaxed);
        ReadsBlockOf(record) =
            qd_net_block_reads(record->lSocket, recvMs) == 0 ? record->lSocket : -1;
    }
    if (rc != 0) {
        // A stop for the deadline saves ETIMEDOUT as a connect time-out does.
        if (rc == CALL_DEADLINE) qd_net_set_timed_out();
        SaveErrorNo(pEx);
        CloseRecord(record, false);
        return QDQVR_E_CONNECT;
    }
    return QDQVR_OK;
}

// A connect under way: kGoesOn while it goes on, else what ConnectEnd
// takes (0, -1 with errno set, or the stop's reason).
int ConnectWait(HubExchange *pEx, int32_t lReady) {
    const int fd = pEx->pRecord->lSocket;
    const bool polled = Polling(pEx->pRecord);
    const uint32_t left = WaitLeft(pEx, qd_clock_ms());
    if (left == 0) {
        // A wait the deadline cut short ends the call, not just the connect.
        const int stop = CallControl_Stop(pEx->pState);
        if (stop != CALL_GO_ON) return stop;
        if (DeadlineNotYet(pEx)) return kGoesOn;
        qd_net_set_timed_out();
        return -1;
    }
    if (!polled || lReady != 0) {
        const int rc = qd_net_wait_connect(
            fd, polled ? 0 : (left < QD_CALL_SLICE_MS ? left : QD_CALL_SLICE_MS));
        if (rc <= 0) return rc;
    }
    const int stop = CallControl_Stop(pEx->pState);
    return stop != CALL_GO_ON ? stop : kGoesOn;
}

// Sends what is left: 1 to wait on; else the step is over (the phase goes
// on or ended).
int SendStep(HubExchange *pEx, int32_t lReady) {
    HubConnection *record = pEx->pRecord;
    const bool polled = Polling(record);
    if (polled && lReady == 0) {
        // Woken, or the time ran out: a stop first, then the time-out.
        const int stop = CallControl_Stop(pEx->pState);
        if (stop != CALL_GO_ON) {
            Finish(pEx, StopCall(pEx, stop, QDQVR_E_SEND));
            return 0;
        }
        // The time ran out: one more send says how it stands.
        if (WaitLeft(pEx, qd_clock_ms()) > 0) return 1;
    }
    for (;;) {
        const int32_t k =
            qd_net_io_now(record->lSocket, pEx->pBuffer + pEx->lSent, pEx->lLength - pEx->lSent, 1);
        if (k > 0) {
            pEx->lSent += k;
            if (pEx->lSent == pEx->lLength) {
                Finish(pEx, QDQVR_OK);
                return 0;
            }
            pEx->ulWaitStartMs = qd_clock_ms();
            continue;
        }
        if (k == 0) break;  // would never progress: a failure
        const bool cut = qd_net_wait_cut() != 0;
        const int stop = CallControl_Stop(pEx->pState);
        if (stop != CALL_GO_ON) {
            Finish(pEx, StopCall(pEx, stop, QDQVR_E_SEND));
            return 0;
        }
        if (!cut || WaitLeft(pEx, qd_clock_ms()) == 0) break;
        if (polled) return 1;
    }
    SaveErrorNo(pEx);
    CloseRecord(record, true);
    SendFailed(pEx, pEx->lFailCode);
    return 0;
}

}  // namespace

int32_t HubExchange_StartSend(HubExchange *pEx, CallState *pState, HubConnection *pRecord,
                              void *pPackage) {
    memset(pEx, 0, offsetof(HubExchange, abStack));
    pEx->pState = pState;
    pEx->pRecord = pRecord;
    pEx->pPackage = pPackage;
    pEx->lFailCode = -1;
    pEx->stWait.lFd = -1;
    pEx->lStatus = -1;
    if (!HubConnection_IsReady(pRecord)) {
        Finish(pEx, QDQVR_E_NOT_CONNECTED);
        return QDQVR_E_NOT_CONNECTED;
    }
    pEx->lLength = EncodeRequest(pPackage, pEx->abStack, &pEx->pBuffer);
    if (pEx->lLength < 0) {
        Finish(pEx, QDQVR_E_NOMEM);
        return QDQVR_E_NOMEM;
    }
    if (ParserHoldsStaleReply(pRecord)) CloseRecord(pRecord, true);
    // First attempt: on the open socket, or over a new connection; its
    // first drive begins it (and traces the request, outside any lock the
    // caller holds here).
    pEx->eStep = pRecord->lSocket != -1 ? kStepBeginSend : kStepConnect;
    return QDQVR_OK;
}

void HubExchange_StartReceive(HubExchange *pEx, CallState *pState, HubConnection *pRecord,
                              QDVIP_COMMAND_TYPE eExpectType) {
    memset(pEx, 0, offsetof(HubExchange, abStack));
    pEx->pState = pState;
    pEx->pRecord = pRecord;
    pEx->eExpectType = eExpectType;
    pEx->stWait.lFd = -1;
    pEx->lStatus = -1;
    pEx->bReceive = 1;
    if (!HubConnection_IsReady(pRecord) || pRecord->lSocket == -1) {
        SaveErrorNo(pEx);
        pEx->lStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
        Finish(pEx, QDQVR_E_NOT_CONNECTED);
        return;
    }
    // The first drive waits before it reads: right after a send the reply
    // is never there yet on a real link.
    pEx->eStep = kStepReceive;
    WaitFor(pEx, HUB_WAIT_READ, qd_clock_ms(), g_ulRecvTimeoutMs.load(std::memory_order_relaxed));
}

void HubExchange_End(HubExchange *pEx) {
    qd_resolve_drop(static_cast<qd_resolve_request *>(pEx->pLookup));
    pEx->pLookup = nullptr;
    if (pEx->pBuffer != nullptr && pEx->pBuffer != pEx->abStack) qd_free(pEx->pBuffer);
    pEx->pBuffer = nullptr;
    if (pEx->pReply != nullptr) QDVIP_PackageRelease(pEx->pReply);
    pEx->pReply = nullptr;
}

namespace {

// The completed reply: popped, checked, and the socket kept or closed.
void TakeReply(HubExchange *pEx) {
    HubConnection *record = pEx->pRecord;
    // What the completed reply's header said, before the pop parses any
    // bytes behind it.
    pEx->lStatus = QDVIP_GetHttpResponseValue(record->pParser);
    const int32_t keepAlive = QDVIP_IsKeepAlive(record->pParser);
    void *reply = QDVIP_PopPackage(record->pParser);
    // Shub packages carry their command type; one of another kind is not
    // the reply to this request. (HTTP packages carry none.)
    if (reply == nullptr ||
        (pEx->eExpectType > 0 && QDVIP_GetCommandType(reply) != pEx->eExpectType)) {
        if (reply != nullptr) QDVIP_PackageRelease(reply);
        CloseRecord(record, true);
        Finish(pEx, QDQVR_E_REPLY);
        return;
    }
    if (keepAlive <= 0 || pEx->bHungUp != 0) CloseRecord(record, true);
    pEx->pReply = reply;
    Finish(pEx, QDQVR_OK);
}

// Stops the receive: the record closed, the stop's code.
void StopReceive(HubExchange *pEx, int stop) {
    pEx->lStatus = QDVIP_GetHttpResponseValue(pEx->pRecord->pParser);
    Finish(pEx, StopCall(pEx, stop, QDQVR_E_RECEIVE));
}

// Reads until the socket is drained (so that a host waiting on
// edge-triggered readiness is never left with bytes it will not be told
// of again), a reply completes, the parser refuses, or the call stops; or
// (polled, nothing ready, time left) the wait goes on: 1 to wait on, else
// 0 (the step changed). A read that gave fewer bytes than asked found the
// stream's queue empty: any byte after it is a new readiness edge, so the
// drive waits instead of reading again only to be told it would block.
int ReceiveStep(HubExchange *pEx, int32_t lReady) {
    HubConnection *record = pEx->pRecord;
    const bool polled = Polling(record);
    if (QDVIP_IsHavePackage(record->pParser) != 0) {
        TakeReply(pEx);
        return 0;
    }
    if (polled && lReady == 0 && WaitLeft(pEx, qd_clock_ms()) > 0) {
        const int stop = CallControl_Stop(pEx->pState);
        if (stop == CALL_GO_ON) return 1;
        StopReceive(pEx, stop);
        return 0;
    }
    // One byte more than a chunk, so that a zero byte always follows the
    // received bytes (set after each receive; the rest is never read).
    unsigned char area[QD_HUB_RECV_CHUNK + 1];
    QDVIP_PackageParserSetExpectCommandType(record->pParser, pEx->eExpectType);
    int32_t k;
    bool waits = (lReady & HUB_READ_WAITS) != 0;
    for (;;) {
        // The first read may wait in the socket (see CallControl_ReadWaiting).
        k = waits ? CallControl_ReadWaiting(pEx->pState, record->lSocket, area, QD_HUB_RECV_CHUNK,
                                            &pEx->bHungUp)
                  : qd_net_io_now(record->lSocket, area, QD_HUB_RECV_CHUNK, 0);
        waits = false;
        if (k <= 0) break;
        pEx->lRetries = 0;
        area[k] = 0;
        if (CallControl_Tracing(pEx->pState))
            CallControl_TraceReplyRaw(pEx->pState, record, area, k);
        const int32_t pushed = QDVIP_PushPackageData(record->pParser, area, k);
        if (pushed < 0) {
            pEx->lStatus = QDVIP_GetHttpResponseValue(record->pParser);
            // An allocation refused while the parser takes the bytes in
            // (its buffer, the reply package, the decoded texts) is a
            // failure for want of memory, not a refusal of the reply.
            const bool noMemory = HttpPackageParser_FailedForMemory(
                static_cast<const HttpPackageParser *>(record->pParser));
            CloseRecord(record, true);
            Finish(pEx, noMemory ? QDQVR_E_NOMEM : QDQVR_E_REPLY);
            return 0;
        }
        // A server that trickles never lets a time-out expire: the
        // deadline is looked at after every piece.
        if (QDVIP_IsHavePackage(record->pParser) != 0) {
            TakeReply(pEx);
            return 0;
        }
        const int stop = CallControl_Stop(pEx->pState);
        if (stop != CALL_GO_ON) {
            StopReceive(pEx, stop);
            return 0;
        }
        pEx->ulWaitStartMs = qd_clock_ms();
        // Without poll the socket waits by itself: one piece per drive.
        // With it, a short read drained the queue: wait for more.
        if (!polled || k < QD_HUB_RECV_CHUNK) return 1;
    }
    pEx->lStatus = QDVIP_GetHttpResponseValue(record->pParser);
    if (k == 0) {  // the server closed the connection
        SaveErrorNo(pEx);
        CloseRecord(record, true);
        Finish(pEx, QDQVR_E_CLOSED);
        return 0;
    }
    const bool cut = qd_net_wait_cut() != 0;
    const int err = qd_net_errno();
    const int stop = CallControl_Stop(pEx->pState);
    if (stop != CALL_GO_ON) {
        Finish(pEx, StopCall(pEx, stop, QDQVR_E_RECEIVE));
        return 0;
    }
    // A slice ran out, or a signal came, before the receive time-out ran
    // out: wait on at once.
    if (cut && WaitLeft(pEx, qd_clock_ms()) > 0) return 1;
    // Only a whole time-out or a failure is kept as the error number.
    CallControl_SaveErrorNo(pEx->pState, err);
    if (cut && pEx->lRetries < QD_HUB_RECV_RETRIES) {
        ++pEx->lRetries;
        pEx->eStep = kStepPause;
        // The pause listens: a reply (or a close) that comes in it ends it
        // at once. Without poll, or with a test's sleep in place, it is
        // time alone.
        const bool listen = polled && qd_pause_hooked() == 0;
        WaitFor(pEx, listen ? HUB_WAIT_READ : 0, qd_clock_ms(), 1000);
        return 1;
    }
    CloseRecord(record, true);
    Finish(pEx, QDQVR_E_RECEIVE);
    return 0;
}

// The pause between two receive time-outs: 1 while it goes on.
// A pause that listens ends at once when the socket turns readable (or
// closes): the receive then reads at once.
int PauseStep(HubExchange *pEx, int32_t *plReady) {
    const int stop = CallControl_Stop(pEx->pState);
    if (stop != CALL_GO_ON) {
        Finish(pEx, StopCall(pEx, stop, QDQVR_E_RECEIVE));
        return 0;
    }
    const bool readable = pEx->stWait.lEvents == HUB_WAIT_READ && (*plReady & HUB_WAIT_READ) != 0;
    if ((*plReady & HUB_PAUSE_OVER) == 0 && !readable && WaitLeft(pEx, qd_clock_ms()) > 0) return 1;
    // A package completed meanwhile is taken first.
    pEx->eStep = kStepReceive;
    WaitFor(pEx, HUB_WAIT_READ, qd_clock_ms(), g_ulRecvTimeoutMs.load(std::memory_order_relaxed));
    *plReady = readable ? HUB_WAIT_READ : 0;
    return 0;
}

}  // namespace

int HubExchange_Drive(HubExchange *pEx, int32_t lReady) {
    for (;;) {
        switch (pEx->eStep) {
            case kStepConnect: {
                const int32_t rc = ConnectStart(pEx);
                if (rc == kGoesOn) return HUB_EXCHANGE_WAITING;
                const int32_t code = rc <= 0 ? ConnectEnd(pEx, rc) : rc;
                TraceConnect(pEx, code);
                if (code == QDQVR_OK)
                    BeginSend(pEx);
                else
                    SendFailed(pEx, code);
                lReady = HUB_WAIT_WRITE;
                break;
            }
            case kStepResolving: {
                const int32_t rc = ResolveWait(pEx);
                if (rc == kGoesOn) return HUB_EXCHANGE_WAITING;
                const int32_t code = rc <= 0 ? ConnectEnd(pEx, rc) : rc;
                TraceConnect(pEx, code);
                if (code == QDQVR_OK)
                    BeginSend(pEx);
                else
                    SendFailed(pEx, code);
                lReady = HUB_WAIT_WRITE;
                break;
            }
            case kStepConnecting: {
                const int rc = ConnectWait(pEx, lReady);
                if (rc == kGoesOn) return HUB_EXCHANGE_WAITING;
                const int32_t code = ConnectEnd(pEx, rc);
                TraceConnect(pEx, code);
                if (code == QDQVR_OK)
                    BeginSend(pEx);
                else
                    SendFailed(pEx, code);
                lReady = HUB_WAIT_WRITE;  // a new socket takes the request at once
                break;
            }
            case kStepBeginSend:
                BeginSend(pEx);
                break;
            case kStepSend:
                if (SendStep(pEx, lReady) != 0) return HUB_EXCHANGE_WAITING;
                break;
            case kStepReceive:
                if (ReceiveStep(pEx, lReady) != 0) return HUB_EXCHANGE_WAITING;
                lReady = 0;
                break;
            case kStepPause:
                if (PauseStep(pEx, &lReady) != 0) return HUB_EXCHANGE_WAITING;
                break;
            default:
                return HUB_EXCHANGE_DONE;
        }
    }
}

const HubWait *HubExchange_Wait(HubExchange *pEx) {
    // The wait ends at its own time or the deadline, whichever is first.
    const uint32_t left = WaitLeft(pEx, qd_clock_ms());
    const uint32_t deadline = CallControl_DeadlineLeftMs(pEx->pState);
    pEx->stWait.ulForMs = left < deadline ? left : deadline;
    return &pEx->stWait;
}

// ---- The blocking driver ----

// One wait of a blocking call: one poll on the socket and the call's
// cancel wake-up descriptor (without that descriptor, in slices, so that a
// cancel is still seen), a pause on time alone one sleep. A woken call
// drains its descriptor before the drive looks at the cancel.
int32_t HubExchange_Await(HubExchange *pEx) {
    const HubWait *wait = HubExchange_Wait(pEx);
    const int wake = CallControl_WakeFd(pEx->pState);
    uint32_t ms = wait->ulForMs;
    if (wait->lEvents == 0) {
        if (qd_pause_hooked() != 0 || wake < 0)
            return qd_pause_step(ms, QD_CALL_SLICE_MS, nullptr) != 0 ? HUB_PAUSE_OVER : 0;
        const int r = qd_net_poll(-1, 0, wake, ms);
        if ((r & QD_NET_WOKEN) != 0) CallControl_DrainWake(pEx->pState);
        return 0;
    }
    if (!Polling(pEx->pRecord)) return wait->lEvents;  // the socket operation waits by itself
    // The receive's first wait, whole and well within the deadline, on a
    // socket whose reads block (with the receive time-out every socket
    // gets, which a receive's wait is): the read waits.
    if (wake >= 0 && pEx->eStep == kStepReceive && ReadsBlockOf(pEx->pRecord) == wait->lFd &&
        ms == pEx->ulWaitForMs && CallControl_DeadlineLeftMs(pEx->pState) >= ms + QD_CALL_SLICE_MS)
        return HUB_WAIT_READ | HUB_READ_WAITS;
    if (wake < 0 && ms > QD_CALL_SLICE_MS) ms = QD_CALL_SLICE_MS;
    const int r = qd_net_poll(wait->lFd, wait->lEvents == HUB_WAIT_WRITE, wake, ms);
    if ((r & QD_NET_WOKEN) != 0) CallControl_DrainWake(pEx->pState);
    return (r & QD_NET_READY) != 0 ? wait->lEvents : 0;
}

namespace {

// Drives the exchange to its end on this thread.
int32_t RunBlocking(HubExchange *pEx, int32_t lFirstReady) {
    int done = HubExchange_Drive(pEx, lFirstReady);
    while (done != HUB_EXCHANGE_DONE) done = HubExchange_Drive(pEx, HubExchange_Await(pEx));
    return pEx->lCode;
}

}  // namespace

int32_t HubConnection_SendPackage(HubConnection *pRecord, void *pPackage) {
    CallState state;
    CallControl_Idle(&state);
    HubExchange ex;
    ClientSettings_LockIdentity();
    HubExchange_StartSend(&ex, &state, pRecord, pPackage);
    ClientSettings_UnlockIdentity();
    // A request goes out at once; only a full socket makes it wait.
    const int32_t rc = RunBlocking(&ex, HUB_WAIT_WRITE);
    HubExchange_End(&ex);
    return rc;
}

int32_t HubConnection_ReceivePackage(HubConnection *pRecord, QDVIP_COMMAND_TYPE eExpectType,
                                     void **ppReply, int32_t *plStatus) {
    CallState state;
    CallControl_Idle(&state);
    HubExchange ex;
    int32_t rc;
    {
        ReplyTracer tracer(&state, pRecord);
        HubExchange_StartReceive(&ex, &state, pRecord, eExpectType);
        rc = RunBlocking(&ex, 0);
    }
    *ppReply = ex.pReply;
    ex.pReply = nullptr;
    if (plStatus != nullptr) *plStatus = ex.lStatus;
    HubExchange_End(&ex);
    return rc;
}

int HubExchange_DriveTraced(HubExchange *pEx, int32_t lReady) {
    if (pEx->bReceive == 0 || !CallControl_Tracing(pEx->pState))
        return HubExchange_Drive(pEx, lReady);
    ReplyTracer tracer(pEx->pState, pEx->pRecord, pEx->bTraced == 0);
    pEx->bTraced = 1;
    return HubExchange_Drive(pEx, lReady);
}
