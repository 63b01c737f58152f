// The allocation seam: counting and failure injection that every
// out-of-memory test relies on.
#include <gtest/gtest.h>

#include "support/test_support.h"

TEST(AllocSeam, CountsAndReleases) {
    qdtest::AllocScope scope;
    void *a = qd_malloc(10);
    void *b = qd_calloc(3, 4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // 3 times 4 is 12 bytes, so index 11 is the last one and shows that the whole product was
    // zeroed.
    EXPECT_EQ(static_cast<unsigned char *>(b)[11], 0);
    EXPECT_EQ(scope.Leaked(), 2);
    qd_free(a);
    qd_free(b);
    // Freeing null must not count as a release, or the balance would end at -1.
    qd_free(nullptr);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST(AllocSeam, FailsTheNthAttemptOnly) {
    qd_alloc_fail_at(2, 0);
    void *first = qd_malloc(1);
    void *second = qd_malloc(1);
    void *third = qd_malloc(1);
    // Disarmed before the checks, so that no later allocation meets the injected failure.
    qd_alloc_fail_at(0, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    qd_free(first);
    qd_free(third);
}

TEST(AllocSeam, StickyFailureAndOverflowingCalloc) {
    qd_alloc_fail_at(1, 1);
    EXPECT_EQ(qd_malloc(1), nullptr);
    EXPECT_EQ(qd_malloc(1), nullptr);
    qd_alloc_fail_at(0, 0);
    // Injection is off here, so the refusal can come only from the product exceeding size_t.
    EXPECT_EQ(qd_calloc(SIZE_MAX / 2, 4), nullptr);
}

TEST(AllocSeam, StrndupIsBoundedAndTerminated) {
    char *copy = qd_strndup("abcdef", 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    qd_free(copy);
    EXPECT_EQ(qd_strndup(nullptr, 3), nullptr);
}

TEST(AllocSeam, LoopCoversEveryAllocationPoint) {
    int covered = qdtest::ForEachAllocationFailure([] {
        void *a = qd_malloc(4);
        void *b = qd_malloc(4);
        qd_free(a);
        qd_free(b);
    });
    // Two allocations give two failure points. In each failing round at least one pointer is null,
    // so the callback depends on qd_free accepting null.
    EXPECT_EQ(covered, 2);
}

TEST(AllocSeam, BytesPeakAndRefusals) {
    qdtest::AllocScope scope;
    const int64_t start = qd_alloc_live_bytes();
    qd_alloc_reset_peak();
    void *a = qd_malloc(1000);
    void *b = qd_calloc(10, 100);
    EXPECT_GE(qd_alloc_live_bytes() - start, 2000);
    qd_free(a);
    // Only the 1000 bytes of b are still live here.
    EXPECT_GE(qd_alloc_peak_bytes() - start, 2000);  // the peak stays
    qd_free(b);
    EXPECT_EQ(qd_alloc_live_bytes(), start);
    qd_alloc_reset_peak();
    EXPECT_EQ(qd_alloc_peak_bytes(), start);

    const uint64_t refused = qd_alloc_refusals();
    qd_alloc_fail_at(1, 0);
    EXPECT_EQ(qd_malloc(1), nullptr);
    EXPECT_EQ(qd_calloc(SIZE_MAX / 2, 4), nullptr);  // refused for its size
    qd_alloc_reset_stats();                          // the refusal count is never reset
    // One refusal was injected and one came from the size; both count.
    EXPECT_EQ(qd_alloc_refusals(), refused + 2);
    qd_alloc_fail_at(0, 0);
}
