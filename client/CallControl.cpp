// Field controls: the two time-outs, cancellation, the deadline and the
// state of a public call, and the trace handler with the events that carry
// data. Each call's state is its own (passed in, never process-wide); what
// is shared between threads is atomic (the time-outs, the cancel
// generation, the wake-up slots) or under a small lock (the trace handler
// with its context, read as one pair when a call begins).
#include "client/CallControl.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "client/ClientSettings.h"
#include "codec/qd_json_internal.h"
#include "crypto/qd_wipe.h"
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

// The descriptors a cancel wakes waiting blocking calls with: a fixed
// table of slots, one claimed by each blocking call for its duration. A
// slot's descriptor is opened by its first claimer and kept for the
// process (never closed, so a cancel in a signal handler never writes to
// a descriptor being closed). Each waiter drains only its own, so no
// waiter eats another's wake-up. A call that finds no free slot waits in
// slices instead. Values: 0 not opened yet, fd + 1, or -1 none could be
// made. A slot's "written" flag is set by a cancel before it writes and
// cleared before a drain, so a descriptor with bytes in it always has the
// flag set and a call's start drains only then (a drain is a system call
// that, with no cancel, only finds the descriptor empty).
constexpr int kWakeSlots = 64;
std::atomic<int> g_alWakeFd[kWakeSlots];
std::atomic<int> g_alWakeClaimed[kWakeSlots];
std::atomic<int> g_alWakeWritten[kWakeSlots];
static_assert(std::atomic<int>::is_always_lock_free,
              "the cancel reads the slots in a signal handler");
// A slot's socket while its call waits in a read of it (fd + 1, else 0)
// and the generation the call began with (a cancel hangs up only the
// sockets of calls that began before it); and the cancels under way, which
// a call waits out before its socket may be closed, so that a hang-up
// never reaches a descriptor number used again.
std::atomic<int> g_alWakeSocket[kWakeSlots];
std::atomic<uint32_t> g_aulWakeGeneration[kWakeSlots];
std::atomic<int> g_lCancelsUnderWay{0};

std::atomic<uint32_t> g_ulConnectTimeoutMs{QDQVR_DEFAULT_CONNECT_TIMEOUT_MS};
std::atomic<uint32_t> g_ulCallTimeoutMs{QDQVR_DEFAULT_CALL_TIMEOUT_MS};

// The trace handler and its context, set and read as one pair.
pthread_mutex_t g_stTraceLock = PTHREAD_MUTEX_INITIALIZER;
QDQVR_TRACE_HANDLER g_pfnTraceHandler = nullptr;
void *g_pTraceContext = nullptr;

void CopyTraceHandler(CallState *pState) {
    pthread_mutex_lock(&g_stTraceLock);
    pState->pfnTrace = g_pfnTraceHandler;
    pState->pTraceContext = g_pTraceContext;
    pthread_mutex_unlock(&g_stTraceLock);
}

uint32_t Elapsed(const CallState *pState) { return qd_clock_ms() - pState->ulStartMs; }

uint32_t CallTimeoutMs() { return g_ulCallTimeoutMs.load(std::memory_order_relaxed); }

// Claims a free wake-up slot for a blocking call: its index with the
// descriptor in *plFd (-1 when it has none), or -1 when all are taken.
int ClaimWakeSlot(int32_t *plFd) {
    *plFd = -1;
    for (int i = 0; i < kWakeSlots; ++i) {
        int expected = 0;
        if (!g_alWakeClaimed[i].compare_exchange_strong(expected, 1)) continue;
        int value = g_alWakeFd[i].load();
        if (value == 0) {
            const int fd = qd_net_wake_open();
            value = fd >= 0 ? fd + 1 : -1;
            g_alWakeFd[i].store(value);
        }
        *plFd = value > 0 ? value - 1 : -1;
        return i;
    }
    return -1;
}

// The fixed text that stands in for a secret in a trace.
constexpr char kMask[] = "********";
constexpr int32_t kMaskLength = sizeof(kMask) - 1;

