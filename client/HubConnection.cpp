// The two connection records (CDN hub and VIP server), the calls that set
// them up and tear them down, and the transport: lazy connect, send with
// one resend over a fresh connection, and a receive loop with bounded
// retries on time-outs. Whenever a socket is closed, the record's parser is
// reset with it, so no bytes of an old connection are taken for a reply on
// a new one.
//
// Sockets stay blocking, with their time-outs cut into slices of
// QD_CALL_SLICE_MS: a kept-alive call makes the same system calls as with
// whole time-outs, and a wait that outlasts a slice looks at the cancel and
// the deadline before it goes on. The time-outs the sockets were given
// still hold, as time added up across slices. A signal that interrupts a
// send, a receive, the connect wait or a pause is neither a failure nor a
// retry: the wait goes on at once, within its time-out, the deadline and
// the cancel. The error number is kept only where a time-out ran out in
// full or a call failed, never for a slice.
#include "client/HubConnection.h"

#include <string.h>

#include "Package/HttpPackageParser/HttpPackageParser.h"
#include "client/CallControl.h"

#include "codec/qd_number.h"
#include "platform/qd_clock.h"
#include "platform/qd_mem.h"
#include "platform/qd_net.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

extern "C" {
HubConnection g_CdnManager = {{0}, 0, {0, 0, 0, {0}}, -1, nullptr};
HubConnection g_VipClientInterface = {{0}, 0, {0, 0, 0, {0}}, -1, nullptr};
}  // extern "C"

namespace {

constexpr uint16_t kFamilyInet = 2;  // AF_INET

void SaveErrorNo() { g_lErrorNo = qd_net_errno(); }

// The send and receive time-outs of the transport's sockets in
// milliseconds, as they were before the slicing (every socket gets the
// same ones).
uint32_t g_ulSendTimeoutMs = 0;
uint32_t g_ulRecvTimeoutMs = 0;

// The time one send or receive has waited, across slices. The clock is
// read only once a slice has run out, so an exchange that never waits
// reads none for it.
struct SocketWait {
    bool bStarted = false;
    uint32_t ulStartMs = 0;
    // After a slice ran out or a signal cut the wait short: true while the
    // whole time-out has not. Under frequent signals no slice ever runs
    // out, so the clock alone bounds the wait.
    bool Within(uint32_t timeoutMs) {
        const uint32_t now = qd_clock_ms();
        if (!bStarted) {  // what was just cut counts: a slice, or a time-out left whole
            bStarted = true;
            ulStartMs = now - (timeoutMs <= 2 * QD_CALL_SLICE_MS ? timeoutMs : QD_CALL_SLICE_MS);
        }
        return now - ulStartMs < timeoutMs;
    }
};

void CloseRecord(HubConnection *pRecord, bool bResetParser);

// A stop of the call: closes the record (and resets its parser) and gives
// the cancel's code, or the step's own code with ETIMEDOUT saved.
int32_t StopCall(HubConnection *pRecord, int stop, int32_t lStepCode) {
    CloseRecord(pRecord, true);
    if (stop == CALL_CANCELLED) return QDQVR_E_CANCELLED;
    qd_net_set_timed_out();
    SaveErrorNo();
    return lStepCode;
}

// Closes the socket, if open; with bResetParser also drops whatever the
// parser holds.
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
    memcpy(pRecord->szHost, pAddress->pszHost, strlen(pAddress->pszHost));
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

// Sends all n bytes on the record's socket: CALL_GO_ON, or -1 on the first
// failing send call (errno set), or the reason the call must stop. A send
// that sent nothing for the whole send time-out fails as it always did.
int SendAll(const HubConnection *pRecord, const char *buffer, int32_t n) {
    int32_t sent = 0;
    SocketWait wait;
    while (sent < n) {
        int32_t k = qd_net_send(pRecord->lSocket, buffer + sent, n - sent);
        if (k > 0) {
            sent += k;
            wait = SocketWait();
            continue;
        }
        if (k == 0) return -1;  // would never progress: a failure
        const bool cut = qd_net_wait_cut() != 0;
        const int stop = CallControl_Stop();
        if (stop != CALL_GO_ON) return stop;
        if (!cut || !wait.Within(g_ulSendTimeoutMs)) return -1;
    }
    return CALL_GO_ON;
}

// Requests whose encode length fits are encoded into the caller's stack
// area: nearly all are a few hundred bytes, and this spares an allocation
// per call.
constexpr int32_t kStackRequestSize = 1024;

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
    if (pHub != nullptr) FillRecord(&g_CdnManager, pHub, pHubParser);
    if (pServer != nullptr) FillRecord(&g_VipClientInterface, pServer, pServerParser);
    *plConnected = 1;
    return QDQVR_OK;
}

