// The allocation seam: malloc and free with counters and failure injection.
// The state is plain process-wide data, like the rest of the library's
// globals: the library is used from one thread at a time.
#include "platform/qd_mem.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

qd_alloc_stats g_stStats = {0, 0, 0, 0};
uint64_t g_ullFailAt = 0;  // attempt number (since arming) that fails; 0 = off
uint64_t g_ullArmedAttempts = 0;
int g_bFailSticky = 0;
// Outstanding allocations; unlike the counters above it is never reset, so
// a reset inside a test cannot make live allocations look leaked or freed.
int64_t g_llLive = 0;
// Bytes held by live allocations, as the system's allocator sized them
// (so a release subtracts exactly what its allocation added), and the most
// held at once since the last peak reset.
int64_t g_llLiveBytes = 0;
int64_t g_llPeakBytes = 0;
// Every refused allocation, injected or by the system; never reset.
uint64_t g_ullRefusals = 0;

bool ShouldFail() {
    ++g_stStats.attempts;
    if (g_ullFailAt == 0) return false;
    ++g_ullArmedAttempts;
    if (g_ullArmedAttempts == g_ullFailAt || (g_bFailSticky && g_ullArmedAttempts > g_ullFailAt)) {
        ++g_stStats.failures;
        ++g_ullRefusals;
        return true;
    }
    return false;
}

// Accounts for a new allocation; null counts as refused.
void *Track(void *p) {
    if (p == nullptr) {
        ++g_ullRefusals;
        return nullptr;
    }
    ++g_stStats.allocations;
    ++g_llLive;
    g_llLiveBytes += static_cast<int64_t>(malloc_usable_size(p));
    if (g_llLiveBytes > g_llPeakBytes) g_llPeakBytes = g_llLiveBytes;
    return p;
}

}  // namespace

extern "C" {

void *qd_malloc(size_t size) {
    if (ShouldFail()) return nullptr;
    return Track(std::malloc(size == 0 ? 1 : size));
}

void *qd_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return Track(nullptr);
    if (ShouldFail()) return nullptr;
    size_t total = count * size;
    return Track(std::calloc(total == 0 ? 1 : total, 1));
}

void qd_free(void *ptr) {
    if (ptr == nullptr) return;
    ++g_stStats.releases;
    --g_llLive;
    g_llLiveBytes -= static_cast<int64_t>(malloc_usable_size(ptr));
    std::free(ptr);
}

uint64_t qd_alloc_refusals(void) { return g_ullRefusals; }

char *qd_strndup(const char *text, size_t max_length) {
    if (text == nullptr) return nullptr;
    size_t n = 0;
    while (n < max_length && text[n] != '\0') ++n;
    char *copy = static_cast<char *>(qd_malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

void qd_alloc_fail_at(uint64_t nth, int sticky) {
    g_ullFailAt = nth;
    g_bFailSticky = sticky;
    g_ullArmedAttempts = 0;
}

qd_alloc_stats qd_alloc_get_stats(void) { return g_stStats; }

void qd_alloc_reset_stats(void) { g_stStats = qd_alloc_stats{0, 0, 0, 0}; }

int64_t qd_alloc_live(void) { return g_llLive; }

int64_t qd_alloc_live_bytes(void) { return g_llLiveBytes; }

int64_t qd_alloc_peak_bytes(void) { return g_llPeakBytes; }

void qd_alloc_reset_peak(void) { g_llPeakBytes = g_llLiveBytes; }

}  // extern "C"