// The forms of the access token that must never reach the handler, made
// from three texts of it: as it is, JSON-escaped as this library writes it,
// and with '/' left unescaped as most JSON writers do. Of each text: its
// hex in upper and in lower case, and its Base64 in the standard, URL-safe
// and body alphabets at each of the three byte alignments, twice: every
// character that the token's bits alone decide (the ones that hold a
// neighbour's bits may be anything), and the whole groups of four among
// them (what an echo cut short still holds). A server may echo the token
// in any of them: a refused channel reply, for one, reaches the trace
// wrapped in the body alphabet. The texts themselves are one form, the
// token as it is: every form is looked for with JSON escapes read as they
// come, so the token's escaped texts, however a server escapes it, are
// found through it.
constexpr int kTokenTexts = 3;
constexpr int kBase64Runs = 2 * 3 * 3;
constexpr int kFormsPerText = 3 + kBase64Runs;
constexpr int kTokenForms = kTokenTexts * kFormsPerText;

struct TokenForms {
    char *pBuffer;
    int32_t alStart[kTokenForms];
    int32_t alLength[kTokenForms];  // 0: no such form (or the same as another)
};

// The forms in one allocation; false when it cannot be made.
bool MakeTokenForms(TokenForms *pForms) {
    memset(pForms, 0, sizeof(*pForms));
    // A copy: a setter on another thread may change the token meanwhile.
    char token[sizeof(g_szAccessToken)];
    const int32_t plain = ClientSettings_CopyToken(token, sizeof(token));
    if (plain == 0) {
        qd_wipe(token, sizeof(token));
        return true;
    }
    // Each text of m bytes (an escaped one at most escapedRoom), its two
    // hex forms (4 m and a NUL), a copy with two bytes in front and nine
    // Base64 texts of at most 4 (m + 4) / 3 characters and a NUL each:
    // within 20 m + 64.
    const int32_t escapedRoom = 6 * plain + 8;
    const int32_t room = kTokenTexts * (20 * escapedRoom + 64);
    char *pb = static_cast<char *>(qd_malloc(static_cast<size_t>(room)));
    if (pb == nullptr) {
        qd_wipe(token, sizeof(token));
        return false;
    }
    pForms->pBuffer = pb;
    // The three texts first.
    memcpy(pb, token, static_cast<size_t>(plain));
    int32_t length[kTokenTexts] = {plain, 0, 0};
    char *escaped = pb + plain;
    length[1] = qd_json_convert_cstring_to_jsonstring(token, escaped, escapedRoom);
    qd_wipe(token, sizeof(token));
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
        if (t == 0) {
            forms[0] = start - m;
            lengths[0] = m;
        }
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
            // '*' and '-' for the last two values: '+' and '/' in the
            // standard alphabet, '-' and '_' in the URL-safe one.
            for (int32_t i = 0; i < n; ++i) {
                const char c = standard[i];
                standard[i] = c == '*' ? '+' : c == '-' ? '/' : c;
                standard[n + 1 + i] = c == '*' ? '-' : c == '-' ? '_' : c;
            }
            (void)EnBase64(shifted, a + m, reinterpret_cast<unsigned char *>(standard + 2 * n + 2),
                           n + 1);
            // Every character the text's bits alone decide, and the whole
            // groups of four among them.
            const int32_t from[2] = {(4 * a + 2) / 3, a != 0 ? 4 : 0};
            const int32_t to[2] = {4 * (a + m) / 3, n - 4};
            // Forms 3 + 6 a on: the two runs of each alphabet in turn.
            for (int f = 3 + a * 6; f < 9 + a * 6; ++f) {
                const int run = ~f & 1;  // 3 + 6 a is odd
                forms[f] = used + from[run];
                lengths[f] = to[run] > from[run] ? to[run] - from[run] : 0;
                if (run != 0) used += n + 1;
            }
        }
    }
    return true;
}