int32_t QDQVR_DisconnectVipHub(int32_t lConnected) {
    if (lConnected == 0) return QDQVR_E_ARGUMENT;
    TearDownRecord(&g_CdnManager);
    TearDownRecord(&g_VipClientInterface);
    return QDQVR_OK;
}

}  // extern "C"

int HubConnection_IsReady(const HubConnection *pRecord) {
    return pRecord != nullptr && pRecord->pParser != nullptr;
}

namespace {

// Connects the record's new socket within the connect budget: 0, or -1
// with errno set (ETIMEDOUT when the budget ran out), or the reason the
// call must stop. The socket is non-blocking only while it connects; a
// table without that operation connects blocking, for as long as the
// system's connect takes.
int ConnectSocket(HubConnection *pRecord) {
    const int fd = pRecord->lSocket;
    const bool nonBlocking = qd_net_set_blocking(fd, 0) == 0;
    int rc = qd_net_connect(fd, pRecord->stAddr.ulAddr, pRecord->usPort);
    if (rc != 0 && nonBlocking && qd_net_is_in_progress(qd_net_errno())) {
        const uint32_t budget = CallControl_ConnectBudgetMs();
        const uint32_t start = qd_clock_ms();
        for (;;) {
            const uint32_t waited = qd_clock_ms() - start;
            if (waited >= budget) {
                qd_net_set_timed_out();
                break;
            }
            const uint32_t left = budget - waited;
            rc = qd_net_wait_connect(fd, left < QD_CALL_SLICE_MS ? left : QD_CALL_SLICE_MS);
            if (rc <= 0) break;
            const int stop = CallControl_Stop();
            if (stop != CALL_GO_ON) return stop;
        }
        rc = rc == 0 ? 0 : -1;
    }
    if (nonBlocking) (void)qd_net_set_blocking(fd, 1);
    return rc;
}

int32_t Connect(HubConnection *pRecord) {
    CloseRecord(pRecord, false);  // callers come here without a socket
    uint32_t addr = qd_net_inet_addr(pRecord->szHost);
    if (addr == QD_NET_ADDR_NONE) {
        int rc = qd_net_resolve(pRecord->szHost, &addr);
        if (rc == QD_NET_NO_IPV4) return QDQVR_E_ADDRESS_TYPE;
        if (rc != QD_NET_RESOLVED) {
            SaveErrorNo();
            return QDQVR_E_RESOLVE;
        }
    }
    pRecord->stAddr.ulAddr = addr;
    pRecord->stAddr.usFamily = kFamilyInet;
    pRecord->stAddr.usPort = PortToNetwork(pRecord->usPort);
    // Resolving may have taken the rest of the call's time.
    const int stop = CallControl_Stop();
    if (stop != CALL_GO_ON) return StopCall(pRecord, stop, QDQVR_E_CONNECT);

    int fd = qd_net_socket();
    if (fd < 0) {
        SaveErrorNo();
        pRecord->lSocket = -1;
        return QDQVR_E_SOCKET;
    }
    pRecord->lSocket = fd;
    qd_net_set_timeouts(fd, QD_NET_SEND_TIMEOUT_SECONDS, QD_NET_RECV_TIMEOUT_SECONDS);
    qd_net_slice_timeouts(fd, QD_CALL_SLICE_MS, &g_ulSendTimeoutMs, &g_ulRecvTimeoutMs);
    const int rc = ConnectSocket(pRecord);
    if (rc == CALL_CANCELLED) return StopCall(pRecord, rc, QDQVR_E_CANCELLED);
    if (rc != 0) {
        // A stop for the deadline saves ETIMEDOUT as a connect time-out does.
        if (rc == CALL_DEADLINE) qd_net_set_timed_out();
        SaveErrorNo();
        CloseRecord(pRecord, false);
        return QDQVR_E_CONNECT;
    }
    return QDQVR_OK;
}

}  // namespace

