// A package's owned copy of a caller's task description: bounded, all or
// nothing copies of one record or of a counted array of them.
#include "Package/ResourceTaskItem.h"

#include <cstring>

#include "platform/qd_mem.h"

namespace {

// Copies a record in two passes over a small table of its text fields: the first measures and
// checks, the second allocates and copies, so an overlong text is refused before there is anything
// to free. Identifiers and file size follow once no step can fail. The array functions repeat this
// for each record and undo the earlier items when one fails. An item owns its strings, so a filled
// one must be cleared before it is copied into again.
constexpr int16_t kIdLength = 20;

// One text field of the record and its place in the item.
struct TextField {
    const char *pszSource;
    // Largest accepted byte count, without the terminating NUL.
    size_t limit;
    int16_t *psLength;
    char **ppszCopy;
};

bool KeepsUrl(ResourceTaskItemFields eFields) {
    return eFields == RESOURCE_TASK_ITEM_UP_TO_URL || eFields == RESOURCE_TASK_ITEM_ALL_FIELDS;
}

// Out of line: one copy for all its callers.
__attribute__((noinline)) void CopyId(const unsigned char *pbSource, unsigned char *pbCopy,
                                      int16_t *psLength) {
    if (pbSource == nullptr) return;
    std::memcpy(pbCopy, pbSource, kIdLength);
    *psLength = kIdLength;
}

}  // namespace

int32_t ResourceTaskItem_CopyFrom(ResourceTaskItem *pItem,
                                  const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                  ResourceTaskItemFields eFields,
                                  ResourceTaskItemFileName eFileName) {
    if (pItem == nullptr) return RESOURCE_TASK_ITEM_BAD_ARGUMENT;
    *pItem = ResourceTaskItem{};
    // Compared as an integer so that a value outside the enumeration is caught too; the range test
    // relies on the values running from 0 to 2 without a gap.
    int32_t fields = static_cast<int32_t>(eFields);
    if (fields < RESOURCE_TASK_ITEM_UP_TO_FILE_NAME || fields > RESOURCE_TASK_ITEM_ALL_FIELDS ||
        (eFileName != RESOURCE_TASK_ITEM_NAME_SENT &&
         eFileName != RESOURCE_TASK_ITEM_NAME_COPIED_ONLY)) {
        return RESOURCE_TASK_ITEM_BAD_ARGUMENT;
    }
    if (pInfo == nullptr) return RESOURCE_TASK_ITEM_OK;

    // Only the fields this item keeps are looked at: the others may hold
    // anything, dangling pointers included.
    TextField astFields[4];
    // Ends as 1, 2 or 4 depending on eFields, so the four slots are always enough.
    size_t count = 0;
    astFields[count++] = {pInfo->pszFileName,
                          eFileName == RESOURCE_TASK_ITEM_NAME_SENT
                              ? static_cast<size_t>(RESOURCE_TASK_ITEM_MAX_SENT_FILE_NAME_LENGTH)
                              : static_cast<size_t>(RESOURCE_TASK_ITEM_MAX_TEXT_LENGTH),
                          &pItem->sFileNameLength, &pItem->pszFileName};
    if (KeepsUrl(eFields)) {
        astFields[count++] = {pInfo->pszUrl, RESOURCE_TASK_ITEM_MAX_TEXT_LENGTH, &pItem->sUrlLength,
                              &pItem->pszUrl};
    }
    if (eFields == RESOURCE_TASK_ITEM_ALL_FIELDS) {
        astFields[count++] = {pInfo->pszReferUrl, RESOURCE_TASK_ITEM_MAX_TEXT_LENGTH,
                              &pItem->sReferUrlLength, &pItem->pszReferUrl};
        astFields[count++] = {pInfo->pszCookies, RESOURCE_TASK_ITEM_MAX_TEXT_LENGTH,
                              &pItem->sCookiesLength, &pItem->pszCookies};
    }

    // Every length is settled before anything is allocated, reading no
    // further than one byte past the field's limit.
    for (size_t i = 0; i < count; ++i) {
        if (astFields[i].pszSource == nullptr) continue;
        // The extra byte tells a full text from an overlong one: with limit 189, a name of 189
        // bytes gives 189 and passes, while one of 500 gives 190 and is refused. Limited to 189,
        // both would look alike.
        size_t length = strnlen(astFields[i].pszSource, astFields[i].limit + 1);
        if (length > astFields[i].limit) {
            *pItem = ResourceTaskItem{};
            return RESOURCE_TASK_ITEM_TOO_LONG;
        }
        *astFields[i].psLength = static_cast<int16_t>(length);
    }
    for (size_t i = 0; i < count; ++i) {
        if (astFields[i].pszSource == nullptr) continue;
        size_t length = static_cast<size_t>(*astFields[i].psLength);
        char *copy = static_cast<char *>(qd_malloc(length + 1));
        if (copy == nullptr) {
            // Copies made so far are already stored in the item, so clearing releases them and
            // also resets the lengths set by the first pass.
            ResourceTaskItem_Clear(pItem);
            return RESOURCE_TASK_ITEM_NO_MEMORY;
        }
        std::memcpy(copy, astFields[i].pszSource, length);
        copy[length] = '\0';
        *astFields[i].ppszCopy = copy;
    }

    CopyId(pInfo->pbCid, pItem->abCid, &pItem->sCidLength);
    CopyId(pInfo->pbGcid, pItem->abGcid, &pItem->sGcidLength);
    pItem->ullFileSize = pInfo->ullFileSize;
    return RESOURCE_TASK_ITEM_OK;
}