// One unit of the text at p (left bytes): a byte, or (bEscapes) a JSON
// escape as a JSON reader takes it: \uXXXX in either case as the UTF-8 of
// its code point, a surrogate pair as one code point, the short escapes. A
// backslash that starts none is a byte. Puts the bytes the unit stands for
// in pOut and their count in *plOut; returns the bytes of text it takes, 0
// when the text ends inside it (or, after a \u or a high surrogate, before
// the room that a unit of its kind may take).
int32_t ReadUnit(const unsigned char *p, int32_t left, bool bEscapes, unsigned char *pOut,
                 int32_t *plOut) {
    if (left <= 0) return 0;
    int32_t c = p[0];
    *plOut = 1;
    pOut[0] = static_cast<unsigned char>(c);
    if (c != '\\' || !bEscapes) return 1;
    if (left < 2) return 0;
    c = p[1];
    const char shortEscape = qd_json_unescape_letter(static_cast<unsigned char>(c));
    if (shortEscape != 0) {
        pOut[0] = static_cast<unsigned char>(shortEscape);
        return 2;
    }
    if (c != 'u') return 1;
    if (left < 6) return 0;
    const char *text = reinterpret_cast<const char *>(p);
    int32_t point = qd_json_escaped_unit(text, text + left);
    if (point < 0) return 1;
    int32_t used = 6;
    if ((point & 0xFC00) == 0xD800) {
        if (left < 12) return 0;
        const int32_t low = qd_json_escaped_unit(text + 6, text + left);
        if ((low & 0xFC00) == 0xDC00) {
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
            used = 12;
        }
    }
    char *out = reinterpret_cast<char *>(pOut);
    *plOut = static_cast<int32_t>(qd_json_put_utf8(out, static_cast<uint32_t>(point)) - out);
    return used;
}

// Reads the n bytes of pForm from i of the lEnd bytes of text, *plRead of
// them read already. Returns where the form ends in the text, -1 when the
// text differs; when the text ends first, the bytes read are in *plRead and
// the return is where the unit the end cut short begins.
int32_t Match(const unsigned char *text, int32_t lEnd, int32_t i, const char *pForm, int32_t n,
              bool bEscapes, int32_t *plRead) {
    int32_t j = *plRead;
    while (j < n) {
        unsigned char unit[4];
        int32_t k = 0;
        const int32_t used = ReadUnit(text + i, lEnd - i, bEscapes, unit, &k);
        if (used == 0) break;
        if (k > n - j || memcmp(unit, pForm + j, static_cast<size_t>(k)) != 0) return -1;
        i += used;
        j += k;
    }
    *plRead = j;
    return i;
}

// What the last raw piece of the reply being received ended with, for one
// form: the bytes of the form read up to its end, and those of a unit
// (an escape) that the end cut short.
// (Kept in the call's state: each call traces its own reply stream.)
typedef CallTraceCarry RawCarry;
static_assert(CALL_TRACE_CARRIES == kTokenForms + 1,
              "a carry per form, and one for the token read byte for byte");
// Room in front of the bytes for those a carry holds.
constexpr int32_t kHeldRoom = sizeof(RawCarry::abPending);

// Overwrites with '*' in pb every span of the lLength bytes of pbText (pb's
// bytes before any mask, with kHeldRoom bytes of room in front) that reads as the n bytes of pForm
// (bEscapes: with JSON escapes read as they come). pCarry: the bytes are a raw piece of a reply,
// which is traced piece by piece, so a form that a piece boundary splits is in neither piece whole:
// masked here are the rest of a form that the previous piece began, and a beginning of one at the
// end of this piece, kept in *pCarry for the next piece. A piece that merely ends like the start
// of a form, or inside an escape, loses those bytes to the mask.
void ScrubForm(unsigned char *pbText, unsigned char *pb, int32_t lLength, const char *pForm,
               int32_t n, bool bEscapes, RawCarry *pCarry) {
    if (n <= 0) return;
    // Positions count in the text: the carried bytes of the previous piece
    // (put in the room in front) first, then these; the first match resumes
    // the carried form.
    int32_t prefix = 0;
    int32_t read = 0;
    if (pCarry != nullptr) {
        prefix = pCarry->lPending;
        memcpy(pbText - prefix, pCarry->abPending, static_cast<size_t>(prefix));
        read = pCarry->lRead;
        pCarry->lRead = pCarry->lPending = 0;
    }
    bool resume = read + prefix > 0;
    const unsigned char *text = pbText - prefix;
    const int32_t length = prefix + lLength;
    for (int32_t i = 0; i < length; ++i, read = 0) {
        const int32_t end = Match(text, length, i, pForm, n, bEscapes, &read);
        if (end < 0 || (read < n && pCarry == nullptr)) {
            if (resume) i = prefix - 1;  // the carry resumes no form
            resume = false;
            continue;
        }
        resume = false;
        const int32_t from = i < prefix ? 0 : i - prefix;
        // A form may end inside the bytes held from the piece before (they
        // read as a byte once the escape they began proved none), which
        // that piece showed masked already.
        const int32_t to = (read == n ? end : length) - prefix;
        if (to > from) memset(pb + from, '*', static_cast<size_t>(to - from));
        if (read < n) {
            // Kept: the bytes of the form read, then those of a unit cut short.
            pCarry->lRead = read;
            pCarry->lPending = length - end;
            memcpy(pCarry->abPending, text + end, static_cast<size_t>(length - end));
            return;
        }
        i = end - 1;
    }
}