int32_t HubConnection_Connect(HubConnection *pRecord) {
    const uint32_t start = g_pfnTraceHandler != nullptr ? qd_clock_ms() : 0;
    const int32_t rc = Connect(pRecord);
    if (g_pfnTraceHandler != nullptr) {
        QDQVR_TRACE_EVENT event;
        memset(&event, 0, sizeof(event));
        event.lKind = QDQVR_TRACE_CONNECT;
        event.lResult = rc;
        event.ulElapsedMs = qd_clock_ms() - start;
        // The address connected to, as dotted text, rather than the host
        // text it came from; the host text when it gave no address.
        char address[16];
        event.pszHost = pRecord->szHost;
        event.usPort = pRecord->usPort;
        if (rc != QDQVR_E_RESOLVE && rc != QDQVR_E_ADDRESS_TYPE) {
            unsigned char bytes[4];
            memcpy(bytes, &pRecord->stAddr.ulAddr, sizeof(bytes));
            char *text = address + sizeof(address);
            *--text = '\0';
            for (int i = 3; i >= 0; --i) {
                text = qd_decimal_write(bytes[i], text);
                if (i != 0) *--text = '.';
            }
            event.pszHost = text;
        }
        CallControl_Trace(&event, nullptr);
    }
    return rc;
}

namespace {

// The request once over the open socket: 0; lFailCode after a failing send
// (errno saved, record closed and its parser reset); or the stop's code.
int32_t SendOnce(HubConnection *pRecord, void *pPackage, const char *buffer, int32_t n,
                 int32_t lFailCode) {
    if (g_pfnTraceHandler != nullptr) CallControl_TraceRequest(pRecord, pPackage, buffer, n);
    const int r = SendAll(pRecord, buffer, n);
    if (r == CALL_GO_ON) return QDQVR_OK;
    if (r > 0) return StopCall(pRecord, r, QDQVR_E_SEND);
    SaveErrorNo();
    CloseRecord(pRecord, true);
    return lFailCode;
}

}  // namespace

int32_t HubConnection_SendPackage(HubConnection *pRecord, void *pPackage) {
    if (!HubConnection_IsReady(pRecord)) return QDQVR_E_NOT_CONNECTED;
    char stack[kStackRequestSize];
    char *buffer = nullptr;
    const int32_t n = EncodeRequest(pPackage, stack, &buffer);
    if (n < 0) return QDQVR_E_NOMEM;

    if (ParserHoldsStaleReply(pRecord)) CloseRecord(pRecord, true);

    // First attempt: on the open socket, or over a new connection.
    int32_t rc = pRecord->lSocket != -1 ? QDQVR_OK : HubConnection_Connect(pRecord);
    if (rc == QDQVR_OK) rc = SendOnce(pRecord, pPackage, buffer, n, -1);
    // Second attempt, always over a new connection; none after a cancel or
    // at the deadline.
    if (rc != QDQVR_OK && !CallControl_Ended()) {
        rc = HubConnection_Connect(pRecord);
        if (rc == QDQVR_OK) rc = SendOnce(pRecord, pPackage, buffer, n, QDQVR_E_SEND);
    }
    if (buffer != stack) qd_free(buffer);
    return rc;
}

