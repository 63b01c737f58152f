// Field controls: the two time-outs, cancellation, the deadline and the
// state of the public call in progress, and the trace handler with the
// events that carry data. The library is used by one thread at a time, so
// the call state is plain memory; only the cancel generation is shared
// with other threads and signal handlers, as one lock-free atomic.
#include "client/CallControl.h"

#include <string.h>

#include <atomic>

#include "platform/qd_clock.h"
#include "platform/qd_mem.h"
#include "platform/qd_net.h"
#include "qd_codec.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

namespace {

// Raised by every cancel; a call is cancelled once it differs from the
// value the call read at its start. Wrapping is harmless: only a change
// is looked at.
std::atomic<uint32_t> g_ulCancelGeneration{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the cancel must be one lock-free store, safe in a signal handler");

// The descriptor a cancel wakes a waiting call with (-1: none yet, or
// none could be made), opened by the first call and kept for the process.
std::atomic<int> g_lWakeFd{-1};
bool g_bWakeTried = false;

uint32_t g_ulConnectTimeoutMs = QDQVR_DEFAULT_CONNECT_TIMEOUT_MS;
uint32_t g_ulCallTimeoutMs = QDQVR_DEFAULT_CALL_TIMEOUT_MS;

// The blocking calls' state, and the state of the call being driven now
// (a call object's while it is driven).
CallState g_stCall = {0, 0, 0, 0, 0, -1, 0, 0, 0};
CallState *g_pstCall = &g_stCall;

void *g_pTraceContext = nullptr;

uint32_t Elapsed() { return qd_clock_ms() - g_pstCall->ulStartMs; }

// The fixed text that stands in for a secret in a trace.
constexpr char kMask[] = "********";
constexpr int32_t kMaskLength = sizeof(kMask) - 1;

// Overwrites every occurrence of the n bytes of pbSecret with '*'.
void Scrub(unsigned char *pb, int32_t lLength, const char *pbSecret, int32_t n) {
    if (n <= 0 || n > lLength) return;
    for (int32_t i = 0; i + n <= lLength; ++i)
        if (memcmp(pb + i, pbSecret, static_cast<size_t>(n)) == 0) {
            memset(pb + i, '*', static_cast<size_t>(n));
            i += n - 1;
        }
}

// The forms of the access token that must never reach the handler, made
// from three texts of it: as it is, JSON-escaped as this library writes it,
// and with '/' left unescaped as most JSON writers do. Of each text: the
// text, its hex in upper and in lower case, and its Base64 in the
// standard, URL-safe and body alphabets at each of the three byte
// alignments, twice: every character that the token's bits alone decide
// (the ones that hold a neighbour's bits may be anything), and the whole
// groups of four among them (what an echo cut short still holds). A
// server may echo the token in any of them: a refused channel reply, for
// one, reaches the trace wrapped in the body alphabet.
constexpr int kTokenTexts = 3;
constexpr int kBase64Runs = 2 * 3 * 3;
constexpr int kFormsPerText = 3 + kBase64Runs;
constexpr int kTokenForms = kTokenTexts * kFormsPerText;

struct TokenForms {
    char *pBuffer;
    int32_t alStart[kTokenForms];
    int32_t alLength[kTokenForms];  // 0: no such form (or the same as another)
};

// Copies n characters, the two of from replaced by the two of to.
void Translate(char *out, const char *in, int32_t n, const char *from, const char *to) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = in[i] == from[0] ? to[0] : in[i] == from[1] ? to[1] : in[i];
}

// The forms in one allocation; false when it cannot be made.
bool MakeTokenForms(TokenForms *pForms) {
    memset(pForms, 0, sizeof(*pForms));
    const int32_t plain = static_cast<int32_t>(strnlen(g_szAccessToken, sizeof(g_szAccessToken)));
    if (plain == 0) return true;
    // Each text of m bytes (an escaped one at most escapedRoom), its two
    // hex forms (4 m and a NUL), a copy with two bytes in front and nine
    // Base64 texts of at most 4 (m + 4) / 3 characters and a NUL each:
    // within 20 m + 64.
    const int32_t escapedRoom = 6 * plain + 8;
    const int32_t room = kTokenTexts * (20 * escapedRoom + 64);
    char *pb = static_cast<char *>(qd_malloc(static_cast<size_t>(room)));
    if (pb == nullptr) return false;
    pForms->pBuffer = pb;
    // The three texts first.
    memcpy(pb, g_szAccessToken, static_cast<size_t>(plain));
    int32_t length[kTokenTexts] = {plain, 0, 0};
    char *escaped = pb + plain;
    length[1] = qd_json_convert_cstring_to_jsonstring(g_szAccessToken, escaped, escapedRoom);
    if (length[1] <= 0 || length[1] >= escapedRoom) length[1] = 0;
    char *loose = escaped + length[1];
    for (int32_t i = 0; i < length[1]; ++i)
        if (!(escaped[i] == '\\' && i + 1 < length[1] && escaped[i + 1] == '/'))
            loose[length[2]++] = escaped[i];
    int32_t used = plain + length[1] + length[2];
    int32_t start = 0;
    for (int t = 0; t < kTokenTexts; ++t) {
        const unsigned char *text = reinterpret_cast<const unsigned char *>(pb + start);
        const int32_t m = length[t];
        // A text the same as the one before it adds no form.
        const bool same = t > 0 && m == length[t - 1] &&
                          memcmp(pb + start - m, text, static_cast<size_t>(m)) == 0;
        int32_t *forms = pForms->alStart + t * kFormsPerText;
        int32_t *lengths = pForms->alLength + t * kFormsPerText;
        start += m;
        if (m == 0 || same) continue;
        forms[0] = start - m;
        lengths[0] = m;
        forms[1] = used;
        qd_bin_to_hex(pb + used, text, m);
        lengths[1] = lengths[2] = 2 * m;
        used += 2 * m + 1;
        forms[2] = used;
        for (int32_t i = 0; i < 2 * m; ++i)
            pb[used + i] = static_cast<char>(pb[forms[1] + i] | 0x20);
        used += 2 * m;
        // The text behind a bytes of its group of three, for a = 0, 1, 2.
        unsigned char *shifted = reinterpret_cast<unsigned char *>(pb + used);
        used += m + 2;
        for (int32_t a = 0; a < 3; ++a) {
            memset(shifted, 0, 2);
            memcpy(shifted + a, text, static_cast<size_t>(m));
            const int32_t n = 4 * ((a + m + 2) / 3);  // characters with padding
            char *standard = pb + used;
            qd_base64_encode(reinterpret_cast<unsigned char *>(standard), shifted, a + m);
            Translate(standard, standard, n, "*-", "+/");
            Translate(standard + n + 1, standard, n, "+/", "-_");
            (void)EnBase64(shifted, a + m, reinterpret_cast<unsigned char *>(standard + 2 * n + 2),
                           n + 1);
            // Every character the text's bits alone decide, and the whole
            // groups of four among them.
            const int32_t from[2] = {(4 * a + 2) / 3, a != 0 ? 4 : 0};
            const int32_t to[2] = {4 * (a + m) / 3, n - 4};
            for (int alphabet = 0; alphabet < 3; ++alphabet)
                for (int run = 0; run < 2; ++run) {
                    const int f = 3 + (a * 3 + alphabet) * 2 + run;
                    forms[f] = used + alphabet * (n + 1) + from[run];
                    lengths[f] = to[run] > from[run] ? to[run] - from[run] : 0;
                }
            used += 3 * (n + 1);
        }
    }
    return true;
}

// How many bytes of each form the last raw piece of the reply being
// received ended with.
int32_t g_alRawCarry[kTokenForms];

// A reply's raw pieces are traced one by one, so a token that a piece
// boundary splits is in neither piece whole: masked here are the rest of a
// token that the previous piece began, and a beginning of one at the end of
// this piece (*pCarry carries its length to the next piece). A piece that
// merely ends like the start of the token loses those bytes to the mask.
void ScrubAcrossPieces(unsigned char *pb, int32_t lLength, const char *pszSecret, int32_t n,
                       int32_t *pCarry) {
    const int32_t carry = *pCarry;
    *pCarry = 0;
    if (n <= 1) return;
    if (carry > 0) {
        const int32_t rest = n - carry;
        const int32_t m = rest < lLength ? rest : lLength;
        if (memcmp(pb, pszSecret + carry, static_cast<size_t>(m)) == 0) {
            memset(pb, '*', static_cast<size_t>(m));
            if (m < rest) {  // the piece lies inside the token
                *pCarry = carry + m;
                return;
            }
        }
    }
    for (int32_t j = n - 1 < lLength ? n - 1 : lLength; j > 0; --j) {
        if (memcmp(pb + lLength - j, pszSecret, static_cast<size_t>(j)) == 0) {
            memset(pb + lLength - j, '*', static_cast<size_t>(j));
            *pCarry = j;
            return;
        }
    }
}

// Overwrites the access token, in every form above, wherever it is in the
// bytes: a server may echo it, and it must never reach the handler.
// bPiece: the bytes are a raw piece of a reply, whose neighbours may hold
// the rest of a token. False when the forms could not be made (the bytes
// must then not be shown).
bool ScrubToken(unsigned char *pb, int32_t lLength, bool bPiece = false) {
    TokenForms forms;
    if (!MakeTokenForms(&forms)) return false;
    for (int f = 0; f < kTokenForms; ++f) {
        const char *form = forms.pBuffer + forms.alStart[f];
        Scrub(pb, lLength, form, forms.alLength[f]);
        if (bPiece) ScrubAcrossPieces(pb, lLength, form, forms.alLength[f], &g_alRawCarry[f]);
    }
    qd_free(forms.pBuffer);
    return true;
}

// Copies a JSON text, replacing the string value of each member whose key
// is one of the secret ones with the mask. Returns the bytes written; out
// has room for twice lLength: a value grows by at most the mask's length,
// less than the key in front of it.
int32_t CopyMasked(const unsigned char *pb, int32_t lLength, unsigned char *pOut) {
    // Arrays rather than pointers: no relocations in the shared object.
    static const char kSecretKeys[][17] = {"\"access_token\":\"", "\"check\":\""};
    int32_t o = 0;
    int32_t i = 0;
    while (i < lLength) {
        bool masked = false;
        for (const char *key : kSecretKeys) {
            const int32_t k = static_cast<int32_t>(strlen(key));
            if (i + k > lLength || memcmp(pb + i, key, static_cast<size_t>(k)) != 0) continue;
            memcpy(pOut + o, key, static_cast<size_t>(k));
            o += k;
            i += k;
            while (i < lLength && pb[i] != '"') i += pb[i] == '\\' ? 2 : 1;
            memcpy(pOut + o, kMask, kMaskLength);
            o += kMaskLength;
            masked = true;
            break;
        }
        if (!masked) pOut[o++] = pb[i++];
    }
    return o;
}

// How a body travels.
enum BodyForm { kBodyAsIs, kBodyBase64, kBodyShub };

// The body in plain form in a new buffer (length in *plPlain): the Shub
// frame decrypted, a Base64 body unwrapped, else a copy; bytes that do not
// unwrap are shown as they are. Null when it cannot be allocated.
unsigned char *PlainBody(BodyForm eForm, const unsigned char *pb, int32_t lLength,
                         int32_t *plPlain) {
    // Slack: decryption works in place and may look past the frame.
    unsigned char *plain =
        static_cast<unsigned char *>(qd_calloc(1, static_cast<size_t>(lLength) + 32));
    if (plain == nullptr) return nullptr;
    memcpy(plain, pb, static_cast<size_t>(lLength));
    *plPlain = lLength;
    if (eForm == kBodyShub && qd_aes_decrypt(plain, plPlain) != 0) {
        memcpy(plain, pb, static_cast<size_t>(lLength));
        *plPlain = lLength;
    }
    if (eForm == kBodyBase64) {
        const int n = DeBase64(pb, lLength, plain, lLength);
        if (n >= 0)
            *plPlain = n;
        else
            memcpy(plain, pb, static_cast<size_t>(lLength));
    }
    return plain;
}

void TraceData(int32_t lKind, const HubConnection *pRecord, unsigned char *pb, int32_t lLength) {
    QDQVR_TRACE_EVENT event;
    memset(&event, 0, sizeof(event));
    event.lKind = lKind;
    event.pbData = pb;
    event.lLength = lLength;
    CallControl_Trace(&event, pRecord);
}

}  // namespace

