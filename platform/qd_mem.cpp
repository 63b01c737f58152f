// The allocation seam: malloc and free with counters and failure injection.
// The counters are atomic so that threads allocating at once (the package
// layer allows it) never race on them, but each is updated by a plain load
// and store rather than a locked read-modify-write: a lost count when two
// threads allocate at the same instant is the price of an allocation that
// costs what it did single-threaded. They are exact for one thread at a
// time, as the tests that read them run; leaks across threads are for
// LeakSanitizer and valgrind. Failure injection is armed by a test on one
// thread.
#include "platform/qd_mem.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using Counter = std::atomic<uint64_t>;
using Signed = std::atomic<int64_t>;

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

Counter g_ullAllocations{0};           // successful allocations
Counter g_ullReleases{0};              // qd_free calls with a non-null pointer
Counter g_ullFailures{0};              // allocations refused by injection
Counter g_ullAttempts{0};              // allocation calls, refused ones included
std::atomic<uint64_t> g_ullFailAt{0};  // attempt number (since arming) that fails; 0 = off
Counter g_ullArmedAttempts{0};
std::atomic<int> g_bFailSticky{0};
// Outstanding allocations; unlike the counters above it is never reset, so
// a reset inside a test cannot make live allocations look leaked or freed.
Signed g_llLive{0};
// Bytes held by live allocations, as the system's allocator sized them
// (so a release subtracts exactly what its allocation added), and the most
// held at once since the last peak reset.
Signed g_llLiveBytes{0};
Signed g_llPeakBytes{0};
// Every refused allocation, injected or by the system; never reset.
Counter g_ullRefusals{0};

template <typename T, typename V>
void Add(std::atomic<T> &counter, V delta) {
    counter.store(counter.load(kRelaxed) + static_cast<T>(delta), kRelaxed);
}

template <typename T, typename V>
T AddFetch(std::atomic<T> &counter, V delta) {
    const T value = counter.load(kRelaxed) + static_cast<T>(delta);
    counter.store(value, kRelaxed);
    return value;
}

// The live counts, which leak checks read after threads allocated at once,
// are added to as one atomic step; the other counters, read by tests that
// allocate from one thread, take the cheaper load and store.
template <typename V>
int64_t AddLive(Signed &counter, V delta) {
    return counter.fetch_add(static_cast<int64_t>(delta), kRelaxed) + static_cast<int64_t>(delta);
}

bool ShouldFail() {
    Add(g_ullAttempts, 1);
    const uint64_t failAt = g_ullFailAt.load(kRelaxed);
    if (failAt == 0) return false;
    const uint64_t attempt = AddFetch(g_ullArmedAttempts, 1);
    if (attempt == failAt || (g_bFailSticky.load(kRelaxed) != 0 && attempt > failAt)) {
        Add(g_ullFailures, 1);
        Add(g_ullRefusals, 1);
        return true;
    }
    return false;
}

// Accounts for a new allocation; null counts as refused.
// Out of line: one copy for all its callers.
__attribute__((noinline)) void *Track(void *p) {
    if (p == nullptr) {
        Add(g_ullRefusals, 1);
        return nullptr;
    }
    Add(g_ullAllocations, 1);
    AddLive(g_llLive, 1);
    const int64_t live = AddLive(g_llLiveBytes, malloc_usable_size(p));
    if (live > g_llPeakBytes.load(kRelaxed)) g_llPeakBytes.store(live, kRelaxed);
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
    // malloc and a clear rather than calloc: one import fewer, and the
    // blocks asked for here are small.
    const size_t total = count * size;
    void *p = std::malloc(total == 0 ? 1 : total);
    if (p != nullptr) std::memset(p, 0, total);
    return Track(p);
}

void qd_free(void *ptr) {
    if (ptr == nullptr) return;
    Add(g_ullReleases, 1);
    AddLive(g_llLive, -1);
    AddLive(g_llLiveBytes, -static_cast<int64_t>(malloc_usable_size(ptr)));
    std::free(ptr);
}

uint64_t qd_alloc_refusals(void) { return g_ullRefusals.load(kRelaxed); }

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

size_t qd_strlen(const char *text) { return strnlen(text, PTRDIFF_MAX); }

void qd_alloc_fail_at(uint64_t nth, int sticky) {
    g_ullFailAt.store(0, kRelaxed);
    g_bFailSticky.store(sticky, kRelaxed);
    g_ullArmedAttempts.store(0, kRelaxed);
    g_ullFailAt.store(nth, kRelaxed);
}

qd_alloc_stats qd_alloc_get_stats(void) {
    return qd_alloc_stats{g_ullAllocations.load(kRelaxed), g_ullReleases.load(kRelaxed),
                          g_ullFailures.load(kRelaxed), g_ullAttempts.load(kRelaxed)};
}

void qd_alloc_reset_stats(void) {
    g_ullAllocations.store(0, kRelaxed);
    g_ullReleases.store(0, kRelaxed);
    g_ullFailures.store(0, kRelaxed);
    g_ullAttempts.store(0, kRelaxed);
}

int64_t qd_alloc_live(void) { return g_llLive.load(kRelaxed); }

int64_t qd_alloc_live_bytes(void) { return g_llLiveBytes.load(kRelaxed); }

int64_t qd_alloc_peak_bytes(void) { return g_llPeakBytes.load(kRelaxed); }

void qd_alloc_reset_peak(void) { g_llPeakBytes.store(g_llLiveBytes.load(kRelaxed), kRelaxed); }

}  // extern "C"
