// The headers' version macros, the library's version text and the
// project's version (CMakeLists.txt) are one version: a host that compares
// QDQVR_VERSION with QDQVR_GetVersion() at start must find them equal when
// it runs with the library it was built against.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qdqvr.h"

namespace {

TEST(VersionMacros, AgreeWithTheLibraryAndTheProject) {
    EXPECT_STREQ(QDQVR_GetVersion(), QDQVR_VERSION);
    EXPECT_STREQ(QDQVR_VERSION, QD_PROJECT_VERSION);
    char joined[32];
    std::snprintf(joined, sizeof joined, "%d.%d.%d.%d", QDQVR_VERSION_MAJOR, QDQVR_VERSION_MINOR,
                  QDQVR_VERSION_PATCH, QDQVR_VERSION_BUILD);
    EXPECT_STREQ(joined, QDQVR_VERSION);
}

// The numbers are plain integers, usable in a host's #if.
#if !(QDQVR_VERSION_MAJOR >= 1 && QDQVR_VERSION_MINOR >= 0 && QDQVR_VERSION_PATCH >= 0 && \
      QDQVR_VERSION_BUILD >= 0)
#error "the version macros must be usable in #if"
#endif

}  // namespace