QDQVR_TRACE_HANDLER g_pfnTraceHandler = nullptr;

extern "C" {

int32_t QDQVR_SetConnectTimeout(uint32_t ulMilliseconds) {
    g_ulConnectTimeoutMs = ulMilliseconds != 0 ? ulMilliseconds : QDQVR_DEFAULT_CONNECT_TIMEOUT_MS;
    return QDQVR_OK;
}

int32_t QDQVR_SetCallTimeout(uint32_t ulMilliseconds) {
    g_ulCallTimeoutMs = ulMilliseconds != 0 ? ulMilliseconds : QDQVR_DEFAULT_CALL_TIMEOUT_MS;
    return QDQVR_OK;
}

void QDQVR_CancelCall(void) {
    g_ulCancelGeneration.fetch_add(1, std::memory_order_release);
    const int fd = g_lWakeFd.load(std::memory_order_acquire);
    if (fd >= 0) qd_net_wake(fd);
}

int32_t QDQVR_SetTraceHandler(QDQVR_TRACE_HANDLER pfnHandler, void *pContext) {
    g_pfnTraceHandler = pfnHandler;
    g_pTraceContext = pContext;
    return QDQVR_OK;
}

}  // extern "C"

void CallControl_Begin(void) {
    if (g_pstCall->lDepth++ != 0) return;
    g_pstCall->bEnded = 0;
    g_pstCall->ulGeneration = g_ulCancelGeneration.load(std::memory_order_acquire);
    g_pstCall->ulStartMs = qd_clock_ms();
    g_pstCall->lAttempts = 0;
    g_pstCall->lStatus = -1;
    g_pstCall->bCommandSent = 0;
    if (!g_bWakeTried) {
        g_bWakeTried = true;
        g_lWakeFd.store(qd_net_wake_open(), std::memory_order_release);
    }
    // What cancels before this call left there only wakes it for nothing.
    const int fd = g_lWakeFd.load(std::memory_order_relaxed);
    if (fd >= 0) qd_net_wake_drain(fd);
}

