// The JSON writer's escape buffer and the reader's unescape buffer: one
// pair per thread, so that threads encoding and decoding at once never
// share a work area. Each buffer only grows (floor QD_JSON_SCRATCH_FLOOR)
// and lives as long as its thread (or until released).
//
// A thread's pair hangs off a pthread key, allocated through the seam at
// the thread's first reserve, and freed by the key's destructor when the
// thread exits. No thread_local storage: in a library loaded with dlopen
// the system allocates that at a thread's first use and ends the process
// when it cannot; here a refused allocation is a null buffer, as any other.
#include <pthread.h>

#include "codec/qd_json_internal.h"
#include "platform/qd_mem.h"

namespace {

struct JsonScratch {
    char *apszBuffer[2];  // alBytes[i] bytes each, or null
    int32_t alBytes[2];   // capacity in characters + 1 (the NUL); 0: no buffer
};

pthread_key_t g_stKey;
bool g_bKeyMade = false;  // written once, when the library is loaded

JsonScratch *Current() {
    return g_bKeyMade ? static_cast<JsonScratch *>(pthread_getspecific(g_stKey)) : nullptr;
}

void Release(JsonScratch *pScratch, int lWhich) {
    qd_free(pScratch->apszBuffer[lWhich]);
    pScratch->apszBuffer[lWhich] = nullptr;
    pScratch->alBytes[lWhich] = 0;
}

// The pair itself goes once it holds no buffer: a thread that released
// both holds nothing of the seam's.
void DropIfEmpty(JsonScratch *pScratch) {
    if (pScratch->apszBuffer[0] != nullptr || pScratch->apszBuffer[1] != nullptr) return;
    (void)pthread_setspecific(g_stKey, nullptr);
    qd_free(pScratch);
}

// At thread exit (not called for the thread that ends the process, whose
// buffers stay reachable until the process is gone).
void ReleaseAtExit(void *pScratch) {
    JsonScratch *scratch = static_cast<JsonScratch *>(pScratch);
    Release(scratch, QD_JSON_ESCAPE_SCRATCH);
    Release(scratch, QD_JSON_UNESCAPE_SCRATCH);
    qd_free(scratch);
}

// The key whose destructor runs ReleaseAtExit, made before any thread can
// use the library.
__attribute__((constructor)) void MakeKey() {
    g_bKeyMade = pthread_key_create(&g_stKey, ReleaseAtExit) == 0;
}

}  // namespace

extern "C" {

char *qd_json_scratch_reserve(int lWhich, int32_t need) {
    if (!g_bKeyMade) return nullptr;
    JsonScratch *scratch = Current();
    if (scratch != nullptr && need < scratch->alBytes[lWhich]) return scratch->apszBuffer[lWhich];
    if (scratch == nullptr) {
        scratch = static_cast<JsonScratch *>(qd_calloc(1, sizeof(JsonScratch)));
        if (scratch == nullptr) return nullptr;
        if (pthread_setspecific(g_stKey, scratch) != 0) {
            qd_free(scratch);
            return nullptr;
        }
    }
    Release(scratch, lWhich);
    int32_t grown = need < QD_JSON_SCRATCH_FLOOR ? QD_JSON_SCRATCH_FLOOR : need;
    char *buffer = static_cast<char *>(qd_malloc(static_cast<size_t>(grown) + 1));
    if (buffer == nullptr) {
        DropIfEmpty(scratch);
        return nullptr;
    }
    scratch->apszBuffer[lWhich] = buffer;
    scratch->alBytes[lWhich] = grown + 1;
    return buffer;
}

int32_t qd_json_scratch_capacity(int lWhich) {
    const JsonScratch *scratch = Current();
    return (scratch != nullptr ? scratch->alBytes[lWhich] : 0) - 1;
}

void qd_json_scratch_release(int lWhich) {
    JsonScratch *scratch = Current();
    if (scratch == nullptr) return;
    Release(scratch, lWhich);
    DropIfEmpty(scratch);
}

}  // extern "C"
