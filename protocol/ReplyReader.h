/*
 * Pieces shared by the JSON reply packages: the decode of a body with one
 * parse table, value actions that store a member into a record field
 * (integers truncated to the field's width, texts as owned copies), the
 * growth of the entry arrays that replies carry, and the no-op encode
 * operations of a package that is only ever decoded.
 *
 * A decode tells a body that does not decode (-1) from an allocation that
 * failed while decoding it (PACKAGE_DECODE_NO_MEMORY): the value actions
 * note a failed allocation in the decode's context, and the reader's
 * scratch buffer is made to exist before the walk, so that its growth
 * failing shows as its capacity gone.
 */
#ifndef QD_PROTOCOL_REPLY_READER_H
#define QD_PROTOCOL_REPLY_READER_H

#include <stdint.h>

#include "Package/PackageKind.h"
#include "codec/qd_json_table.h"
#include "qdvip_package.h"

/* Most entries (tasks, peers, servers) one reply may carry. A reply is at
 * most the parser's buffer cap; this bounds the memory its arrays take. */
#define REPLY_READER_MAX_ENTRIES 4096

/* The context every value parser of a reply table gets. */
typedef struct ReplyDecode {
    void *pRecord;     /* the reply record being filled; may be null */
    int32_t lNoMemory; /* set when an allocation failed */
} ReplyDecode;

template <typename Record>
Record *ReplyReader_Record(void *pContext) {
    return static_cast<Record *>(static_cast<ReplyDecode *>(pContext)->pRecord);
}

/* Before and after the walk of one body (see above). Begin: 0, or
 * PACKAGE_DECODE_NO_MEMORY. End: lUsed when it is not negative, else
 * PACKAGE_DECODE_NO_MEMORY or -1. */
int32_t ReplyReader_BeginDecode(void);
int32_t ReplyReader_EndDecode(const ReplyDecode *pDecode, int32_t lUsed);

/* Decodes the object at pText with the table, into pRecord. */
template <const auto &Table>
int32_t ReplyReader_Decode(void *pRecord, const char *pText, int32_t lLength) {
    ReplyDecode decode = {pRecord, 0};
    if (ReplyReader_BeginDecode() != 0) return PACKAGE_DECODE_NO_MEMORY;
    return ReplyReader_EndDecode(&decode, qd_json_parse_table<Table>(pText, lLength, &decode));
}

/* Reads a JSON integer at pText into *pllValue (the full 64 bits). Returns
 * the characters consumed or -1. */
int ReplyReader_ReadInteger(const char *pText, int lLength, int64_t *pllValue);

/* Reads a JSON integer and stores its low bits in a field of type T. */
template <typename T>
int ReplyReader_ReadIntegerInto(const char *pText, int lLength, T *pField) {
    int64_t value = 0;
    int used = ReplyReader_ReadInteger(pText, lLength, &value);
    if (used >= 0) *pField = static_cast<T>(static_cast<uint64_t>(value));
    return used;
}

/* Reads a JSON string into a new owned copy stored in *ppszField; an
 * earlier value of the field is released. Returns the characters consumed
 * or -1 (a failed copy is noted in the ReplyDecode pContext). */
int ReplyReader_ReadText(const char *pText, int lLength, char **ppszField, void *pContext);

/* Value parsers for parse tables whose context is a ReplyDecode:
 * ReplyReader_IntegerMember<Record, &Record::field> stores an integer member
 * into the record's field, ReplyReader_TextMember<Record, &Record::field> a
 * text member as an owned copy. */
template <typename Record, auto Field>
int ReplyReader_IntegerMember(const char *pText, int lLength, void *pContext) {
    return ReplyReader_ReadIntegerInto(pText, lLength,
                                       &(ReplyReader_Record<Record>(pContext)->*Field));
}

template <typename Record, char *Record::*Field>
int ReplyReader_TextMember(const char *pText, int lLength, void *pContext) {
    return ReplyReader_ReadText(pText, lLength, &(ReplyReader_Record<Record>(pContext)->*Field),
                                pContext);
}

/* Value parsers for members that are read and dropped. */
int ReplyReader_DropText(const char *pText, int lLength, void *pContext);
int ReplyReader_DropInteger(const char *pText, int lLength, void *pContext);

/* Makes room for one more entry of ulEntrySize bytes in *ppArray, which
 * holds *plCount entries, and zero-fills the new last entry. Capacity grows
 * in powers of two (implied by the count), so n appends cost O(n) copying.
 * On success *plCount grows by one and a pointer to the new entry is
 * returned; null when the count would pass REPLY_READER_MAX_ENTRIES, or
 * when the allocation fails (noted in the ReplyDecode pContext), and then
 * nothing changes. */
void *ReplyReader_AppendEntry(void **ppArray, int32_t *plCount, size_t ulEntrySize, void *pContext);

/* Header and body operations of a reply package: it is never encoded. */
int32_t ReplyReader_EncodeNoHeader(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer,
                                   int32_t lSize);
int32_t ReplyReader_EncodeNoBody(BasePackage *pPackage, char *pBuffer, int32_t lSize);

/* Runs the base's uninit and frees the record: the end of every reply
 * package's destroy operation. */
int32_t ReplyReader_DestroyPackage(BaseHttpPackage *pPackage);

#endif /* QD_PROTOCOL_REPLY_READER_H */