int CallControl_WakeFd(void) { return g_lWakeFd.load(std::memory_order_relaxed); }

uint32_t CallControl_DeadlineLeftMs(void) {
    if (g_pstCall->lDepth == 0) return UINT32_MAX;
    const uint32_t elapsed = Elapsed();
    return elapsed < g_ulCallTimeoutMs ? g_ulCallTimeoutMs - elapsed : 0;
}

int32_t CallControl_End(const char *pszCall, int32_t lCode) {
    if (--g_pstCall->lDepth != 0 || g_pfnTraceHandler == nullptr) return lCode;
    QDQVR_TRACE_EVENT event;
    memset(&event, 0, sizeof(event));
    event.lKind = QDQVR_TRACE_CALL_END;
    event.lResult = lCode;
    event.lStatus = g_pstCall->lStatus;
    event.lAttempts = g_pstCall->lAttempts;
    event.ulElapsedMs = Elapsed();
    event.pszCall = pszCall;
    CallControl_Trace(&event, nullptr);
    return lCode;
}

int CallControl_Stop(void) {
    if (g_pstCall->lDepth == 0) return CALL_GO_ON;
    // A call object is cancelled by its own cancel only.
    const bool cancelled =
        g_pstCall->bObject != 0
            ? g_pstCall->bCancelled != 0
            : g_ulCancelGeneration.load(std::memory_order_relaxed) != g_pstCall->ulGeneration;
    if (cancelled) {
        g_pstCall->bEnded = 1;
        return CALL_CANCELLED;
    }
    if (Elapsed() >= g_ulCallTimeoutMs) {
        g_pstCall->bEnded = 1;
        return CALL_DEADLINE;
    }
    return CALL_GO_ON;
}

