// The allocation seam: malloc and free with counters and failure injection.
// The state is plain process-wide data, like the rest of the library's
// globals: the library is used from one thread at a time.
#include "platform/qd_mem.h"

#include <cstdlib>
#include <cstring>

namespace {

qd_alloc_stats g_stats = {0, 0, 0, 0};
uint64_t g_failAt = 0;      // attempt number (since arming) that fails; 0 = off
uint64_t g_armedAttempts = 0;
int g_failSticky = 0;
// Outstanding allocations; unlike the counters above it is never reset, so
// a reset inside a test cannot make live allocations look leaked or freed.
int64_t g_live = 0;

bool ShouldFail() {
    ++g_stats.attempts;
    if (g_failAt == 0) return false;
    ++g_armedAttempts;
    if (g_armedAttempts == g_failAt || (g_failSticky && g_armedAttempts > g_failAt)) {
        ++g_stats.failures;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

void *qd_malloc(size_t size) {
    if (ShouldFail()) return nullptr;
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        ++g_stats.allocations;
        ++g_live;
    }
    return p;
}

void *qd_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    if (ShouldFail()) return nullptr;
    size_t total = count * size;
    void *p = std::calloc(total == 0 ? 1 : total, 1);
    if (p != nullptr) {
        ++g_stats.allocations;
        ++g_live;
    }
    return p;
}

void qd_free(void *ptr) {
    if (ptr == nullptr) return;
    ++g_stats.releases;
    --g_live;
    std::free(ptr);
}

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
    g_failAt = nth;
    g_failSticky = sticky;
    g_armedAttempts = 0;
}

qd_alloc_stats qd_alloc_get_stats(void) { return g_stats; }

void qd_alloc_reset_stats(void) { g_stats = qd_alloc_stats{0, 0, 0, 0}; }

int64_t qd_alloc_live(void) { return g_live; }

}  // extern "C"
