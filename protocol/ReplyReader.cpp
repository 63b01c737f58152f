// Shared value actions and entry-array growth for the JSON reply packages.
#include "protocol/ReplyReader.h"

#include <string.h>

#include "platform/qd_mem.h"
#include "qd_codec.h"

namespace qd {

int ReadInteger(const char *text, int length, int64_t *value) {
    long long parsed = 0;
    int used = qd_json_read_int64(text, length, &parsed);
    *value = static_cast<int64_t>(parsed);
    return used;
}

int ReadText(const char *text, int length, char **field) {
    int capacity = 0;
    int used = qd_json_read_string(text, length, nullptr, &capacity);
    if (used < 0) return used;
    // A measuring call reports the text's length as a negative count.
    int text_length = capacity < 0 ? -capacity : capacity;
    char *copy = static_cast<char *>(qd_malloc(static_cast<size_t>(text_length) + 1));
    if (copy == nullptr) return -1;
    capacity = text_length + 1;
    used = qd_json_read_string(text, length, copy, &capacity);
    if (used < 0 || capacity < 0) {
        qd_free(copy);
        return -1;
    }
    qd_free(*field);
    *field = copy;
    return used;
}

int SkipText(const char *text, int length) {
    int capacity = 0;
    return qd_json_read_string(text, length, nullptr, &capacity);
}

int DropText(const char *text, int length, void *) { return SkipText(text, length); }

int DropInteger(const char *text, int length, void *) {
    int64_t ignored = 0;
    return ReadInteger(text, length, &ignored);
}

namespace {

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

void *AppendEntry(void **array, int32_t *count, size_t entry_size) {
    int32_t n = *count;
    if (n >= kMaxReplyEntries) return nullptr;
    unsigned char *base = static_cast<unsigned char *>(*array);
    // The capacity is the count rounded up to a power of two: grow when the
    // count is zero or has just reached a power of two.
    if (n == 0 || IsPowerOfTwo(n)) {
        size_t capacity = n == 0 ? 1 : static_cast<size_t>(n) * 2;
        unsigned char *grown = static_cast<unsigned char *>(qd_malloc(capacity * entry_size));
        if (grown == nullptr) return nullptr;
        if (n > 0) memcpy(grown, base, static_cast<size_t>(n) * entry_size);
        qd_free(base);
        base = grown;
        *array = base;
    }
    unsigned char *entry = base + static_cast<size_t>(n) * entry_size;
    memset(entry, 0, entry_size);
    *count = n + 1;
    return entry;
}

int32_t ReplyEncodeHeader(BasePackage *, int32_t, char *, int32_t) { return 0; }

int32_t ReplyEncodeBody(BasePackage *, char *, int32_t) { return 0; }

BaseHttpPackage *CreateReplyPackage(size_t package_size, const char *host,
                                    int32_t (*destroy)(BasePackage *),
                                    int32_t (*decode)(BasePackage *, const unsigned char *,
                                                      int32_t)) {
    BaseHttpPackage *package = static_cast<BaseHttpPackage *>(qd_calloc(1, package_size));
    if (package == nullptr) return nullptr;
    const int32_t init = BaseHttpPackage_Init(package, host);
    package->stBase.pfnDestroy = destroy;
    package->pfnEncodeHeader = ReplyEncodeHeader;
    package->pfnEncodeBody = ReplyEncodeBody;
    package->pfnDecode = decode;
    if (init == 0) {  // the host could not be copied
        destroy(&package->stBase);
        return nullptr;
    }
    return package;
}

int32_t DestroyReplyPackage(BaseHttpPackage *package) {
    BaseHttpPackage_Uninit(package);
    qd_free(package);
    return 0;
}

}  // namespace qd