CallState *CallControl_Enter(CallState *pState) {
    CallState *previous = g_pstCall;
    g_pstCall = pState != nullptr ? pState : &g_stCall;
    return previous;
}

void CallControl_Open(CallState *pState) {
    memset(pState, 0, sizeof(*pState));
    pState->lDepth = 1;
    pState->bObject = 1;
    pState->lStatus = -1;
    pState->ulStartMs = qd_clock_ms();
}

int CallControl_Ended(void) { return g_pstCall->bEnded; }

uint32_t CallControl_ConnectBudgetMs(void) {
    if (g_pstCall->lDepth == 0) return g_ulConnectTimeoutMs;
    const uint32_t elapsed = Elapsed();
    const uint32_t left = elapsed < g_ulCallTimeoutMs ? g_ulCallTimeoutMs - elapsed : 0;
    return left < g_ulConnectTimeoutMs ? left : g_ulConnectTimeoutMs;
}

// A collect report counts only as the call's own command (when it is
// called for itself), not after another command of the same call.
void CallControl_CountAttempt(int bCollectReport) {
    if (bCollectReport != 0 && g_pstCall->bCommandSent != 0) return;
    if (bCollectReport == 0) g_pstCall->bCommandSent = 1;
    ++g_pstCall->lAttempts;
}