// Overwrites the access token, in every form above, wherever it is in the
// bytes: a server may echo it, and it must never reach the handler.
// bPiece: the bytes are a raw piece of a reply, whose neighbours may hold
// the rest of a token. False when the forms could not be made (the bytes
// must then not be shown).
bool ScrubToken(unsigned char *pb, int32_t lLength, RawCarry *pCarries = nullptr) {
    TokenForms forms;
    if (!MakeTokenForms(&forms)) return false;
    // Each form is looked for in the bytes as given, not as the masks of
    // the others leave them.
    unsigned char *copy =
        static_cast<unsigned char *>(qd_malloc(static_cast<size_t>(lLength) + kHeldRoom + 1));
    const bool copied = copy != nullptr;
    if (copied) {
        unsigned char *text = copy + kHeldRoom;
        memcpy(text, pb, static_cast<size_t>(lLength));
        // Last, the token once more byte for byte: one that holds a
        // backslash may read otherwise as an escape.
        for (int f = 0; f <= kTokenForms; ++f) {
            const int g = f < kTokenForms ? f : 0;
            ScrubForm(text, pb, lLength, forms.pBuffer + forms.alStart[g], forms.alLength[g],
                      f < kTokenForms, pCarries != nullptr ? &pCarries[f] : nullptr);
        }
    }
    qd_free(copy);
    qd_free(forms.pBuffer);
    return copied;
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
        int32_t k = 0;
        for (const char *key : kSecretKeys) {
            k = static_cast<int32_t>(qd_strlen(key));
            if (i + k <= lLength && memcmp(pb + i, key, static_cast<size_t>(k)) == 0) break;
            k = 0;
        }
        if (k == 0) {
            pOut[o++] = pb[i++];
            continue;
        }
        memcpy(pOut + o, pb + i, static_cast<size_t>(k));
        o += k;
        i += k;
        while (i < lLength && pb[i] != '"') i += pb[i] == '\\' ? 2 : 1;
        memcpy(pOut + o, kMask, kMaskLength);
        o += kMaskLength;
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

void TraceData(const CallState *pState, int32_t lKind, const HubConnection *pRecord,
               unsigned char *pb, int32_t lLength) {
    QDQVR_TRACE_EVENT event;
    memset(&event, 0, sizeof(event));
    event.lKind = lKind;
    event.pbData = pb;
    event.lLength = lLength;
    CallControl_Trace(pState, &event, pRecord);
}

}  // namespace

extern "C" {

int32_t QDQVR_SetConnectTimeout(uint32_t ulMilliseconds) {
    g_ulConnectTimeoutMs.store(
        ulMilliseconds != 0 ? ulMilliseconds : QDQVR_DEFAULT_CONNECT_TIMEOUT_MS,
        std::memory_order_relaxed);
    return QDQVR_OK;
}

int32_t QDQVR_SetCallTimeout(uint32_t ulMilliseconds) {
    g_ulCallTimeoutMs.store(ulMilliseconds != 0 ? ulMilliseconds : QDQVR_DEFAULT_CALL_TIMEOUT_MS,
                            std::memory_order_relaxed);
    return QDQVR_OK;
}

// Async-signal-safe: atomics, shutdown(2) and write(2) only. The
// generation is raised before any waiter is woken, and a woken waiter
// drains its descriptor before it reads the generation, so no cancel is
// lost; a call waiting in a read of its socket is ended by the hang-up.
void QDQVR_CancelCall(void) {
    g_lCancelsUnderWay.fetch_add(1);
    const uint32_t before = g_ulCancelGeneration.fetch_add(1);
    for (int i = 0; i < kWakeSlots; ++i) {
        if (g_alWakeClaimed[i].load() == 0) continue;
        const int socket = g_alWakeSocket[i].load();
        if (socket > 0 && static_cast<int32_t>(before - g_aulWakeGeneration[i].load()) >= 0)
            qd_net_hang_up(socket - 1);
        const int value = g_alWakeFd[i].load();
        if (value <= 0) continue;
        g_alWakeWritten[i].store(1);
        qd_net_wake(value - 1);
    }
    g_lCancelsUnderWay.fetch_sub(1);
}

int32_t QDQVR_SetTraceHandler(QDQVR_TRACE_HANDLER pfnHandler, void *pContext) {
    pthread_mutex_lock(&g_stTraceLock);
    g_pfnTraceHandler = pfnHandler;
    g_pTraceContext = pContext;
    pthread_mutex_unlock(&g_stTraceLock);
    return QDQVR_OK;
}

}  // extern "C"

