// The JSON body writer shared by every VIP server request, and the helpers
// of the packages that hold one task item. One code path both measures a
// body (null buffer) and writes it, so the needed length always matches
// what is written; every piece is checked against the room left before it
// is written, so a body that would come out cut is refused instead. Pieces
// are written straight into the body: keys with their lengths known at
// compile time, values escaped in place by one scan.
#include "protocol/RequestBody.h"

#include <cstring>

#include "Package/HttpRequest.h"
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

void Feed(RequestBody *pBody, const char *pText, size_t length) {
    if (length == 0) return;
    qd_md5_update(&pBody->stDigest, reinterpret_cast<const unsigned char *>(pText),
                  static_cast<unsigned int>(length));
}

// Claims the next length characters of the body: counts them while
// measuring (and gives null), otherwise gives where they go, or null after
// failing the body when they do not fit the room left. A body fits exactly
// when its every piece fits, so the one check per piece is the body's.
inline __attribute__((always_inline)) char *Claim(RequestBody *pBody, int64_t length) {
    if (pBody->lFailed != 0) return nullptr;
    if (Measuring(pBody)) {
        pBody->llPosition += length;
        return nullptr;
    }
    if (length > pBody->lSize - pBody->llPosition) {
        pBody->lFailed = 1;
        return nullptr;
    }
    char *at = pBody->pBuffer + pBody->llPosition;
    pBody->llPosition += length;
    return at;
}

void PutChar(RequestBody *pBody, char c) {
    char *at = Claim(pBody, 1);
    if (at != nullptr) *at = c;
}

// "key": followed by opener when it is not NUL; whether it was written (it
// never is while measuring).
bool PutKey(RequestBody *pBody, const char *pszKey, int32_t keyLength, char opener) {
    char *at = Claim(pBody, keyLength + 3 + (opener != '\0' ? 1 : 0));
    if (at == nullptr) return false;
    at[0] = '"';
    std::memcpy(at + 1, pszKey, static_cast<size_t>(keyLength));
    at[keyLength + 1] = '"';
    at[keyLength + 2] = ':';
    if (opener != '\0') at[keyLength + 3] = opener;
    return true;
}

// Copies at most capacity - 1 bytes of a buffer that should hold terminated
// text, so that a buffer someone filled to its end is still read bounded.
void CopyBounded(char *pDst, size_t capacity, const char *pSrc, size_t srcSize) {
    size_t length = strnlen(pSrc, srcSize < capacity ? srcSize : capacity - 1);
    std::memcpy(pDst, pSrc, length);
    pDst[length] = '\0';
}

// The identity texts of one pass, copied terminated; sized by the identity
// buffers of qdvip_api.h plus their terminator.
struct RequestIdentity {
    char szAccessToken[sizeof(g_szAccessToken) + 1];
    char szPartnerId[sizeof(g_szPartnerId) + 1];
    char szPeerId[sizeof(g_szPeerId)];  // 16 bytes of text at most + NUL
    char szVersion[sizeof(g_szCorvaneVersion) + 1];
};

void CopyIdentity(RequestIdentity *pIdentity) {
    CopyBounded(pIdentity->szAccessToken, sizeof(pIdentity->szAccessToken), g_szAccessToken,
                sizeof(g_szAccessToken));
    CopyBounded(pIdentity->szPartnerId, sizeof(pIdentity->szPartnerId), g_szPartnerId,
                sizeof(g_szPartnerId));
    // The peer id is 16 raw bytes; its text form ends at the first zero.
    CopyBounded(pIdentity->szPeerId, sizeof(pIdentity->szPeerId), g_szPeerId,
                sizeof(g_szPeerId) - 1);
    CopyBounded(pIdentity->szVersion, sizeof(pIdentity->szVersion), g_szCorvaneVersion,
                sizeof(g_szCorvaneVersion));
}

// The low 32 bits of a value as a signed 32-bit number.
int64_t Widened32(int64_t llValue) { return qd_to_signed<int32_t>(static_cast<uint32_t>(llValue)); }

// "{" and the five identity members every request begins with.
void WriteIdentityHead(RequestBody *pBody, const RequestIdentity *pIdentity) {
    PutChar(pBody, '{');
    RequestBody_String(pBody, "access_token", pIdentity->szAccessToken, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "partner_id", pIdentity->szPartnerId, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "peerid", pIdentity->szPeerId, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
    int64_t version =
        Measuring(pBody)
            ? kWidestInt32
            : Widened32(static_cast<int64_t>(qd_corvane_version_to_long(pIdentity->szVersion)));
    RequestBody_Int64(pBody, "client_version", version, REQUEST_DIGEST_SKIP);
    RequestBody_Separator(pBody);
    int64_t timestamp = Measuring(pBody) ? kWidestInt32 : Widened32(qd_clock_now());
    RequestBody_Int64(pBody, "timestamp", timestamp, REQUEST_DIGEST_FEED);
    RequestBody_Separator(pBody);
}

// While measuring, a hex text counts by its length only: this many zeros
// stand for the longest one, an identifier's.
constexpr char kMeasuredHex[2 * kIdLength + 1] = "0000000000000000000000000000000000000000";

// ,"check":"<32 hex digits>" and the closing brace. While measuring only
// the digest's length counts, so it is not computed.
void WriteCheckAndClose(RequestBody *pBody) {
    const char *hex = kMeasuredHex + 2 * (kIdLength - kDigestLength);
    if (!Measuring(pBody)) {
        unsigned char digest[kDigestLength];
        qd_md5_finish(&pBody->stDigest, digest);
        qd_bin_to_hex(pBody->pWork->szHex, digest, kDigestLength);
        hex = pBody->pWork->szHex;
    }
    RequestBody_Separator(pBody);
    RequestBody_String(pBody, "check", hex, REQUEST_DIGEST_SKIP);
    PutChar(pBody, '}');
}

// Hex text of an identifier of 0 or 20 bytes into the work area (while
// measuring, zeros of its length).
const char *IdHex(RequestBody *pBody, const unsigned char *pbId, int16_t sLength) {
    int32_t lLength = sLength < 0 ? 0 : (sLength > kIdLength ? kIdLength : sLength);
    if (Measuring(pBody)) return kMeasuredHex + 2 * (kIdLength - lLength);
    char *hex = pBody->pWork->szHex;
    qd_bin_to_hex(hex, pbId, lLength);
    return hex;
}

}  // namespace