void CallControl_NoteStatus(int32_t lStatus, int bCollectReport) {
    if (bCollectReport == 0 || g_pstCall->bCommandSent == 0) g_pstCall->lStatus = lStatus;
}

void CallControl_Trace(QDQVR_TRACE_EVENT *pEvent, const HubConnection *pRecord) {
    if (g_pfnTraceHandler == nullptr) return;
    if (pRecord != nullptr) {
        pEvent->pszHost = pRecord->szHost;
        pEvent->usPort = pRecord->usPort;
    }
    g_pfnTraceHandler(g_pTraceContext, pEvent);
}

void CallControl_TraceRequest(const HubConnection *pRecord, void *pPackage, const char *pWire,
                              int32_t lLength) {
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(pWire);
    int32_t head = 0;
    while (head + 4 <= lLength && memcmp(pb + head, "\r\n\r\n", 4) != 0) ++head;
    head = head + 4 <= lLength ? head + 4 : lLength;
    const unsigned char *body = pb + head;
    const int32_t bodyLength = lLength - head;
    BodyForm form = kBodyAsIs;
    if (QDVIP_GetCommandType(pPackage) == QDVIP_CMD_QUERY_VIP_CDN)
        form = kBodyShub;
    else if (bodyLength > 0 && body[0] != '{')
        form = kBodyBase64;  // the channel's wrapped body
    int32_t plainLength = 0;
    unsigned char *plain = PlainBody(form, body, bodyLength, &plainLength);
    unsigned char *out = static_cast<unsigned char *>(
        qd_malloc(static_cast<size_t>(head) + 2 * static_cast<size_t>(plainLength)));
    if (plain != nullptr && out != nullptr) {
        memcpy(out, pb, static_cast<size_t>(head));
        const int32_t n = head + CopyMasked(plain, plainLength, out + head);
        if (ScrubToken(out, n)) TraceData(QDQVR_TRACE_REQUEST, pRecord, out, n);
    }
    qd_free(out);
    qd_free(plain);
}

void CallControl_TraceReplyStart(void) { memset(g_alRawCarry, 0, sizeof(g_alRawCarry)); }

void CallControl_TraceReplyRaw(const HubConnection *pRecord, const unsigned char *pb,
                               int32_t lLength) {
    int32_t n = 0;
    unsigned char *copy = PlainBody(kBodyAsIs, pb, lLength, &n);
    if (copy == nullptr) return;
    if (ScrubToken(copy, n, true)) TraceData(QDQVR_TRACE_REPLY_RAW, pRecord, copy, n);
    qd_free(copy);
}

void CallControl_TraceReplyBody(const HubConnection *pRecord, QDVIP_COMMAND_TYPE eType,
                                const unsigned char *pbBody, int32_t lLength) {
    BodyForm form = kBodyAsIs;
    if (eType == QDVIP_CMD_QUERY_VIP_CDN_RESPONSE) form = kBodyShub;
    if (eType == QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE) form = kBodyBase64;
    int32_t plainLength = 0;
    unsigned char *plain = PlainBody(form, pbBody, lLength, &plainLength);
    if (plain == nullptr) return;
    if (ScrubToken(plain, plainLength)) TraceData(QDQVR_TRACE_REPLY, pRecord, plain, plainLength);
    qd_free(plain);
}
