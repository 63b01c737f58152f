/*
 * ResourceTaskItem: a request package's owned copy of one caller's task
 * description (QDVIP_QUERY_RESOURCE_TASK_INFO). Creators copy the caller's
 * record here at creation; encoders read only the copy, so the caller may
 * free its record and strings as soon as the create call returns.
 *
 * How a creator uses it:
 *
 *   One item inside the package (query VIP server, commit collect task):
 *       the record comes zeroed from qd_calloc;
 *       if (ResourceTaskItem_CopyFrom(&pkg->stItem, pInfo,
 *                                     RESOURCE_TASK_ITEM_UP_TO_FILE_NAME,
 *                                     RESOURCE_TASK_ITEM_NAME_SENT) != 0)
 *           destroy the package (its destroy calls ResourceTaskItem_Clear,
 *           harmless on the all-zero item) and return null;
 *       destroy: ResourceTaskItem_Clear(&pkg->stItem);
 *
 *   A counted array (accelerate family, query VIP CDN):
 *       if (ResourceTaskItem_CopyArray(&pkg->pItems, pInfo, lCount,
 *                                      RESOURCE_TASK_ITEM_UP_TO_URL,
 *                                      RESOURCE_TASK_ITEM_NAME_SENT) != 0)
 *           destroy the package and return null (nothing of the array is
 *           left to free);
 *       pkg->lItemCount = lCount;
 *       destroy: ResourceTaskItem_FreeArray(pkg->pItems, pkg->lItemCount);
 *
 * Which fields each command keeps, and whether it sends the file name:
 *
 *   commit accelerate, query flux,      RESOURCE_TASK_ITEM_UP_TO_URL,
 *   enter high speed channel            RESOURCE_TASK_ITEM_NAME_SENT
 *   query VIP server                    RESOURCE_TASK_ITEM_UP_TO_FILE_NAME,
 *                                       RESOURCE_TASK_ITEM_NAME_SENT
 *   commit collect task                 RESOURCE_TASK_ITEM_ALL_FIELDS,
 *                                       RESOURCE_TASK_ITEM_NAME_SENT
 *   query VIP CDN (Shub)                RESOURCE_TASK_ITEM_UP_TO_FILE_NAME,
 *                                       RESOURCE_TASK_ITEM_NAME_COPIED_ONLY
 *
 * Fields an item does not keep are never read from the caller's record (they
 * may hold anything) and stay zero / null in the item. Every item's cid,
 * gcid and file size are copied.
 *
 * Limits. Text lengths are held in signed 16-bit counts, so a kept text of
 * more than RESOURCE_TASK_ITEM_MAX_TEXT_LENGTH bytes is refused. The HTTP
 * encoders write a file name's Base64 into a 256-byte area (4 * ceil(n / 3)
 * characters and a NUL), so a file name they send is refused above
 * RESOURCE_TASK_ITEM_MAX_SENT_FILE_NAME_LENGTH bytes. Refusal is decided
 * before anything is allocated, and the caller's texts are read no further
 * than one byte past the limit.
 */
#ifndef QD_PACKAGE_RESOURCE_TASK_ITEM_H
#define QD_PACKAGE_RESOURCE_TASK_ITEM_H

#include "qdvip_package.h"

/* Longest text an item holds (its length fits a signed 16-bit count). */
#define RESOURCE_TASK_ITEM_MAX_TEXT_LENGTH 32767
/* Longest file name an HTTP request sends: Base64 of 189 bytes is 252
 * characters, with its NUL 253 of the encoders' 256-byte area. */
#define RESOURCE_TASK_ITEM_MAX_SENT_FILE_NAME_LENGTH 189

/* Results of the copy functions. */
#define RESOURCE_TASK_ITEM_OK 0
#define RESOURCE_TASK_ITEM_NO_MEMORY (-1)    /* an allocation failed */
#define RESOURCE_TASK_ITEM_TOO_LONG (-2)     /* a kept text is over its limit */
#define RESOURCE_TASK_ITEM_BAD_ARGUMENT (-3) /* null item, negative count, ... */

/* The leading fields an item keeps: up to the last one its command sends.
 * Each value includes everything of the one before it. */