void ResourceTaskItem_Clear(ResourceTaskItem *pItem) {
    if (pItem == nullptr) return;
    qd_free(pItem->pszFileName);
    qd_free(pItem->pszUrl);
    qd_free(pItem->pszReferUrl);
    qd_free(pItem->pszCookies);
    *pItem = ResourceTaskItem{};
}

// The caller's pointer is set only after the last item succeeds, so a half-filled array is never
// visible outside.
int32_t ResourceTaskItem_CopyArray(ResourceTaskItem **ppItems,
                                   const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo, int32_t lCount,
                                   ResourceTaskItemFields eFields,
                                   ResourceTaskItemFileName eFileName) {
    if (ppItems == nullptr) return RESOURCE_TASK_ITEM_BAD_ARGUMENT;
    *ppItems = nullptr;
    if (lCount < 0 || (pInfo == nullptr && lCount > 0)) return RESOURCE_TASK_ITEM_BAD_ARGUMENT;
    if (lCount == 0) return RESOURCE_TASK_ITEM_OK;

    auto *pItems = static_cast<ResourceTaskItem *>(
        qd_calloc(static_cast<size_t>(lCount), sizeof(ResourceTaskItem)));
    if (pItems == nullptr) return RESOURCE_TASK_ITEM_NO_MEMORY;
    for (int32_t i = 0; i < lCount; ++i) {
        int32_t result = ResourceTaskItem_CopyFrom(&pItems[i], &pInfo[i], eFields, eFileName);
        // If the item at index 2 fails, items 0 and 1 are cleared and then the whole array is
        // freed.
        if (result != RESOURCE_TASK_ITEM_OK) {
            // The failed item is already all zero; free the ones before it.
            ResourceTaskItem_FreeArray(pItems, i);
            return result;
        }
    }
    *ppItems = pItems;
    return RESOURCE_TASK_ITEM_OK;
}

// The count must be the one the array was made with: a smaller one would leave the strings of the
// remaining items allocated.
void ResourceTaskItem_FreeArray(ResourceTaskItem *pItems, int32_t lCount) {
    if (pItems == nullptr) return;
    for (int32_t i = 0; i < lCount; ++i) ResourceTaskItem_Clear(&pItems[i]);
    qd_free(pItems);
}

int32_t ResourceTaskItem_DestroyPackage(BasePackage *pPackage, ResourceTaskItem **ppItems,
                                        int32_t *plCount) {
    // Items go first and the record last, because the array pointer and count live inside the
    // record. A record still zeroed has a null array, so this also works for a package whose
    // creation failed early.
    ResourceTaskItem_FreeArray(*ppItems, *plCount);
    *ppItems = nullptr;
    *plCount = 0;
    BaseHttpPackage_Uninit(reinterpret_cast<BaseHttpPackage *>(pPackage));
    qd_free(pPackage);
    return 0;
}