void CallControl_Idle(CallState *pState) {
    memset(pState, 0, offsetof(CallState, astCarry));
    pState->lStatus = -1;
    pState->lWakeSlot = -1;
    pState->lWakeFd = -1;
    CopyTraceHandler(pState);
}

void CallControl_Begin(CallState *pState) {
    if (pState->lDepth++ != 0) return;
    pState->bEnded = 0;
    pState->bObject = 0;
    pState->bCancelled = 0;
    pState->lErrorNo = 0;
    pState->lAttempts = 0;
    pState->lStatus = -1;
    pState->bCommandSent = 0;
    CopyTraceHandler(pState);
    pState->lWakeSlot = ClaimWakeSlot(&pState->lWakeFd);
    // What cancels before this call left there only wakes it for nothing.
    // (Drain, then read the generation: a cancel after the drain is seen.)
    if (pState->lWakeFd >= 0 && g_alWakeWritten[pState->lWakeSlot].load() != 0)
        CallControl_DrainWake(pState);
    pState->ulGeneration = g_ulCancelGeneration.load();
    pState->ulStartMs = qd_clock_ms();
}

int32_t CallControl_ReadWaiting(const CallState *pState, int fd, void *pData, int32_t lLength,
                                int32_t *pbHungUp) {
    // Shown, then the generation read: a cancel either finds the socket or
    // is seen here. Hidden before the socket may close, the cancels under
    // way waited out.
    g_aulWakeGeneration[pState->lWakeSlot].store(pState->ulGeneration);
    std::atomic<int> &shown = g_alWakeSocket[pState->lWakeSlot];
    shown.store(fd + 1);
    int32_t k = -1;
    if (g_ulCancelGeneration.load() == pState->ulGeneration)
        k = qd_net_recv_wait(fd, pData, lLength);
    shown.store(0);
    while (g_lCancelsUnderWay.load() != 0) (void)qd_net_wait_wake(-1, 1);  // past any sleep hook
    if (g_ulCancelGeneration.load() != pState->ulGeneration) {
        *pbHungUp = 1;
        if (k == 0) k = -1;
    }
    return k;
}

int CallControl_WakeFd(const CallState *pState) { return pState->lWakeFd; }

void CallControl_DrainWake(const CallState *pState) {
    if (pState->lWakeFd < 0) return;
    g_alWakeWritten[pState->lWakeSlot].store(0);
    qd_net_wake_drain(pState->lWakeFd);
}

uint32_t CallControl_DeadlineLeftMs(const CallState *pState) {
    if (pState->lDepth == 0) return UINT32_MAX;
    const uint32_t elapsed = Elapsed(pState);
    const uint32_t timeout = CallTimeoutMs();
    return elapsed < timeout ? timeout - elapsed : 0;
}

int32_t CallControl_End(CallState *pState, const char *pszCall, int32_t lCode) {
    if (--pState->lDepth != 0) return lCode;
    if (pState->lWakeSlot >= 0) {
        g_alWakeClaimed[pState->lWakeSlot].store(0);
        pState->lWakeSlot = -1;
        pState->lWakeFd = -1;
    }
    if (pState->pfnTrace == nullptr) return lCode;
    QDQVR_TRACE_EVENT event;
    memset(&event, 0, sizeof(event));
    event.lKind = QDQVR_TRACE_CALL_END;
    event.lResult = lCode;
    event.lStatus = pState->lStatus;
    event.lAttempts = pState->lAttempts;
    event.ulElapsedMs = Elapsed(pState);
    event.pszCall = pszCall;
    CallControl_Trace(pState, &event, nullptr);
    return lCode;
}

