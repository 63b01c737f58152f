// A package's copy of a task description: which fields each kind keeps,
// that the copy owns its texts, the length limits, and that every failure
// leaves nothing allocated.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Package/ResourceTaskItem.h"
#include "support/test_support.h"

namespace {

// The bytes run from 1 to 20 with no repeats and no zero, so a copy that is shifted, reordered or
// cut short fails the 20-byte compare.
const unsigned char kCid[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// The zero at index 1 lies inside the id, so a copy that stopped at a zero byte, as a text copy
// would, cannot pass for the whole 20 bytes.
const unsigned char kGcid[20] = {0xF0, 0,    0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
                                 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0xE0, 0xE1, 0xE2, 0xE3};

// The caller's strings live in these and are destroyed after the copy.
struct CallerRecord {
    std::string url = "http://example.org/a/b.bin";
    std::string referUrl = "http://example.org/";
    std::string cookies = "sid=42";
    std::string fileName = "b\xC3\xA9.bin";
    // The returned record borrows: its four text pointers point into this object's strings and
    // stay valid only while the object lives and those strings are unchanged. The two ids are
    // static arrays and outlive it. Call this again after changing a string.
    QDVIP_QUERY_RESOURCE_TASK_INFO Info() const {
        return {url.c_str(), referUrl.c_str(), cookies.c_str(), fileName.c_str(), kCid,
                kGcid,       0x123456789ULL};
    }
};

// Compares the raw bytes of the whole struct, so one leftover pointer, length or id byte is enough
// to fail, and a field added later is covered without a change here.
bool IsAllZero(const ResourceTaskItem &item) {
    ResourceTaskItem zero{};
    return std::memcmp(&item, &zero, sizeof(item)) == 0;
}

std::string Text(const char *psz) { return psz != nullptr ? psz : "(null)"; }

// Copies one record under each kind, destroys the source, and then reads the copy. A text the item
// merely borrowed would by then point into freed memory.
TEST(ResourceTaskItem, KeepsTheLeadingFieldsOfItsKind) {
    struct Case {
        ResourceTaskItemFields eFields;
        bool url, referAndCookies;
    };
    // The kinds nest, each row keeping what the row before it keeps and more. The file name, both
    // ids and the size are kept by all three, so they have no column.
    const Case cases[] = {
        {RESOURCE_TASK_ITEM_UP_TO_FILE_NAME, false, false},
        {RESOURCE_TASK_ITEM_UP_TO_URL, true, false},
        {RESOURCE_TASK_ITEM_ALL_FIELDS, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eFields);
        qdtest::AllocScope scope;
        ResourceTaskItem item{};
        QDVIP_QUERY_RESOURCE_TASK_INFO info;
        {
            // The record sits on the heap because a short text such as "sid=42" may be stored
            // inside the std::string object itself; freeing the whole record makes those bytes
            // invalid too.
            auto record = std::make_unique<CallerRecord>();
            info = record->Info();
            // Fields a kind does not keep may hold anything; reading them
            // would trip the sanitizer.
            if (!c.url) info.pszUrl = reinterpret_cast<const char *>(16);
            if (!c.referAndCookies) {
                info.pszReferUrl = reinterpret_cast<const char *>(16);
                info.pszCookies = reinterpret_cast<const char *>(16);
            }
            ASSERT_EQ(
                ResourceTaskItem_CopyFrom(&item, &info, c.eFields, RESOURCE_TASK_ITEM_NAME_SENT),
                RESOURCE_TASK_ITEM_OK);
        }  // the caller frees its strings right after the copy

        EXPECT_EQ(item.sCidLength, 20);
        EXPECT_EQ(std::memcmp(item.abCid, kCid, 20), 0);
        EXPECT_EQ(item.sGcidLength, 20);
        EXPECT_EQ(std::memcmp(item.abGcid, kGcid, 20), 0);
        // This size needs 33 bits; stored in 32 it would come back as 0x23456789.
        EXPECT_EQ(item.ullFileSize, 0x123456789ULL);
        EXPECT_EQ(Text(item.pszFileName), "b\xC3\xA9.bin");
        // Lengths count bytes, not characters, and leave out the terminating zero: one for b, two
        // for the accented letter and four for ".bin" make 7.
        EXPECT_EQ(item.sFileNameLength, 7);
        EXPECT_EQ(Text(item.pszUrl), c.url ? "http://example.org/a/b.bin" : "(null)");
        EXPECT_EQ(item.sUrlLength, c.url ? 26 : 0);
        EXPECT_EQ(Text(item.pszReferUrl), c.referAndCookies ? "http://example.org/" : "(null)");
        EXPECT_EQ(item.sReferUrlLength, c.referAndCookies ? 19 : 0);
        EXPECT_EQ(Text(item.pszCookies), c.referAndCookies ? "sid=42" : "(null)");
        EXPECT_EQ(item.sCookiesLength, c.referAndCookies ? 6 : 0);

        ResourceTaskItem_Clear(&item);
        // Clear resets pointers and lengths as well as freeing the texts, which is what lets the
        // second call below find nothing to free again.
        EXPECT_TRUE(IsAllZero(item));
        ResourceTaskItem_Clear(&item);  // harmless twice
        EXPECT_EQ(scope.Leaked(), 0);
    }
}

TEST(ResourceTaskItem, AbsentFieldsGiveZeroLengths) {
    ResourceTaskItem item{};
    QDVIP_QUERY_RESOURCE_TASK_INFO info{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    ASSERT_EQ(ResourceTaskItem_CopyFrom(&item, &info, RESOURCE_TASK_ITEM_ALL_FIELDS,
                                        RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_OK);
    // An absent text stays a null pointer and is not turned into an empty string, otherwise the
    // byte compare would fail.
    EXPECT_TRUE(IsAllZero(item));

    // A null record keeps an empty item; cid without gcid keeps only the cid;
    // an empty text is a copy of length 0.
    ASSERT_EQ(ResourceTaskItem_CopyFrom(&item, nullptr, RESOURCE_TASK_ITEM_ALL_FIELDS,
                                        RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_OK);
    EXPECT_TRUE(IsAllZero(item));
    info.pbCid = kCid;
    info.pszFileName = "";
    ASSERT_EQ(ResourceTaskItem_CopyFrom(&item, &info, RESOURCE_TASK_ITEM_UP_TO_FILE_NAME,
                                        RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_OK);
    EXPECT_EQ(item.sCidLength, 20);
    EXPECT_EQ(item.sGcidLength, 0);
    // The OR is zero only if both bytes are zero; it samples an early byte and the last byte of
    // the absent gcid.
    EXPECT_EQ(item.abGcid[1] | item.abGcid[19], 0);
    // Length 0 alone does not tell an empty name from an absent one. The pointer does: it is null
    // only when the caller gave no name.
    ASSERT_NE(item.pszFileName, nullptr);
    EXPECT_STREQ(item.pszFileName, "");
    EXPECT_EQ(item.sFileNameLength, 0);
    ResourceTaskItem_Clear(&item);
}

// Each row replaces one text of a valid record with c.length letters, so the result depends on
// that text alone. A text over its limit counts only if the kind keeps it: the 70000-byte URL is
// accepted under the kind that ends at the file name.
TEST(ResourceTaskItem, TextLimits) {
    struct Case {
        const char *what;
        size_t length;
        ResourceTaskItemFields eFields;
        // Picks the limit for the file name: 189 bytes for a name that is sent, 32767 for one that
        // is only copied.
        ResourceTaskItemFileName eName;
        int32_t result;
        // A pointer to member, so that one loop body can overwrite whichever text the row names.
        const char *QDVIP_QUERY_RESOURCE_TASK_INFO::*field;
    };
    using Info = QDVIP_QUERY_RESOURCE_TASK_INFO;
    const Case cases[] = {
        {"sent name at limit", 189, RESOURCE_TASK_ITEM_UP_TO_URL, RESOURCE_TASK_ITEM_NAME_SENT,
         RESOURCE_TASK_ITEM_OK, &Info::pszFileName},
        {"sent name over", 190, RESOURCE_TASK_ITEM_UP_TO_URL, RESOURCE_TASK_ITEM_NAME_SENT,
         RESOURCE_TASK_ITEM_TOO_LONG, &Info::pszFileName},
        {"copied name", 32767, RESOURCE_TASK_ITEM_UP_TO_FILE_NAME,
         RESOURCE_TASK_ITEM_NAME_COPIED_ONLY, RESOURCE_TASK_ITEM_OK, &Info::pszFileName},
        {"copied name over", 32768, RESOURCE_TASK_ITEM_UP_TO_FILE_NAME,
         RESOURCE_TASK_ITEM_NAME_COPIED_ONLY, RESOURCE_TASK_ITEM_TOO_LONG, &Info::pszFileName},
        {"url", 32767, RESOURCE_TASK_ITEM_UP_TO_URL, RESOURCE_TASK_ITEM_NAME_SENT,
         RESOURCE_TASK_ITEM_OK, &Info::pszUrl},
        {"url over", 32768, RESOURCE_TASK_ITEM_UP_TO_URL, RESOURCE_TASK_ITEM_NAME_SENT,
         RESOURCE_TASK_ITEM_TOO_LONG, &Info::pszUrl},
        {"url not kept", 70000, RESOURCE_TASK_ITEM_UP_TO_FILE_NAME, RESOURCE_TASK_ITEM_NAME_SENT,
         RESOURCE_TASK_ITEM_OK, &Info::pszUrl},
        {"refer url over", 32768, RESOURCE_TASK_ITEM_ALL_FIELDS, RESOURCE_TASK_ITEM_NAME_SENT,
         RESOURCE_TASK_ITEM_TOO_LONG, &Info::pszReferUrl},
        {"cookies", 32767, RESOURCE_TASK_ITEM_ALL_FIELDS, RESOURCE_TASK_ITEM_NAME_SENT,
         RESOURCE_TASK_ITEM_OK, &Info::pszCookies},
        {"cookies over", 40000, RESOURCE_TASK_ITEM_ALL_FIELDS, RESOURCE_TASK_ITEM_NAME_SENT,
         RESOURCE_TASK_ITEM_TOO_LONG, &Info::pszCookies},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qdtest::AllocScope scope;
        CallerRecord record;
        QDVIP_QUERY_RESOURCE_TASK_INFO info = record.Info();
        std::string text(c.length, 'x');
        // info only borrows text, which therefore has to outlive the CopyFrom call below.
        info.*c.field = text.c_str();
        ResourceTaskItem item{};
        // Read after all the setup, so any change in the count comes from CopyFrom itself.
        const uint64_t attempts = qd_alloc_get_stats().attempts;
        EXPECT_EQ(ResourceTaskItem_CopyFrom(&item, &info, c.eFields, c.eName), c.result);
        if (c.result == RESOURCE_TASK_ITEM_OK) {
            EXPECT_NE(qd_alloc_get_stats().attempts, attempts);
            if (c.field == &Info::pszFileName) {
                EXPECT_EQ(static_cast<size_t>(item.sFileNameLength), c.length);
            }
            // The row whose kind drops the URL is left out, because its length stays 0 whatever
            // the caller passed.
            if (c.field == &Info::pszUrl && c.eFields != RESOURCE_TASK_ITEM_UP_TO_FILE_NAME) {
                EXPECT_EQ(static_cast<size_t>(item.sUrlLength), c.length);
            }
        } else {
            // Refused before anything was allocated, and the item is empty.
            EXPECT_EQ(qd_alloc_get_stats().attempts, attempts);
            EXPECT_TRUE(IsAllZero(item));
        }
        ResourceTaskItem_Clear(&item);
        EXPECT_EQ(scope.Leaked(), 0);
    }
}

TEST(ResourceTaskItem, RefusesBadArguments) {
    CallerRecord record;
    QDVIP_QUERY_RESOURCE_TASK_INFO info = record.Info();
    ResourceTaskItem item{};
    EXPECT_EQ(ResourceTaskItem_CopyFrom(nullptr, &info, RESOURCE_TASK_ITEM_ALL_FIELDS,
                                        RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_BAD_ARGUMENT);
    // 3 is none of the kinds used above, and it is refused without touching the item.
    EXPECT_EQ(ResourceTaskItem_CopyFrom(&item, &info, static_cast<ResourceTaskItemFields>(3),
                                        RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_BAD_ARGUMENT);
    EXPECT_TRUE(IsAllZero(item));

    // Starts from a junk pointer to show that a refusal overwrites it with null, so a caller never
    // goes on to free a leftover value.
    ResourceTaskItem *pItems = reinterpret_cast<ResourceTaskItem *>(16);
    EXPECT_EQ(ResourceTaskItem_CopyArray(&pItems, &info, -1, RESOURCE_TASK_ITEM_UP_TO_URL,
                                         RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_BAD_ARGUMENT);
    EXPECT_EQ(pItems, nullptr);
    EXPECT_EQ(ResourceTaskItem_CopyArray(&pItems, nullptr, 1, RESOURCE_TASK_ITEM_UP_TO_URL,
                                         RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_BAD_ARGUMENT);
    // A null source is an error only when records are asked for; zero records succeed and give no
    // array.
    EXPECT_EQ(ResourceTaskItem_CopyArray(&pItems, nullptr, 0, RESOURCE_TASK_ITEM_UP_TO_URL,
                                         RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_OK);
    EXPECT_EQ(pItems, nullptr);
}

TEST(ResourceTaskItem, EveryAllocationFailureLeavesNothing) {
    CallerRecord record;
    const QDVIP_QUERY_RESOURCE_TASK_INFO info = record.Info();
    // The body runs again for each allocation that is made to fail, so the item is created inside
    // it and no run sees another's state.
    int covered = qdtest::ForEachAllocationFailure([&] {
        ResourceTaskItem item{};
        int32_t result = ResourceTaskItem_CopyFrom(&item, &info, RESOURCE_TASK_ITEM_ALL_FIELDS,
                                                   RESOURCE_TASK_ITEM_NAME_SENT);
        if (qd_alloc_get_stats().failures != 0) {
            EXPECT_EQ(result, RESOURCE_TASK_ITEM_NO_MEMORY);
            // When the last of the four copies fails, three texts have already been taken, and the
            // item must still come back empty.
            EXPECT_TRUE(IsAllZero(item));
        } else {
            EXPECT_EQ(result, RESOURCE_TASK_ITEM_OK);
            EXPECT_STREQ(item.pszCookies, "sid=42");
        }
        ResourceTaskItem_Clear(&item);
    });
    // The ids are stored inside the item, so only the four texts need memory.
    EXPECT_EQ(covered, 4);  // file name, url, refer url, cookies
}

TEST(ResourceTaskItem, ArrayCopiesAllOrNothing) {
    CallerRecord records[3];
    records[1].fileName = "second";
    records[2].url = "http://example.org/third";
    // Built after the edits above, since the infos point into the strings as they are now.
    const QDVIP_QUERY_RESOURCE_TASK_INFO infos[3] = {records[0].Info(), records[1].Info(),
                                                     records[2].Info()};
    int covered = qdtest::ForEachAllocationFailure([&] {
        ResourceTaskItem *pItems = nullptr;
        int32_t result = ResourceTaskItem_CopyArray(&pItems, infos, 3, RESOURCE_TASK_ITEM_UP_TO_URL,
                                                    RESOURCE_TASK_ITEM_NAME_SENT);
        if (qd_alloc_get_stats().failures != 0) {
            EXPECT_EQ(result, RESOURCE_TASK_ITEM_NO_MEMORY);
            EXPECT_EQ(pItems, nullptr);
        } else {
            ASSERT_EQ(result, RESOURCE_TASK_ITEM_OK);
            ASSERT_NE(pItems, nullptr);
            EXPECT_STREQ(pItems[1].pszFileName, "second");
            EXPECT_STREQ(pItems[2].pszUrl, "http://example.org/third");
            EXPECT_EQ(pItems[2].pszReferUrl, nullptr);
        }
        // After a failed copy this passes a null array with count 3, which FreeArray has to
        // accept.
        ResourceTaskItem_FreeArray(pItems, 3);
    });
    EXPECT_EQ(covered, 1 + 3 * 2);  // the array, then name and url per item

    // A refused text in the middle frees the items before it.
    qdtest::AllocScope scope;
    // One byte over the limit for a sent name. The assignment may move the string's buffer, so
    // infos[1] can no longer be used and a new set is built below.
    records[1].fileName.assign(190, 'n');
    const QDVIP_QUERY_RESOURCE_TASK_INFO refused[3] = {records[0].Info(), records[1].Info(),
                                                       records[2].Info()};
    ResourceTaskItem *pItems = nullptr;
    EXPECT_EQ(ResourceTaskItem_CopyArray(&pItems, refused, 3, RESOURCE_TASK_ITEM_UP_TO_URL,
                                         RESOURCE_TASK_ITEM_NAME_SENT),
              RESOURCE_TASK_ITEM_TOO_LONG);
    EXPECT_EQ(pItems, nullptr);
    EXPECT_EQ(scope.Leaked(), 0);
}

}  // namespace
