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
// byte short of the field's size (on a character boundary, see below); a
// URL, refer URL or cookie text that does not fit is refused or left out.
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

// Texts that do not fit their 1024-byte field: a URL is refused with 110,
// nothing allocated and the task pointer untouched; a refer URL is left
// empty; cookies keep their whole pairs. 1023 bytes still fit as they are.
TEST(QueryingTask, TextsThatDoNotFit) {
    struct Case {
        const char *name;
        size_t url, refer, cookies;
        int32_t code;
        size_t referKept, cookiesKept;
    };
    const Case cases[] = {
        {"all fit", 1023, 1023, 1023, 0, 1023, 1023},
        {"URL", 1024, 1, 1, QDQVR_E_TOO_LONG, 0, 0},
        {"long URL", 70000, 1, 1, QDQVR_E_TOO_LONG, 0, 0},
        {"refer URL sent empty", 1, 1024, 1, 0, 0, 1},
        {"one cookie pair too long: dropped", 1, 1, 1024, 0, 1, 0},
        {"long refer URL and cookies", 1, 70000, 70000, 0, 0, 0},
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
            const QueryingTask *t = static_cast<QueryingTask *>(task);
            EXPECT_EQ(std::string(t->szUrl), url);
            EXPECT_EQ(std::string(t->szReferUrl), refer.substr(0, c.referKept));
            EXPECT_EQ(std::string(t->szCookies), cookies.substr(0, c.cookiesKept));
            QDQVR_DestoryQueryingTask(task);
        } else {
            EXPECT_EQ(task, sentinel);
        }
        EXPECT_EQ(scope.Leaked(), 0);
    }
    EXPECT_STREQ(QDQVR_StrError(QDQVR_E_TOO_LONG), "a task text is too long for its field");
}

// A cookie text of 1024 bytes or more keeps its whole pairs, in order,
// each while it fits the 1023 bytes left, joined by "; ".
TEST(QueryingTask, LongCookiesKeepWholePairs) {
    const std::string a(500, 'a'), b(500, 'b'), c(600, 'c'), d(10, 'd');
    struct Case {
        const char *name;
        std::string cookies, kept;
    };
    const Case cases[] = {
        {"pairs until the room runs out", "a=" + a + "; b=" + b + "; c=" + c,
         "a=" + a + "; b=" + b},
        {"a pair too long is skipped, a later one kept",
         "c=" + c + "; a=" + a + "; b=" + b + ";d=" + d, "c=" + c + "; d=" + d},
        {"separators and blanks made regular, empty pairs dropped",
         ";; a=" + a + " ;\tb=" + b + " ; ;c=" + c, "a=" + a + "; b=" + b},
        // 2 + 500 + 2 + 2 + 500 + 2 + 2 + 13 = 1023
        {"the last byte of the field used",
         "a=" + a + "; b=" + b + "; x=" + std::string(13, 'x') + "; y=1",
         "a=" + a + "; b=" + b + "; x=" + std::string(13, 'x')},
        {"a pair without a value is kept as it is", std::string(1030, ';') + "flag; k=v",
         "flag; k=v"},
        {"one pair longer than the field", "k=" + std::string(2000, 'v'), ""},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        ASSERT_GE(t.cookies.size(), 1024u);
        QueryingTask *task = Create("u", "n", nullptr, 0, nullptr, 0, "r", t.cookies.c_str());
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(std::string(task->szCookies), t.kept);
        QDQVR_DestoryQueryingTask(task);
    }
}

// A file name longer than its 127 bytes is cut at the last whole UTF-8
// character; texts that are not UTF-8 there are cut at 127 bytes.
TEST(QueryingTask, FileNameCutOnACharacterBoundary) {
    std::string wen;  // U+6587, three bytes
    for (int i = 0; i < 100; ++i) wen += "\xE6\x96\x87";
    struct Case {
        const char *name;
        std::string text;
        size_t kept;
    };
    const Case cases[] = {
        {"three-byte characters", wen, 126},
        {"a four-byte character across the end", std::string(125, 'x') + "\xF0\x9F\x98\x80", 125},
        {"a two-byte character ending at the last byte", std::string(125, 'x') + "\xC3\xA9z", 127},
        {"a two-byte character across the end", std::string(126, 'x') + "\xC3\xA9", 126},
        {"ASCII", std::string(300, 'x'), 127},
        {"not UTF-8: continuation bytes only", std::string(200, '\x80'), 127},
        {"fits as it is, broken or not", std::string(126, 'x') + "\xE6", 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QueryingTask *task = Create("u", c.text.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(std::string(task->szFileName), c.text.substr(0, c.kept));
        QDQVR_DestoryQueryingTask(task);
    }
}
