// The JSON body writer shared by every VIP server request, and the helpers
// of the packages that hold one task item. One code path both measures a
// body (null buffer) and writes it, so the needed length always matches
// what is written; every written piece is checked against its full length,
// so a body that would come out cut is refused instead.
#include "protocol/RequestBody.h"

#include <cstring>

#include "codec/qd_json_internal.h"
#include "codec/qd_number.h"
#include "platform/qd_clock.h"
#include "platform/qd_mem.h"
#include "qd_codec.h"

namespace {

constexpr int32_t kIdLength = 20;
constexpr int32_t kDigestLength = 16;
// "client_version" and "timestamp" are signed 32-bit values; while
// measuring they count at the width of the most negative one.
constexpr int64_t kWidestInt32 = INT32_MIN;

bool Measuring(const RequestBody *pBody) { return pBody->pBuffer == nullptr; }

int64_t KeyLength(const char *pszKey) { return static_cast<int64_t>(qd_strlen(pszKey)); }

void Feed(RequestBody *pBody, const char *pText, size_t length) {
    if (Measuring(pBody) || length == 0) return;
    qd_md5_update(&pBody->stDigest, reinterpret_cast<const unsigned char *>(pText),
                  static_cast<unsigned int>(length));
}

// One piece of the body and the JSON writer that writes it. (One plain
// record for every kind keeps a single copy of the placing code below.)
struct Piece {
    enum Kind { kChar, kOpener, kString, kSigned, kUnsigned } eKind;
    const char *pszKey;
    const char *pszValue;                         // kString
    long long llValue;                            // kSigned
    unsigned long long ullValue;                  // kUnsigned
    int lDigits;                                  // number text length, or -1 when not made
    int (*pfnChar)(char *, int);                  // kChar
    int (*pfnOpener)(const char *, char *, int);  // kOpener
};

// The full length of a piece.
int64_t PieceLength(const Piece &piece) {
    if (piece.eKind == Piece::kChar) return 1;
    const int64_t key = KeyLength(piece.pszKey);
    switch (piece.eKind) {
        case Piece::kOpener:
            return key + 4;  // "key":{ or "key":[
        case Piece::kString:
            return key + 5 + qd_json_escaped_length(piece.pszValue);
        case Piece::kSigned:
            return key + 3 +
                   (piece.lDigits >= 0 ? piece.lDigits : qd_decimal_length_signed(piece.llValue));
        case Piece::kUnsigned:
            return key + 3 +
                   (piece.lDigits >= 0 ? piece.lDigits : qd_decimal_length(piece.ullValue));
        default:
            return -1;
    }
}

int PieceWrite(const Piece &piece, char *pDst, int lRoom) {
    switch (piece.eKind) {
        case Piece::kChar:
            return piece.pfnChar(pDst, lRoom);
        case Piece::kOpener:
            return piece.pfnOpener(piece.pszKey, pDst, lRoom);
        case Piece::kString:
            return qd_json_write_string(piece.pszKey, piece.pszValue, pDst, lRoom);
        case Piece::kSigned:
            return qd_json_write_int64(piece.pszKey, piece.llValue, pDst, lRoom);
        case Piece::kUnsigned:
            return qd_json_write_uint64(piece.pszKey, piece.ullValue, pDst, lRoom);
    }
    return -1;
}

// Places one piece: counts its length while measuring, otherwise runs its
// writer at the current position with the room left and fails the body
// unless the writer stored the whole piece. A writer stores its full text
// or, cut, exactly room - 1 characters (a single-character writer stores
// its one character), so a piece that ends short of that is whole and its
// length need not be computed again.
void Put(RequestBody *pBody, const Piece &piece) {
    if (pBody->lFailed != 0) return;
    if (Measuring(pBody)) {
        pBody->llPosition += PieceLength(piece);
        return;
    }
    int64_t room = pBody->lSize - pBody->llPosition;
    if (room <= 0) {
        pBody->lFailed = 1;
        return;
    }
    int written = PieceWrite(piece, pBody->pBuffer + pBody->llPosition, static_cast<int>(room));
    if (written < 0 || (written + 1 >= room && written != PieceLength(piece))) {
        pBody->lFailed = 1;
        return;
    }
    pBody->llPosition += written;
}

void PutChar(RequestBody *pBody, int (*pfnWrite)(char *, int)) {
    Piece piece{};
    piece.eKind = Piece::kChar;
    piece.pfnChar = pfnWrite;
    Put(pBody, piece);
}

// Out of line: one copy for all its callers.
__attribute__((noinline)) void PutOpener(RequestBody *pBody, const char *pszKey,
                                         int (*pfnWrite)(const char *, char *, int)) {
    Piece piece{};
    piece.eKind = Piece::kOpener;
    piece.pszKey = pszKey;
    piece.pfnOpener = pfnWrite;
    Put(pBody, piece);
}

// Decimal text of a number into the work area; its length, or -1.
template <typename Convert, typename Value>
int NumberText(RequestBody *pBody, Convert convert, Value value) {
    char *number = pBody->pWork->szNumber;
    int lLength = convert(value, number, static_cast<int>(sizeof(pBody->pWork->szNumber)));
    if (lLength <= 0 || lLength >= static_cast<int>(sizeof(pBody->pWork->szNumber))) {
        pBody->lFailed = 1;
        return -1;
    }
    return lLength;
}

// Copies at most capacity - 1 bytes of a buffer that should hold terminated
// text, so that a buffer someone filled to its end is still read bounded.
void CopyBounded(char *pDst, size_t capacity, const char *pSrc, size_t srcSize) {
    size_t length = strnlen(pSrc, srcSize < capacity ? srcSize : capacity - 1);
    std::memcpy(pDst, pSrc, length);
    pDst[length] = '\0';
}

void CopyIdentity(RequestWork *pWork) {
    CopyBounded(pWork->szAccessToken, sizeof(pWork->szAccessToken), g_szAccessToken,
                sizeof(g_szAccessToken));
    CopyBounded(pWork->szPartnerId, sizeof(pWork->szPartnerId), g_szPartnerId,
                sizeof(g_szPartnerId));
    // The peer id is 16 raw bytes; its text form ends at the first zero.
    CopyBounded(pWork->szPeerId, sizeof(pWork->szPeerId), g_szPeerId, sizeof(g_szPeerId) - 1);
    CopyBounded(pWork->szVersion, sizeof(pWork->szVersion), g_szCorvaneVersion,
                sizeof(g_szCorvaneVersion));
}

// The low 32 bits of a value as a signed 32-bit number.
int64_t Widened32(int64_t llValue) { return qd_to_signed<int32_t>(static_cast<uint32_t>(llValue)); }

// "{" and the five identity members every request begins with.
void WriteIdentityHead(RequestBody *pBody) {
    RequestWork *pWork = pBody->pWork;
    PutChar(pBody, qd_json_write_start);
    RequestBody_String(pBody, "access_token", pWork->szAccessToken, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "partner_id", pWork->szPartnerId, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "peerid", pWork->szPeerId, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    int64_t version =
        Measuring(pBody)
            ? kWidestInt32
            : Widened32(static_cast<int64_t>(qd_corvane_version_to_long(pWork->szVersion)));
    RequestBody_Int64(pBody, "client_version", version, REQUEST_DIGEST_SKIP);
    RequestBody_Separator(pBody);
    int64_t timestamp = Measuring(pBody) ? kWidestInt32 : Widened32(qd_clock_now());
    RequestBody_Int64(pBody, "timestamp", timestamp, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
}

// ,"check":"<32 hex digits>" and the closing brace. While measuring only
// the digest's length counts, so it is not computed.
void WriteCheckAndClose(RequestBody *pBody) {
    static const char kMeasuredHex[2 * kDigestLength + 1] = "00000000000000000000000000000000";
    const char *hex = kMeasuredHex;
    if (!Measuring(pBody)) {
        unsigned char digest[kDigestLength];
        qd_md5_finish(&pBody->stDigest, digest);
        qd_bin_to_hex(pBody->pWork->szHex, digest, kDigestLength);
        hex = pBody->pWork->szHex;
    }
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "check", hex, REQUEST_DIGEST_SKIP);
    PutChar(pBody, qd_json_write_end);
}

// Hex text of an identifier of 0 or 20 bytes into the work area.
const char *IdHex(RequestBody *pBody, const unsigned char *pbId, int16_t sLength) {
    char *hex = pBody->pWork->szHex;
    int32_t lLength = sLength < 0 ? 0 : (sLength > kIdLength ? kIdLength : sLength);
    qd_bin_to_hex(hex, pbId, lLength);
    return hex;
}

}  // namespace

void RequestBody_Separator(RequestBody *pBody) { PutChar(pBody, qd_json_write_item_separator); }
void RequestBody_ObjectStart(RequestBody *pBody, const char *pszKey) {
    PutOpener(pBody, pszKey, qd_json_write_object_start);
}
void RequestBody_ObjectEnd(RequestBody *pBody) { PutChar(pBody, qd_json_write_object_end); }
void RequestBody_ArrayStart(RequestBody *pBody, const char *pszKey) {
    PutOpener(pBody, pszKey, qd_json_write_array_start);
}
void RequestBody_ArrayEnd(RequestBody *pBody) { PutChar(pBody, qd_json_write_array_end); }
void RequestBody_ItemObjectStart(RequestBody *pBody) {
    PutChar(pBody, qd_json_write_array_item_object_start);
}
void RequestBody_ItemObjectEnd(RequestBody *pBody) {
    PutChar(pBody, qd_json_write_array_item_object_end);
}

void RequestBody_String(RequestBody *pBody, const char *pszKey, const char *pszValue,
                        RequestDigest eDigest) {
    if (pszValue == nullptr) pszValue = "";
    // "key":"value" with the value escaped.
    Piece piece{};
    piece.eKind = Piece::kString;
    piece.pszKey = pszKey;
    piece.pszValue = pszValue;
    Put(pBody, piece);
    if (eDigest == REQUEST_DIGEST_FEED) Feed(pBody, pszValue, qd_strlen(pszValue));
}

namespace {

// "key":<number>. The number's text is made only when it feeds the digest;
// otherwise only its length is needed, and only while measuring or to
// confirm a piece that reached the end of the room.
// Out of line: one copy for all its callers.
__attribute__((noinline)) void PutNumber(RequestBody *pBody, Piece &piece, RequestDigest eDigest) {
    if (pBody->lFailed != 0) return;
    piece.lDigits = -1;
    if (eDigest == REQUEST_DIGEST_FEED && !Measuring(pBody)) {
        piece.lDigits =
            piece.eKind == Piece::kSigned
                ? NumberText(pBody, qd_json_convert_int64_to_jsonstring, piece.llValue)
                : NumberText(pBody, qd_json_convert_uint64_to_jsonstring, piece.ullValue);
        if (piece.lDigits < 0) return;
    }
    Put(pBody, piece);
    if (piece.lDigits >= 0) Feed(pBody, pBody->pWork->szNumber, static_cast<size_t>(piece.lDigits));
}

}  // namespace

void RequestBody_Int64(RequestBody *pBody, const char *pszKey, int64_t llValue,
                       RequestDigest eDigest) {
    Piece piece{};
    piece.eKind = Piece::kSigned;
    piece.pszKey = pszKey;
    piece.llValue = static_cast<long long>(llValue);
    PutNumber(pBody, piece, eDigest);
}

void RequestBody_UInt64(RequestBody *pBody, const char *pszKey, uint64_t ullValue,
                        RequestDigest eDigest) {
    Piece piece{};
    piece.eKind = Piece::kUnsigned;
    piece.pszKey = pszKey;
    piece.ullValue = static_cast<unsigned long long>(ullValue);
    PutNumber(pBody, piece, eDigest);
}

const char *RequestBody_FileNameBase64(RequestBody *pBody, const ResourceTaskItem *pItem) {
    RequestWork *pWork = pBody->pWork;
    std::memset(pWork->szBase64, 0, sizeof(pWork->szBase64));
    std::memset(pWork->szHex, 0, sizeof(pWork->szHex));
    if (pItem->pszFileName == nullptr || pItem->sFileNameLength <= 0) return pWork->szBase64;
    if (pItem->sFileNameLength > RESOURCE_TASK_ITEM_MAX_SENT_FILE_NAME_LENGTH) {
        // Creation refuses such a name; never let one overrun the area.
        pBody->lFailed = 1;
        return pWork->szBase64;
    }
    qd_base64_encode(reinterpret_cast<unsigned char *>(pWork->szBase64),
                     reinterpret_cast<const unsigned char *>(pItem->pszFileName),
                     pItem->sFileNameLength);
    return pWork->szBase64;
}

void RequestBody_IdsAndSize(RequestBody *pBody, const ResourceTaskItem *pItem) {
    RequestBody_String(pBody, "gcid", IdHex(pBody, pItem->abGcid, pItem->sGcidLength),
                       REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "cid", IdHex(pBody, pItem->abCid, pItem->sCidLength),
                       REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_UInt64(pBody, "filesize", pItem->ullFileSize, REQUEST_DIGEST_FEED);
}

void RequestBody_TaskMembers(RequestBody *pBody, const ResourceTaskItem *pItem) {
    const char *name = RequestBody_FileNameBase64(pBody, pItem);
    RequestBody_String(pBody, "url", pItem->pszUrl, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "name", name, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_Int64(pBody, "res_type", 0, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "res_id", "", REQUEST_DIGEST_SKIP);
    RequestBody_Separator(pBody);
    RequestBody_ArrayStart(pBody, "sta");
    RequestBody_ItemObjectStart(pBody);
    RequestBody_IdsAndSize(pBody, pItem);
    RequestBody_Separator(pBody);
    RequestBody_Int64(pBody, "fileindex", 0, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "filename", name, REQUEST_DIGEST_FEED);
    RequestBody_ItemObjectEnd(pBody);
    RequestBody_ArrayEnd(pBody);
}

int32_t RequestBody_Encode(BasePackage *pPackage, char *pBuffer, int32_t lSize,
                           RequestBodyMembers pfnMembers, int64_t llFormula) {
    if (pBuffer != nullptr && lSize <= 0) return -1;
    RequestBody stBody{};
    stBody.pBuffer = pBuffer;
    stBody.lSize = pBuffer != nullptr ? lSize : 0;
    // Every request is measured twice (encode length, then encode) before
    // it is written once; the measuring passes use a work area on the
    // stack, so that only the writing pass allocates one.
    RequestWork measureWork;
    stBody.pWork = pBuffer == nullptr ? &measureWork
                                      : static_cast<RequestWork *>(qd_malloc(sizeof(RequestWork)));
    if (stBody.pWork == nullptr) return -1;
    // The identity copies are written terminated below; the scratch texts
    // start empty and are only read as texts, up to their terminator, after
    // being written (clearing the whole 2 KiB area was a large part of the
    // cost of a small request).
    RequestWork *pWork = stBody.pWork;
    pWork->szBase64[0] = '\0';
    pWork->szHex[0] = '\0';
    pWork->szNumber[0] = '\0';
    CopyIdentity(pWork);
    qd_md5_initialize(&stBody.stDigest);

    WriteIdentityHead(&stBody);
    pfnMembers(&stBody, pPackage);
    WriteCheckAndClose(&stBody);

    if (stBody.pWork != &measureWork) qd_free(stBody.pWork);
    if (stBody.lFailed != 0) return -1;
    if (pBuffer != nullptr) return static_cast<int32_t>(stBody.llPosition);
    int64_t needed = stBody.llPosition > llFormula ? stBody.llPosition : llFormula;
    if (needed > REQUEST_BODY_MAX_NEEDED_LENGTH) needed = REQUEST_BODY_MAX_NEEDED_LENGTH;
    return static_cast<int32_t>(needed);
}

int64_t RequestBody_IdentityShare(void) {
    auto clamp = [](int32_t lLength, int32_t lMax) -> int64_t {
        return lLength < 0 ? 0 : (lLength > lMax ? lMax : lLength);
    };
    return 2 * clamp(g_lAccessTokenLength, static_cast<int32_t>(sizeof(g_szAccessToken))) +
           clamp(g_lPartnerIdLength, static_cast<int32_t>(sizeof(g_szPartnerId)));
}

int32_t RequestBody_EncodePostHeader(BasePackage *pPackage, const char *pszPath,
                                     int32_t lBodyLength, char *pBuffer, int32_t lSize) {
    const BaseHttpPackage *http = reinterpret_cast<const BaseHttpPackage *>(pPackage);
    return EncodeHttpRequestHeader("POST", pszPath, "", http->pszHost, "", lBodyLength, pBuffer,
                                   lSize);
}

int32_t RequestBody_DecodeNothing(BasePackage *, const unsigned char *, int32_t) { return 0; }

int32_t SingleTaskPackage_Destroy(BasePackage *pPackage) {
    SingleTaskPackage *single = reinterpret_cast<SingleTaskPackage *>(pPackage);
    ResourceTaskItem_Clear(&single->stItem);
    BaseHttpPackage_Uninit(&single->stHttp);
    qd_free(single);
    return 0;
}

BasePackage *SingleTaskPackage_Create(const PackageKind *pKind, const char *pszHost,
                                      const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                      ResourceTaskItemFields eFields) {
    BasePackage *pPackage = PackageKind_Create(pKind, pszHost);
    if (pPackage == nullptr) return nullptr;
    SingleTaskPackage *single = reinterpret_cast<SingleTaskPackage *>(pPackage);
    if (ResourceTaskItem_CopyFrom(&single->stItem, pInfo, eFields, RESOURCE_TASK_ITEM_NAME_SENT) !=
        RESOURCE_TASK_ITEM_OK) {
        SingleTaskPackage_Destroy(pPackage);
        return nullptr;
    }
    return pPackage;
}