void RequestBody_Separator(RequestBody *pBody) { PutChar(pBody, ','); }
void RequestBody_ObjectEnd(RequestBody *pBody) { PutChar(pBody, '}'); }
void RequestBody_ArrayEnd(RequestBody *pBody) { PutChar(pBody, ']'); }
void RequestBody_ItemObjectStart(RequestBody *pBody) { PutChar(pBody, '{'); }
void RequestBody_ItemObjectEnd(RequestBody *pBody) { PutChar(pBody, '}'); }

void RequestBody_PutOpener(RequestBody *pBody, const char *pszKey, int32_t lKeyLength,
                           char cOpener) {
    PutKey(pBody, pszKey, lKeyLength, cOpener);
}

void RequestBody_PutString(RequestBody *pBody, const char *pszKey, int32_t lKeyLength,
                           const char *pszValue, RequestDigest eDigest) {
    if (pszValue == nullptr) pszValue = "";
    if (pBody->lFailed != 0) return;
    if (Measuring(pBody)) {
        pBody->llPosition += lKeyLength + 5 + qd_json_escape_into(pszValue, nullptr, 0, nullptr);
        return;
    }
    if (!PutKey(pBody, pszKey, lKeyLength, '"')) return;
    // The value goes straight into the body, escaped in one scan that also
    // gives its raw length for the digest.
    size_t rawLength = 0;
    const int64_t escaped = qd_json_escape_into(pszValue, pBody->pBuffer + pBody->llPosition,
                                                pBody->lSize - pBody->llPosition, &rawLength);
    if (escaped < 0) {
        pBody->lFailed = 1;
        return;
    }
    pBody->llPosition += escaped;
    PutChar(pBody, '"');
    if (eDigest == REQUEST_DIGEST_FEED) Feed(pBody, pszValue, rawLength);
}

void RequestBody_PutInteger(RequestBody *pBody, const char *pszKey, int32_t lKeyLength,
                            uint64_t ullBits, int32_t bSigned, RequestDigest eDigest) {
    if (pBody->lFailed != 0) return;
    const int64_t signedValue = qd_to_signed<int64_t>(ullBits);
    if (Measuring(pBody)) {
        pBody->llPosition +=
            lKeyLength + 3 +
            (bSigned != 0 ? qd_decimal_length_signed(signedValue) : qd_decimal_length(ullBits));
        return;
    }
    char digits[QD_DECIMAL_ROOM];
    char *const end = digits + sizeof digits;
    const char *first =
        bSigned != 0 ? qd_decimal_write_signed(signedValue, end) : qd_decimal_write(ullBits, end);
    const size_t length = static_cast<size_t>(end - first);
    if (!PutKey(pBody, pszKey, lKeyLength, '\0')) return;
    char *at = Claim(pBody, static_cast<int64_t>(length));
    if (at == nullptr) return;
    std::memcpy(at, first, length);
    if (eDigest == REQUEST_DIGEST_FEED) Feed(pBody, first, length);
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
    // The identity copies (2 KiB) are on the stack in either pass; the
    // scratch texts of the measuring pass too, while the writing pass takes
    // them from one small allocation. The scratch texts start empty and are
    // only read as texts, up to their terminator, after being written.
    RequestIdentity identity;
    RequestWork measureWork;
    stBody.pWork = pBuffer == nullptr ? &measureWork
                                      : static_cast<RequestWork *>(qd_malloc(sizeof(RequestWork)));
    if (stBody.pWork == nullptr) return -1;
    stBody.pWork->szBase64[0] = '\0';
    stBody.pWork->szHex[0] = '\0';
    CopyIdentity(&identity);
    if (pBuffer != nullptr) qd_md5_initialize(&stBody.stDigest);

    WriteIdentityHead(&stBody, &identity);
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

int32_t RequestBody_PostHeader(BasePackage *pPackage, const char *pszPath, int32_t lPathLength,
                               int32_t lBodyLength, char *pBuffer, int32_t lSize) {
    const BaseHttpPackage *http = reinterpret_cast<const BaseHttpPackage *>(pPackage);
    return HttpRequest_EncodePostHeader(pszPath, lPathLength, http->pszHost, lBodyLength, pBuffer,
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