int CallControl_Stop(CallState *pState) {
    if (pState == nullptr || pState->lDepth == 0) return CALL_GO_ON;
    // A call object is cancelled by its own cancel only.
    const bool cancelled = pState->bObject != 0
                               ? __atomic_load_n(&pState->bCancelled, __ATOMIC_SEQ_CST) != 0
                               : g_ulCancelGeneration.load() != pState->ulGeneration;
    if (cancelled) {
        pState->bEnded = 1;
        return CALL_CANCELLED;
    }
    if (Elapsed(pState) >= CallTimeoutMs()) {
        pState->bEnded = 1;
        return CALL_DEADLINE;
    }
    return CALL_GO_ON;
}

void CallControl_Open(CallState *pState) {
    CallControl_Idle(pState);
    pState->lDepth = 1;
    pState->bObject = 1;
    pState->ulStartMs = qd_clock_ms();
}

int CallControl_Ended(const CallState *pState) { return pState->bEnded; }

uint32_t CallControl_ConnectBudgetMs(const CallState *pState) {
    const uint32_t connect = g_ulConnectTimeoutMs.load(std::memory_order_relaxed);
    if (pState->lDepth == 0) return connect;
    const uint32_t elapsed = Elapsed(pState);
    const uint32_t timeout = CallTimeoutMs();
    const uint32_t left = elapsed < timeout ? timeout - elapsed : 0;
    return left < connect ? left : connect;
}

// A collect report counts only as the call's own command (when it is
// called for itself), not after another command of the same call.
void CallControl_CountAttempt(CallState *pState, int bCollectReport) {
    if (bCollectReport != 0 && pState->bCommandSent != 0) return;
    if (bCollectReport == 0) pState->bCommandSent = 1;
    ++pState->lAttempts;
}

void CallControl_NoteStatus(CallState *pState, int32_t lStatus, int bCollectReport) {
    if (bCollectReport == 0 || pState->bCommandSent == 0) pState->lStatus = lStatus;
}

void CallControl_SaveErrorNo(CallState *pState, int32_t lErrorNo) {
    if (pState != nullptr && pState->bObject != 0)
        pState->lErrorNo = lErrorNo;
    else
        __atomic_store_n(&g_lErrorNo, lErrorNo, __ATOMIC_RELAXED);
}

void CallControl_Trace(const CallState *pState, QDQVR_TRACE_EVENT *pEvent,
                       const HubConnection *pRecord) {
    if (!CallControl_Tracing(pState)) return;
    if (pRecord != nullptr) {
        pEvent->pszHost = pRecord->szHost;
        pEvent->usPort = pRecord->usPort;
    }
    pState->pfnTrace(pState->pTraceContext, pEvent);
}

void CallControl_TraceRequest(const CallState *pState, const HubConnection *pRecord, void *pPackage,
                              const char *pWire, int32_t lLength) {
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
        if (ScrubToken(out, n)) TraceData(pState, QDQVR_TRACE_REQUEST, pRecord, out, n);
    }
    qd_free(out);
    qd_free(plain);
}

void CallControl_TraceReplyStart(CallState *pState) {
    memset(pState->astCarry, 0, sizeof(pState->astCarry));
}

void CallControl_TraceReplyRaw(CallState *pState, const HubConnection *pRecord,
                               const unsigned char *pb, int32_t lLength) {
    int32_t n = 0;
    unsigned char *copy = PlainBody(kBodyAsIs, pb, lLength, &n);
    if (copy == nullptr) return;
    if (ScrubToken(copy, n, pState->astCarry))
        TraceData(pState, QDQVR_TRACE_REPLY_RAW, pRecord, copy, n);
    qd_free(copy);
}

void CallControl_TraceReplyBody(const CallState *pState, const HubConnection *pRecord,
                                QDVIP_COMMAND_TYPE eType, const unsigned char *pbBody,
                                int32_t lLength) {
    BodyForm form = kBodyAsIs;
    if (eType == QDVIP_CMD_QUERY_VIP_CDN_RESPONSE) form = kBodyShub;
    if (eType == QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE) form = kBodyBase64;
    int32_t plainLength = 0;
    unsigned char *plain = PlainBody(form, pbBody, lLength, &plainLength);
    if (plain == nullptr) return;
    if (ScrubToken(plain, plainLength))
        TraceData(pState, QDQVR_TRACE_REPLY, pRecord, plain, plainLength);
    qd_free(plain);
}