namespace {

// While a trace handler is set, the receive puts this operation in front
// of the parser's create operation, which sees each complete reply body
// once: the body is traced in plain form before the package is made.
const HubConnection *g_pTracedRecord = nullptr;
int32_t (*g_pfnParserCreate)(HttpPackageParser *, const unsigned char *, int32_t) = nullptr;

int32_t TracingCreate(HttpPackageParser *pParser, const unsigned char *pbBody, int32_t lLength) {
    if (pParser->pPackage == nullptr)
        CallControl_TraceReplyBody(g_pTracedRecord, pParser->eExpectCommandType, pbBody, lLength);
    return g_pfnParserCreate(pParser, pbBody, lLength);
}

struct ReplyTracer {
    explicit ReplyTracer(const HubConnection *pRecord)
        : pParser(g_pfnTraceHandler != nullptr && HubConnection_IsReady(pRecord)
                      ? static_cast<HttpPackageParser *>(pRecord->pParser)
                      : nullptr) {
        if (pParser == nullptr) return;
        CallControl_TraceReplyStart();
        g_pTracedRecord = pRecord;
        g_pfnParserCreate = pParser->pfnCreatePackage;
        pParser->pfnCreatePackage = TracingCreate;
    }
    ~ReplyTracer() {
        if (pParser != nullptr) pParser->pfnCreatePackage = g_pfnParserCreate;
    }
    ReplyTracer(const ReplyTracer &) = delete;
    ReplyTracer &operator=(const ReplyTracer &) = delete;
    HttpPackageParser *pParser;
};

// The receive loop. *plStatus is the parser's status when the loop fails
// before a reply is complete, else the status of the completed reply.
int32_t ReceiveReply(HubConnection *pRecord, QDVIP_COMMAND_TYPE eExpectType, void **ppReply,
                     int32_t *plStatus) {
    *ppReply = nullptr;
    // One byte more than a chunk, so that a zero byte always follows the
    // received bytes (set after each receive; the rest is never read).
    unsigned char area[QD_HUB_RECV_CHUNK + 1];
    area[0] = 0;
    if (!HubConnection_IsReady(pRecord) || pRecord->lSocket == -1) {
        SaveErrorNo();
        *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
        return QDQVR_E_NOT_CONNECTED;
    }

    int retries = 0;
    SocketWait wait;
    while (QDVIP_IsHavePackage(pRecord->pParser) == 0) {
        QDVIP_PackageParserSetExpectCommandType(pRecord->pParser, eExpectType);
        const int32_t k = qd_net_recv(pRecord->lSocket, area, QD_HUB_RECV_CHUNK);
        if (k > 0) {
            retries = 0;
            area[k] = 0;
            if (g_pfnTraceHandler != nullptr) CallControl_TraceReplyRaw(pRecord, area, k);
            const int32_t pushed = QDVIP_PushPackageData(pRecord->pParser, area, k);
            if (pushed < 0) {
                *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
                // An allocation refused while the parser takes the bytes in
                // (its buffer, the reply package, the decoded texts) is a
                // failure for want of memory, not a refusal of the reply.
                const bool noMemory = HttpPackageParser_FailedForMemory(
                    static_cast<const HttpPackageParser *>(pRecord->pParser));
                CloseRecord(pRecord, true);
                return noMemory ? QDQVR_E_NOMEM : QDQVR_E_REPLY;
            }
            // A server that trickles never lets a time-out expire: the
            // deadline is looked at after every piece.
            if (QDVIP_IsHavePackage(pRecord->pParser) != 0) break;
            const int stop = CallControl_Stop();
            if (stop != CALL_GO_ON) {
                *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
                return StopCall(pRecord, stop, QDQVR_E_RECEIVE);
            }
            wait = SocketWait();
            continue;
        }
        *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
        if (k == 0) {  // the server closed the connection
            SaveErrorNo();
            CloseRecord(pRecord, true);
            return QDQVR_E_CLOSED;
        }
        const bool cut = qd_net_wait_cut() != 0;
        const int err = qd_net_errno();
        const int stop = CallControl_Stop();
        if (stop != CALL_GO_ON) return StopCall(pRecord, stop, QDQVR_E_RECEIVE);
        // A slice ran out, or a signal came, before the receive time-out
        // ran out: wait on at once.
        if (cut && wait.Within(g_ulRecvTimeoutMs)) continue;
        // Only a whole time-out or a failure is kept as the error number.
        g_lErrorNo = err;
        if (cut && retries < QD_HUB_RECV_RETRIES) {
            ++retries;
            const int paused = qd_pause_ms(1000, QD_CALL_SLICE_MS, CallControl_Stop);
            if (paused != 0) return StopCall(pRecord, CallControl_Stop(), QDQVR_E_RECEIVE);
            wait = SocketWait();
            continue;  // a package completed meanwhile is taken first
        }
        CloseRecord(pRecord, true);
        return QDQVR_E_RECEIVE;
    }

    // What the completed reply's header said, before the pop parses any
    // bytes behind it.
    *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
    const int32_t keepAlive = QDVIP_IsKeepAlive(pRecord->pParser);
    void *reply = QDVIP_PopPackage(pRecord->pParser);
    // Shub packages carry their command type; one of another kind is not
    // the reply to this request. (HTTP packages carry none.)
    if (reply == nullptr || (eExpectType > 0 && QDVIP_GetCommandType(reply) != eExpectType)) {
        if (reply != nullptr) QDVIP_PackageRelease(reply);
        CloseRecord(pRecord, true);
        return QDQVR_E_REPLY;
    }
    if (keepAlive <= 0) CloseRecord(pRecord, true);
    *ppReply = reply;
    return QDQVR_OK;
}

}  // namespace

int32_t HubConnection_ReceivePackage(HubConnection *pRecord, QDVIP_COMMAND_TYPE eExpectType,
                                     void **ppReply, int32_t *plStatus) {
    int32_t status = -1;
    int32_t rc;
    {
        ReplyTracer tracer(pRecord);
        rc = ReceiveReply(pRecord, eExpectType, ppReply, &status);
    }
    if (plStatus != nullptr) *plStatus = status;
    return rc;
}