typedef enum ResourceTaskItemFields {
    /* sCidLength .. pszFileName: cid, gcid, file size, file name */
    RESOURCE_TASK_ITEM_UP_TO_FILE_NAME = 0,
    /* ... and sUrlLength, pszUrl */
    RESOURCE_TASK_ITEM_UP_TO_URL = 1,
    /* ... and sReferUrlLength, pszReferUrl, sCookiesLength, pszCookies */
    RESOURCE_TASK_ITEM_ALL_FIELDS = 2
} ResourceTaskItemFields;

/* Whether the command sends the file name it keeps. */
typedef enum ResourceTaskItemFileName {
    /* Sent Base64-encoded by an HTTP encoder: at most
     * RESOURCE_TASK_ITEM_MAX_SENT_FILE_NAME_LENGTH bytes. */
    RESOURCE_TASK_ITEM_NAME_SENT = 0,
    /* Kept but never sent (the Shub command): at most
     * RESOURCE_TASK_ITEM_MAX_TEXT_LENGTH bytes, like every text. */
    RESOURCE_TASK_ITEM_NAME_COPIED_ONLY = 1
} ResourceTaskItemFileName;

/* Fills *pItem from *pInfo, keeping the fields eFields names.
 *
 * pItem must hold no strings (fresh from qd_calloc, or cleared): it is
 * overwritten, not freed. pInfo may be null: the item becomes all zero and
 * the call succeeds (a creator given no record keeps an empty item).
 *
 * Each kept text that is not null becomes an owned NUL-terminated copy with
 * its length in the matching count; an empty text is copied too (length 0,
 * pointer to ""). A null text leaves pointer null and length 0. pbCid /
 * pbGcid non-null: their 20 bytes are copied and the length is 20;
 * otherwise bytes and length stay zero. ullFileSize is copied as is.
 *
 * Returns RESOURCE_TASK_ITEM_OK; RESOURCE_TASK_ITEM_TOO_LONG when a kept
 * text is over its limit (nothing allocated); RESOURCE_TASK_ITEM_NO_MEMORY
 * when a copy cannot be allocated; RESOURCE_TASK_ITEM_BAD_ARGUMENT for a
 * null item or an unknown eFields / eFileName. On every failure the item is
 * left all zero with nothing allocated; the caller's record is untouched. */
int32_t ResourceTaskItem_CopyFrom(ResourceTaskItem *pItem,
                                  const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                  ResourceTaskItemFields eFields,
                                  ResourceTaskItemFileName eFileName);

/* Frees the item's owned strings and resets the whole item to zero (lengths,
 * identifiers and size included), so it may be copied into again. A null
 * item does nothing; clearing twice is harmless. */
void ResourceTaskItem_Clear(ResourceTaskItem *pItem);

/* Copies lCount records into a new array of lCount items, all or nothing.
 *
 * On success *ppItems is the owned array (null when lCount is 0), to be
 * freed with ResourceTaskItem_FreeArray(*ppItems, lCount). On failure
 * *ppItems is null and nothing is left allocated: the result of the first
 * failing ResourceTaskItem_CopyFrom, RESOURCE_TASK_ITEM_NO_MEMORY when the
 * array cannot be allocated, or RESOURCE_TASK_ITEM_BAD_ARGUMENT for a null
 * ppItems, a negative lCount, or a null pInfo with lCount above 0. What a
 * creator does with a null record array (an HTTP package without items, the
 * Shub creator refusing) is the creator's to decide before calling this. */
int32_t ResourceTaskItem_CopyArray(ResourceTaskItem **ppItems,
                                   const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo, int32_t lCount,
                                   ResourceTaskItemFields eFields,
                                   ResourceTaskItemFileName eFileName);

/* Clears lCount items and frees the array. A null array does nothing. */
void ResourceTaskItem_FreeArray(ResourceTaskItem *pItems, int32_t lCount);

/* The destroy operation of a package that owns an array of items (held in
 * the record at *ppItems, *plCount): frees the items, runs the HTTP base's
 * uninit (a Shub base's is the same) and frees the record. 0. */
int32_t ResourceTaskItem_DestroyPackage(BasePackage *pPackage, ResourceTaskItem **ppItems,
                                        int32_t *plCount);

#endif /* QD_PACKAGE_RESOURCE_TASK_ITEM_H */
