/*
 * Pieces shared by the JSON reply packages: value actions that store a
 * member into a record field (integers truncated to the field's width, texts
 * as owned copies), the growth of the entry arrays that replies carry, and
 * the no-op encode operations of a package that is only ever decoded.
 */
#ifndef QD_PROTOCOL_REPLY_READER_H
#define QD_PROTOCOL_REPLY_READER_H

#include <stdint.h>

#include "qdvip_package.h"

namespace qd {

// Most entries (tasks, peers, servers) one reply may carry. A reply is at
// most the parser's buffer cap; this bounds the memory its arrays take.
constexpr int32_t kMaxReplyEntries = 4096;

// Reads a JSON integer at text into *value (the full 64 bits). Returns the
// characters consumed or -1.
int ReadInteger(const char *text, int length, int64_t *value);

// Reads a JSON integer and stores its low bits in a field of type T.
template <typename T>
int ReadIntegerInto(const char *text, int length, T *field) {
    int64_t value = 0;
    int used = ReadInteger(text, length, &value);
    if (used >= 0) *field = static_cast<T>(static_cast<uint64_t>(value));
    return used;
}

// Reads a JSON string into a new owned copy stored in *field; an earlier
// value of the field is released. Returns the characters consumed or -1.
int ReadText(const char *text, int length, char **field);

// Steps over a JSON string value without keeping it.
int SkipText(const char *text, int length);

// Value parsers for parse tables whose context is the reply record:
// IntegerMember<Record, &Record::field> stores an integer member into the
// field, TextMember<Record, &Record::field> a text member as an owned copy.
template <typename Record, auto Field>
int IntegerMember(const char *text, int length, void *context) {
    return ReadIntegerInto(text, length, &(static_cast<Record *>(context)->*Field));
}

template <typename Record, char *Record::*Field>
int TextMember(const char *text, int length, void *context) {
    return ReadText(text, length, &(static_cast<Record *>(context)->*Field));
}

// Value parsers for members that are read and dropped.
int DropText(const char *text, int length, void *context);
int DropInteger(const char *text, int length, void *context);

// Makes room for one more entry of entry_size bytes in *array, which holds
// *count entries, and zero-fills the new last entry. Capacity grows in
// powers of two (implied by the count), so n appends cost O(n) copying.
// On success *count grows by one and a pointer to the new entry is returned;
// null when the allocation fails or the count would pass kMaxReplyEntries,
// and then nothing changes.
void *AppendEntry(void **array, int32_t *count, size_t entry_size);

// Header and body operations of a reply package: it is never encoded.
int32_t ReplyEncodeHeader(BasePackage *package, int32_t body_length, char *buffer, int32_t size);
int32_t ReplyEncodeBody(BasePackage *package, char *buffer, int32_t size);

// Allocates a zeroed reply package of package_size bytes and initialises its
// HTTP base with the host and the operations above; null on failure.
BaseHttpPackage *CreateReplyPackage(size_t package_size, const char *host,
                                    int32_t (*destroy)(BasePackage *),
                                    int32_t (*decode)(BasePackage *, const unsigned char *,
                                                      int32_t));

// Runs the base's uninit and frees the record: the end of every reply
// package's destroy operation.
int32_t DestroyReplyPackage(BaseHttpPackage *package);

}  // namespace qd

#endif  // QD_PROTOCOL_REPLY_READER_H
