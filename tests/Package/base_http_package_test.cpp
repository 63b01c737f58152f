// The HTTP level of the package model: what init installs and clears, the
// owned, bounded host copy and its release.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Package/HttpRequest.h"
#include "qdvip_package.h"
#include "support/test_support.h"

namespace {

// A record as a creator gets it from the allocator: anything in it.
BaseHttpPackage DirtyRecord() {
    BaseHttpPackage stPackage;
    std::memset(&stPackage, 0xA5, sizeof(stPackage));
    return stPackage;
}

TEST(BaseHttpPackage, InitInstallsDefaultsAndOwnsAHostCopy) {
    qdtest::AllocScope scope;
    BaseHttpPackage stPackage = DirtyRecord();
    std::string host = "vip.example.net";
    EXPECT_EQ(BaseHttpPackage_Init(&stPackage, host.c_str()), 1);
    EXPECT_EQ(stPackage.stBase.lRefCount, 1);
    EXPECT_EQ(stPackage.stBase.pfnGetEncodeLength, &HttpPackage_DefaultGetEncodeLength);
    EXPECT_EQ(stPackage.stBase.pfnEncode, &HttpPackage_DefaultEncode);
    EXPECT_EQ(stPackage.lEncodeLengthValid, 0u);
    EXPECT_EQ(stPackage.usEncodeLength, 0u);
    ASSERT_NE(stPackage.pszHost, nullptr);
    EXPECT_NE(stPackage.pszHost, host.c_str());
    host.assign(host.size(), 'x');  // the caller reuses its text
    EXPECT_STREQ(stPackage.pszHost, "vip.example.net");
    EXPECT_EQ(scope.Leaked(), 1);

    const uint64_t releasesBefore = qd_alloc_get_stats().releases;
    BaseHttpPackage_Uninit(&stPackage);
    EXPECT_EQ(stPackage.pszHost, nullptr);
    BaseHttpPackage_Uninit(&stPackage);  // a second uninit frees nothing more
    EXPECT_EQ(qd_alloc_get_stats().releases, releasesBefore + 1);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST(BaseHttpPackage, NullHostOrFailedCopyLeavesHostNull) {
    qdtest::AllocScope scope;
    BaseHttpPackage stPackage = DirtyRecord();
    const uint64_t attemptsBefore = qd_alloc_get_stats().attempts;
    EXPECT_EQ(BaseHttpPackage_Init(&stPackage, nullptr), 1);
    EXPECT_EQ(stPackage.pszHost, nullptr);
    EXPECT_EQ(qd_alloc_get_stats().attempts, attemptsBefore);

    // A failed copy is reported, so that no request goes out with its
    // Host line emptied.
    stPackage = DirtyRecord();
    qd_alloc_fail_at(1, 0);
    EXPECT_EQ(BaseHttpPackage_Init(&stPackage, "vip.example.net"), 0);
    qd_alloc_fail_at(0, 0);
    EXPECT_EQ(stPackage.pszHost, nullptr);
    EXPECT_EQ(stPackage.stBase.lRefCount, 1);
    BaseHttpPackage_Uninit(&stPackage);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST(BaseHttpPackage, OverlongHostIsCutAtTheBound) {
    BaseHttpPackage stPackage = DirtyRecord();
    std::string host(QDVIP_HTTP_MAX_HOST_LENGTH + 40, 'h');
    BaseHttpPackage_Init(&stPackage, host.c_str());
    ASSERT_NE(stPackage.pszHost, nullptr);
    EXPECT_EQ(std::string(stPackage.pszHost), host.substr(0, QDVIP_HTTP_MAX_HOST_LENGTH));
    BaseHttpPackage_Uninit(&stPackage);
}

}  // namespace
