// Querying tasks: what creation copies (bounded and terminated), which
// ids it takes, allocation failure, and the two forms of task info that
// the request creators receive.
#include "client/QueryingTask.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qdqvr.h"
#include "support/test_support.h"

namespace {

const unsigned char kCid[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const unsigned char kGcid[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                                 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9};

QueryingTask *Create(const char *url, const char *name, const unsigned char *cid, uint8_t hasCid,
                     const unsigned char *gcid, uint8_t hasGcid, const char *refer,
                     const char *cookies) {
    void *task = nullptr;
    EXPECT_EQ(QDQVR_CreateQueryingTask(99, url, name, cid, hasCid, gcid, hasGcid, 123456789ull,
                                       refer, cookies, &task),
              0);
    return static_cast<QueryingTask *>(task);
}

}  // namespace

TEST(QueryingTask, CopiesEveryArgument) {
    qdtest::AllocScope scope;
    QueryingTask *task = Create("http://a/b", "b.bin", kCid, 1, kGcid, 1, "http://a/", "k=v");
    ASSERT_NE(task, nullptr);
    EXPECT_STREQ(task->szUrl, "http://a/b");
    EXPECT_STREQ(task->szFileName, "b.bin");
    EXPECT_STREQ(task->szReferUrl, "http://a/");
    EXPECT_STREQ(task->szCookies, "k=v");
    EXPECT_EQ(task->byCidLength, 20);
    EXPECT_EQ(std::memcmp(task->abCid, kCid, 20), 0);
    EXPECT_EQ(task->byGcidLength, 20);
    EXPECT_EQ(std::memcmp(task->abGcid, kGcid, 20), 0);
    EXPECT_EQ(task->ullFileSize, 123456789ull);
    EXPECT_EQ(task->bAccelerateCommitted, 0);
    EXPECT_EQ(QDQVR_DestoryQueryingTask(task), 0);
    EXPECT_EQ(scope.Leaked(), 0);
}

TEST(QueryingTask, AbsentValuesStayEmpty) {
    // "has" flags of 0 leave the ids unread (null pointers are fine), and a
    // "has" flag with a null pointer is taken as absent.
    QueryingTask *task = Create(nullptr, nullptr, nullptr, 0, nullptr, 1, nullptr, nullptr);
    ASSERT_NE(task, nullptr);
    EXPECT_STREQ(task->szUrl, "");
    EXPECT_STREQ(task->szFileName, "");
    EXPECT_STREQ(task->szReferUrl, "");
    EXPECT_STREQ(task->szCookies, "");
    EXPECT_EQ(task->byCidLength, 0);
    EXPECT_EQ(task->byGcidLength, 0);
    QDVIP_QUERY_RESOURCE_TASK_INFO info;
    QueryingTask_BuildInfo(task, 1, &info);
    // Empty texts reach the request as empty texts, not as null.
    EXPECT_STREQ(info.pszUrl, "");
    EXPECT_STREQ(info.pszFileName, "");
    EXPECT_STREQ(info.pszReferUrl, "");
    EXPECT_STREQ(info.pszCookies, "");
    EXPECT_EQ(info.pbCid, nullptr);
    EXPECT_EQ(info.pbGcid, nullptr);
    QDQVR_DestoryQueryingTask(task);
}

// A file name that does not fit its field with a terminator is cut one
// byte short of the field's size; a URL, refer URL or cookie text that does
// not fit is refused (see the test below).
TEST(QueryingTask, LongTextsAreCutAndStayTerminated) {
    struct Case {
        size_t field;
        size_t length;
    };
    for (const Case c : {Case{1024, 1023}, Case{128, 127}, Case{128, 128}, Case{128, 300}}) {
        const std::string text(c.length, 'x');
        const bool big = c.field == 1024;
        QueryingTask *task =
            Create(big ? text.c_str() : "u", big ? "n" : text.c_str(), nullptr, 0, nullptr, 0,
                   big ? text.c_str() : nullptr, big ? text.c_str() : nullptr);
        ASSERT_NE(task, nullptr);
        const size_t kept = std::min(c.length, c.field - 1);
        if (big) {
            EXPECT_EQ(std::strlen(task->szUrl), kept);
            EXPECT_EQ(std::strlen(task->szReferUrl), kept);
            EXPECT_EQ(std::strlen(task->szCookies), kept);
        } else {
            EXPECT_EQ(std::strlen(task->szFileName), kept);
        }
        QDQVR_DestoryQueryingTask(task);
    }
}

TEST(QueryingTask, InfoFormsOfTheCalls) {
    QueryingTask *task = Create("u", "n", kCid, 1, kGcid, 0, "r", "c");
    QDVIP_QUERY_RESOURCE_TASK_INFO info;
    QueryingTask_BuildInfo(task, 0, &info);
    EXPECT_EQ(info.pszUrl, task->szUrl);
    EXPECT_EQ(info.pszFileName, task->szFileName);
    EXPECT_EQ(info.pszReferUrl, nullptr);
    EXPECT_EQ(info.pszCookies, nullptr);
    EXPECT_EQ(info.pbCid, task->abCid);
    EXPECT_EQ(info.pbGcid, nullptr);
    EXPECT_EQ(info.ullFileSize, 123456789ull);
    QueryingTask_BuildInfo(task, 1, &info);
    EXPECT_EQ(info.pszReferUrl, task->szReferUrl);
    EXPECT_EQ(info.pszCookies, task->szCookies);
    QDQVR_DestoryQueryingTask(task);
}

TEST(QueryingTask, RefusalsAndAllocationFailure) {
    EXPECT_EQ(
        QDQVR_CreateQueryingTask(0, "u", "n", nullptr, 0, nullptr, 0, 0, nullptr, nullptr, nullptr),
        1);
    void *task = reinterpret_cast<void *>(0x1);
    qd_alloc_fail_at(1, 0);
    EXPECT_EQ(
        QDQVR_CreateQueryingTask(0, "u", "n", nullptr, 0, nullptr, 0, 0, nullptr, nullptr, &task),
        2);
    qd_alloc_fail_at(0, 0);
    EXPECT_EQ(task, reinterpret_cast<void *>(0x1));
    EXPECT_EQ(QDQVR_DestoryQueryingTask(nullptr), 0);
}

// A URL, refer URL or cookie text of 1024 bytes or more is refused with 1,
// nothing allocated and the task pointer untouched; 1023 bytes still fit.
TEST(QueryingTask, TextsThatDoNotFitAreRefused) {
    struct Case {
        const char *name;
        size_t url, refer, cookies;
        int32_t code;
    };
    const Case cases[] = {
        {"all fit", 1023, 1023, 1023, 0},
        {"URL", 1024, 1, 1, QDQVR_E_ARGUMENT},
        {"refer URL", 1, 1024, 1, QDQVR_E_ARGUMENT},
        {"cookies", 1, 1, 1024, QDQVR_E_ARGUMENT},
        {"long URL", 70000, 1, 1, QDQVR_E_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url(c.url, 'u'), refer(c.refer, 'r'), cookies(c.cookies, 'c');
        qdtest::AllocScope scope;
        void *sentinel = &sentinel;
        void *task = sentinel;
        ASSERT_EQ(QDQVR_CreateQueryingTask(0, url.c_str(), "n", kCid, 1, kGcid, 1, 1, refer.c_str(),
                                           cookies.c_str(), &task),
                  c.code);
        if (c.code == 0) {
            EXPECT_EQ(std::strlen(static_cast<QueryingTask *>(task)->szUrl), c.url);
            EXPECT_EQ(std::strlen(static_cast<QueryingTask *>(task)->szCookies), c.cookies);
            QDQVR_DestoryQueryingTask(task);
        } else {
            EXPECT_EQ(task, sentinel);
        }
        EXPECT_EQ(scope.Leaked(), 0);
    }
}
