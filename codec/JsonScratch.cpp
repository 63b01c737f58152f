// The JSON writer's escape buffer and the reader's unescape buffer: one
// pair per thread, so that threads encoding and decoding at once never
// share a work area. Each buffer only grows (floor QD_JSON_SCRATCH_FLOOR)
// and lives as long as its thread: a thread's first allocation registers a
// thread-exit hook that gives both back to the allocation seam.
#include <pthread.h>

#include "codec/qd_json_internal.h"
#include "platform/qd_mem.h"

namespace {

// All zero when a thread starts (no initial image to copy per thread).
struct JsonScratch {
    char *apszBuffer[2];  // alBytes[i] bytes each, or null
    int32_t alBytes[2];   // capacity in characters + 1 (the NUL); 0: no buffer
    bool bExitHookSet;
};

thread_local JsonScratch t_stScratch;

pthread_key_t g_stKey;
bool g_bKeyMade = false;  // written once, when the library is loaded

void Release(JsonScratch *pScratch, int lWhich) {
    qd_free(pScratch->apszBuffer[lWhich]);
    pScratch->apszBuffer[lWhich] = nullptr;
    pScratch->alBytes[lWhich] = 0;
}

// At thread exit (not called for the thread that ends the process, whose
// buffers stay reachable until the process is gone).
void ReleaseAtExit(void *pScratch) {
    JsonScratch *scratch = static_cast<JsonScratch *>(pScratch);
    Release(scratch, QD_JSON_ESCAPE_SCRATCH);
    Release(scratch, QD_JSON_UNESCAPE_SCRATCH);
    scratch->bExitHookSet = false;
}

// The key whose destructor runs ReleaseAtExit, made before any thread can
// use the library.
__attribute__((constructor)) void MakeKey() {
    g_bKeyMade = pthread_key_create(&g_stKey, ReleaseAtExit) == 0;
}

}  // namespace

extern "C" {

char *qd_json_scratch_reserve(int lWhich, int32_t need) {
    JsonScratch *scratch = &t_stScratch;
    if (need < scratch->alBytes[lWhich]) return scratch->apszBuffer[lWhich];
    Release(scratch, lWhich);
    int32_t grown = need < QD_JSON_SCRATCH_FLOOR ? QD_JSON_SCRATCH_FLOOR : need;
    char *buffer = static_cast<char *>(qd_malloc(static_cast<size_t>(grown) + 1));
    if (buffer == nullptr) return nullptr;
    if (!scratch->bExitHookSet)
        scratch->bExitHookSet = g_bKeyMade && pthread_setspecific(g_stKey, scratch) == 0;
    scratch->apszBuffer[lWhich] = buffer;
    scratch->alBytes[lWhich] = grown + 1;
    return buffer;
}

int32_t qd_json_scratch_capacity(int lWhich) { return t_stScratch.alBytes[lWhich] - 1; }

void qd_json_scratch_release(int lWhich) { Release(&t_stScratch, lWhich); }

}  // extern "C"
