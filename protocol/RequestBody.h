/*
 * Shared pieces of the VIP server's HTTP requests: the JSON body writer that
 * every request body goes through (identity members, "timestamp", task
 * members, the MD5 "check"), and the creation, header and destroy helpers
 * of the packages that hold one task item.
 *
 * A body is written in one of two modes by the same code:
 *  - measuring (null buffer): nothing is written; the body's exact length is
 *    counted from the texts as they will be escaped, with the two varying
 *    numbers ("client_version", "timestamp") at their widest. A request's
 *    needed length is the larger of its fixed formula and this count, so a
 *    text that escapes to more than the formula's share still gets room.
 *  - writing: every piece is written at the current position only when
 *    the room left holds all of it; a piece that does not fit fails the
 *    whole body with -1. A body is either complete or refused, never
 *    silently cut.
 *
 * The "check" digest is MD5 over the members' digest inputs in body order:
 * raw string values before escaping, and the decimal texts of numbers as
 * the writer produced them.
 */
#ifndef QD_PROTOCOL_REQUEST_BODY_H
#define QD_PROTOCOL_REQUEST_BODY_H

#include <stddef.h>
#include <stdint.h>

#include "Package/PackageKind.h"
#include "Package/ResourceTaskItem.h"
#include "qd_crypto.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

/* Largest needed length a body reports. Far above what the 16-bit encode
 * length cache accepts (such a package fails to encode), low enough that
 * doubling it and adding a header bound stays inside 32 bits. */
#define REQUEST_BODY_MAX_NEEDED_LENGTH (1 << 28)

/* Per-pass scratch texts (on the stack while measuring, one allocation
 * while writing): the file name's Base64 text and a hex text. */
typedef struct RequestWork {
    char szBase64[256];
    char szHex[41];
} RequestWork;

typedef struct RequestBody {
    char *pBuffer;      /* null while measuring */
    int32_t lSize;      /* room of pBuffer */
    int64_t llPosition; /* characters written, or counted while measuring */
    int32_t lFailed;    /* a piece was cut or failed: the body is refused */
    RequestWork *pWork;
    qd_md5_context stDigest;
} RequestBody;

/* Whether a member's value enters the "check" digest. */
typedef enum RequestDigest { REQUEST_DIGEST_SKIP = 0, REQUEST_DIGEST_FEED = 1 } RequestDigest;

/* Writes the members that follow the identity head (and precede "check")
 * of one request kind; pieces go through the RequestBody_* writers below. */
typedef void (*RequestBodyMembers)(RequestBody *pBody, BasePackage *pPackage);

/* The body operation of every request: with a null buffer the needed
 * length, max(llFormula, measured length), capped at
 * REQUEST_BODY_MAX_NEEDED_LENGTH;
 * otherwise writes "{", the identity head, the kind's members, "check" and
 * "}" into the buffer and returns the characters written, or -1 when the
 * work area cannot be allocated or the body does not fit lSize. */
int32_t RequestBody_Encode(BasePackage *pPackage, char *pBuffer, int32_t lSize,
                           RequestBodyMembers pfnMembers, int64_t llFormula);

/* ---- Pieces, in text order ----
 * Keys are literals: the templates below pass their lengths along, so that
 * no key is measured at run time. */
void RequestBody_Separator(RequestBody *pBody);
void RequestBody_ObjectEnd(RequestBody *pBody);
void RequestBody_ArrayEnd(RequestBody *pBody);
void RequestBody_ItemObjectStart(RequestBody *pBody);
void RequestBody_ItemObjectEnd(RequestBody *pBody);
/* "key":{ or "key":[ (cOpener). */
void RequestBody_PutOpener(RequestBody *pBody, const char *pszKey, int32_t lKeyLength,
                           char cOpener);
/* "key":"value" with the value escaped. A null value is written as the
 * empty text and feeds nothing. */
void RequestBody_PutString(RequestBody *pBody, const char *pszKey, int32_t lKeyLength,
                           const char *pszValue, RequestDigest eDigest);
/* "key":<decimal>, of ullBits read as signed 64-bit when bSigned. */
void RequestBody_PutInteger(RequestBody *pBody, const char *pszKey, int32_t lKeyLength,
                            uint64_t ullBits, int32_t bSigned, RequestDigest eDigest);

