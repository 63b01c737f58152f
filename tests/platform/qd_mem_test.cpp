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
    EXPECT_EQ(static_cast<unsigned char *>(b)[11], 0);
    EXPECT_EQ(scope.Leaked(), 2);
    qd_free(a);
    qd_free(b);
    qd_free(nullptr);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST(AllocSeam, FailsTheNthAttemptOnly) {
    qd_alloc_fail_at(2, 0);
    void *first = qd_malloc(1);
    void *second = qd_malloc(1);
    void *third = qd_malloc(1);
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
    EXPECT_EQ(covered, 2);
}
