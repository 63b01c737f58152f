// Shared decode, value actions and entry-array growth for the JSON reply
// packages.
#include "protocol/ReplyReader.h"

#include <string.h>

#include "codec/qd_json_internal.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"

namespace {

void NoteNoMemory(void *context) {
    if (context != nullptr) static_cast<ReplyDecode *>(context)->lNoMemory = 1;
}

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

int32_t ReplyReader_BeginDecode(void) {
    return qd_json_unescape_buffer_reserve(0) == 0 ? 0 : PACKAGE_DECODE_NO_MEMORY;
}

int32_t ReplyReader_EndDecode(const ReplyDecode *pDecode, int32_t lUsed) {
    if (lUsed >= 0) return lUsed;
    // The scratch buffer existed when the walk began; gone now, its growth
    // failed.
    if (pDecode->lNoMemory != 0 || qd_json_unescape_buffer_capacity() < 0)
        return PACKAGE_DECODE_NO_MEMORY;
    return -1;
}

int ReplyReader_ReadInteger(const char *pText, int lLength, int64_t *pllValue) {
    long long parsed = 0;
    int used = qd_json_read_int64(pText, lLength, &parsed);
    *pllValue = static_cast<int64_t>(parsed);
    return used;
}

int ReplyReader_ReadText(const char *pText, int lLength, char **ppszField, void *pContext) {
    int capacity = 0;
    int used = qd_json_read_string(pText, lLength, nullptr, &capacity);
    if (used < 0) return used;
    // A measuring call reports the text's length as a negative count.
    int textLength = capacity < 0 ? -capacity : capacity;
    char *copy = static_cast<char *>(qd_malloc(static_cast<size_t>(textLength) + 1));
    if (copy == nullptr) {
        NoteNoMemory(pContext);
        return -1;
    }
    capacity = textLength + 1;
    used = qd_json_read_string(pText, lLength, copy, &capacity);
    if (used < 0 || capacity < 0) {
        qd_free(copy);
        return -1;
    }
    qd_free(*ppszField);
    *ppszField = copy;
    return used;
}

int ReplyReader_DropText(const char *pText, int lLength, void *) {
    int capacity = 0;
    return qd_json_read_string(pText, lLength, nullptr, &capacity);
}

int ReplyReader_DropInteger(const char *pText, int lLength, void *) {
    int64_t ignored = 0;
    return ReplyReader_ReadInteger(pText, lLength, &ignored);
}

void *ReplyReader_AppendEntry(void **ppArray, int32_t *plCount, size_t ulEntrySize,
                              void *pContext) {
    int32_t n = *plCount;
    if (n >= REPLY_READER_MAX_ENTRIES) return nullptr;
    unsigned char *base = static_cast<unsigned char *>(*ppArray);
    // The capacity is the count rounded up to a power of two: grow when the
    // count is zero or has just reached a power of two.
    if (n == 0 || IsPowerOfTwo(n)) {
        size_t capacity = n == 0 ? 1 : static_cast<size_t>(n) * 2;
        unsigned char *grown = static_cast<unsigned char *>(qd_malloc(capacity * ulEntrySize));
        if (grown == nullptr) {
            NoteNoMemory(pContext);
            return nullptr;
        }
        if (n > 0) memcpy(grown, base, static_cast<size_t>(n) * ulEntrySize);
        qd_free(base);
        base = grown;
        *ppArray = base;
    }
    unsigned char *entry = base + static_cast<size_t>(n) * ulEntrySize;
    memset(entry, 0, ulEntrySize);
    *plCount = n + 1;
    return entry;
}

int32_t ReplyReader_EncodeNoHeader(BasePackage *, int32_t, char *, int32_t) { return 0; }

int32_t ReplyReader_EncodeNoBody(BasePackage *, char *, int32_t) { return 0; }

int32_t ReplyReader_DestroyPackage(BaseHttpPackage *pPackage) {
    BaseHttpPackage_Uninit(pPackage);
    qd_free(pPackage);
    return 0;
}
