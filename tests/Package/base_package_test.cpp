// Reference counting of the package root: a package lives until the release
// that brings its count to zero, which runs its own destroy exactly once.
#include <gtest/gtest.h>

#include "qdvip_package.h"
#include "support/test_support.h"

namespace {

// The smallest package kind: the base record and a destroy counter.
struct CountedPackage {
    BasePackage stBase;
    int *pDestroyCount;
};

int32_t CountedPackage_Destroy(BasePackage *pPackage) {
    auto *pCounted = reinterpret_cast<CountedPackage *>(pPackage);
    ++*pCounted->pDestroyCount;
    BasePackage_Uninit(pPackage);
    qd_free(pCounted);
    return 0;
}

CountedPackage *CountedPackage_Create(int *pDestroyCount) {
    auto *pCounted = static_cast<CountedPackage *>(qd_malloc(sizeof(CountedPackage)));
    if (pCounted == nullptr) return nullptr;
    pCounted->stBase.lRefCount = 77;  // whatever the allocation held
    EXPECT_EQ(BasePackage_Init(&pCounted->stBase), 1);
    pCounted->stBase.pfnDestroy = CountedPackage_Destroy;
    pCounted->pDestroyCount = pDestroyCount;
    return pCounted;
}

TEST(BasePackage, LastReleaseDestroysExactlyOnce) {
    qdtest::AllocScope scope;
    int destroyed = 0;
    CountedPackage *pCounted = CountedPackage_Create(&destroyed);
    ASSERT_NE(pCounted, nullptr);
    BasePackage *pPackage = &pCounted->stBase;
    EXPECT_EQ(pPackage->lRefCount, 1);

    EXPECT_EQ(BasePackage_AddRef(pPackage), 2);
    EXPECT_EQ(BasePackage_AddRef(pPackage), 3);
    const uint64_t releasesBefore = qd_alloc_get_stats().releases;
    EXPECT_EQ(BasePackage_Release(pPackage), 2);
    EXPECT_EQ(BasePackage_Release(pPackage), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(qd_alloc_get_stats().releases, releasesBefore);

    EXPECT_EQ(BasePackage_Release(pPackage), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(qd_alloc_get_stats().releases, releasesBefore + 1);
    EXPECT_EQ(scope.Leaked(), 0);
}

}  // namespace