template <size_t N>
inline void RequestBody_ObjectStart(RequestBody *pBody, const char (&szKey)[N]) {
    RequestBody_PutOpener(pBody, szKey, static_cast<int32_t>(N - 1), '{');
}
template <size_t N>
inline void RequestBody_ArrayStart(RequestBody *pBody, const char (&szKey)[N]) {
    RequestBody_PutOpener(pBody, szKey, static_cast<int32_t>(N - 1), '[');
}
template <size_t N>
inline void RequestBody_String(RequestBody *pBody, const char (&szKey)[N], const char *pszValue,
                               RequestDigest eDigest) {
    RequestBody_PutString(pBody, szKey, static_cast<int32_t>(N - 1), pszValue, eDigest);
}
template <size_t N>
inline void RequestBody_Int64(RequestBody *pBody, const char (&szKey)[N], int64_t llValue,
                              RequestDigest eDigest) {
    RequestBody_PutInteger(pBody, szKey, static_cast<int32_t>(N - 1),
                           static_cast<uint64_t>(llValue), 1, eDigest);
}
template <size_t N>
inline void RequestBody_UInt64(RequestBody *pBody, const char (&szKey)[N], uint64_t ullValue,
                               RequestDigest eDigest) {
    RequestBody_PutInteger(pBody, szKey, static_cast<int32_t>(N - 1), ullValue, 0, eDigest);
}

/* Builds the item's file name Base64 text in the work area (empty without
 * a name) and returns it; reused for "name" and "filename". A name too long
 * for the area fails the body and yields the empty text. */
const char *RequestBody_FileNameBase64(RequestBody *pBody, const ResourceTaskItem *pItem);
/* "gcid", "cid" and "filesize" of the item, each fed to the digest. */
void RequestBody_IdsAndSize(RequestBody *pBody, const ResourceTaskItem *pItem);
/* The task members shared by the accelerate items and the collect "mt"
 * object: "url", "name", "res_type", "res_id" and "sta" with its one
 * object ("gcid", "cid", "filesize", "fileindex", "filename"). */
void RequestBody_TaskMembers(RequestBody *pBody, const ResourceTaskItem *pItem);

/* Needed-length shares of the identity texts: 2 * T + P as the formulas
 * count them, lengths taken from g_lAccessTokenLength / g_lPartnerIdLength
 * clamped to their buffers. */
int64_t RequestBody_IdentityShare(void);

/* Header operation helper: "POST" to szPath with the package's host. */
int32_t RequestBody_PostHeader(BasePackage *pPackage, const char *pszPath, int32_t lPathLength,
                               int32_t lBodyLength, char *pBuffer, int32_t lSize);
template <size_t N>
inline int32_t RequestBody_EncodePostHeader(BasePackage *pPackage, const char (&szPath)[N],
                                            int32_t lBodyLength, char *pBuffer, int32_t lSize) {
    return RequestBody_PostHeader(pPackage, szPath, static_cast<int32_t>(N - 1), lBodyLength,
                                  pBuffer, lSize);
}

/* Decode operation of request packages: nothing to decode. */
int32_t RequestBody_DecodeNothing(BasePackage *pPackage, const unsigned char *pbData,
                                  int32_t lLength);

/* ---- Packages holding one task item (query VIP server, collect) ---- */
typedef struct SingleTaskPackage {
    BaseHttpPackage stHttp;
    ResourceTaskItem stItem;
} SingleTaskPackage;

/* Destroy operation of these packages (frees the item's texts). */
int32_t SingleTaskPackage_Destroy(BasePackage *pPackage);

/* A package of the kind (whose record is a SingleTaskPackage and whose
 * destroy is SingleTaskPackage_Destroy) with a copy of info (may be null)
 * keeping eFields. Null when an allocation fails or a text is over its
 * limit. */
BasePackage *SingleTaskPackage_Create(const PackageKind *pKind, const char *pszHost,
                                      const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                      ResourceTaskItemFields eFields);

#endif /* QD_PROTOCOL_REQUEST_BODY_H */
