// HTTP request encoding: the fixed request header every command sends, and
// the default encode length and encode operations that lay out header and
// body for any HTTP or Shub package through the package's own header and
// body operations.
#include "Package/HttpRequest.h"

#include <cstdint>
#include <cstring>

#include "codec/qd_number.h"
#include "platform/qd_mem.h"

namespace {

// The one request header, as fixed texts around its six values (method,
// path, user agent, host, cookie, Content-Length). Bytes outside the values:
// 141, so 155 leaves room for a minus sign and the terminating NUL.
constexpr char kAfterMethod[] = " ";
constexpr char kAfterPath[] =
    " HTTP/1.1\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Connection: Keep-Alive\r\n"
    "Accept: */*\r\n"
    "User-Agent: ";
constexpr char kAfterAgent[] = "\r\nHost: ";
constexpr char kAfterHost[] = "\r\nCookie: ";
constexpr char kAfterCookie[] = "\r\nContent-Length: ";
constexpr char kAfterLength[] = "\r\n\r\n";
constexpr int64_t kRequestHeaderFixedBound = 155;
constexpr int64_t kRequestHeaderFixed = sizeof(kAfterMethod) + sizeof(kAfterPath) +
                                        sizeof(kAfterAgent) + sizeof(kAfterHost) +
                                        sizeof(kAfterCookie) + sizeof(kAfterLength) - 6;
// The bound must cover the fixed bytes, a sign and the NUL.
static_assert(kRequestHeaderFixed == 141, "request header fixed bytes changed");
static_assert(kRequestHeaderFixed + 2 <= kRequestHeaderFixedBound,
              "request header sizing bound too small");

// Appends n bytes at *ppAt and moves it on.
void Put(char **ppAt, const char *pText, size_t n) {
    std::memcpy(*ppAt, pText, n);
    *ppAt += n;
}

// Out of line: one copy for all its callers.
__attribute__((noinline)) const char *OrEmpty(const char *text) {
    return text != nullptr ? text : "";
}

BaseHttpPackage *AsHttp(BasePackage *pPackage) {
    // Every HTTP and Shub package record begins with its BaseHttpPackage.
    return reinterpret_cast<BaseHttpPackage *>(pPackage);
}

// Body bound B and header bound H of a package; false when an operation
// fails or the sum exceeds what the 16-bit encode length cache can hold.
bool PackageBounds(BaseHttpPackage *pHttp, int32_t *plBody, int32_t *plTotal) {
    BasePackage *base = &pHttp->stBase;
    int32_t body = pHttp->pfnEncodeBody(base, nullptr, 0);
    if (body < 0) return false;
    int32_t header = pHttp->pfnEncodeHeader(base, body, nullptr, 0);
    if (header < 0) return false;
    int64_t total = static_cast<int64_t>(body) + header;
    if (total > QDVIP_HTTP_MAX_ENCODE_LENGTH) return false;
    *plBody = body;
    *plTotal = static_cast<int32_t>(total);
    return true;
}

// The header from its six values, the five texts' lengths known: its bound
// with a null buffer, else the header as EncodeHttpRequestHeader writes it.
int32_t EncodeHeader(const char *const texts[5], const size_t lengths[5], int32_t lContentLength,
                     char *pBuffer, int32_t lSize) {
    const size_t textLength = lengths[0] + lengths[1] + lengths[2] + lengths[3] + lengths[4];
    if (pBuffer == nullptr) {
        int64_t bound = kRequestHeaderFixedBound + qd_decimal_length(qd_magnitude(lContentLength));
        bound += static_cast<int64_t>(textLength);
        return bound > INT32_MAX ? -1 : static_cast<int32_t>(bound);
    }
    if (lSize <= 0) return -1;

    // Measure first, so a header that does not fit leaves the buffer as an
    // empty text rather than a cut header.
    char digits[QD_DECIMAL_ROOM];
    char *const digitsEnd = digits + sizeof digits;
    const char *number = qd_decimal_write_signed(lContentLength, digitsEnd);
    const size_t numberLength = static_cast<size_t>(digitsEnd - number);
    const size_t total = static_cast<size_t>(kRequestHeaderFixed) + textLength + numberLength;
    if (total >= static_cast<size_t>(lSize)) {
        pBuffer[0] = '\0';
        return -1;
    }
    char *at = pBuffer;
    Put(&at, texts[0], lengths[0]);
    Put(&at, kAfterMethod, sizeof(kAfterMethod) - 1);
    Put(&at, texts[1], lengths[1]);
    Put(&at, kAfterPath, sizeof(kAfterPath) - 1);
    Put(&at, texts[2], lengths[2]);
    Put(&at, kAfterAgent, sizeof(kAfterAgent) - 1);
    Put(&at, texts[3], lengths[3]);
    Put(&at, kAfterHost, sizeof(kAfterHost) - 1);
    Put(&at, texts[4], lengths[4]);
    Put(&at, kAfterCookie, sizeof(kAfterCookie) - 1);
    Put(&at, number, numberLength);
    Put(&at, kAfterLength, sizeof(kAfterLength) - 1);
    *at = '\0';
    return static_cast<int32_t>(total);
}

}  // namespace

int32_t HttpRequest_EncodePostHeader(const char *pszPath, int32_t lPathLength, const char *pszHost,
                                     int32_t lContentLength, char *pBuffer, int32_t lSize) {
    pszHost = OrEmpty(pszHost);
    const char *const texts[5] = {"POST", pszPath, "", pszHost, ""};
    const size_t lengths[5] = {4, static_cast<size_t>(lPathLength), 0, qd_strlen(pszHost), 0};
    return EncodeHeader(texts, lengths, lContentLength, pBuffer, lSize);
}

extern "C" {

int32_t EncodeHttpRequestHeader(const char *pszMethod, const char *pszPath,
                                const char *pszUserAgent, const char *pszHost,
                                const char *pszCookie, int32_t lContentLength, char *pBuffer,
                                int32_t lSize) {
    const char *const texts[5] = {OrEmpty(pszMethod), OrEmpty(pszPath), OrEmpty(pszUserAgent),
                                  OrEmpty(pszHost), OrEmpty(pszCookie)};
    size_t lengths[5];
    for (int i = 0; i < 5; ++i) lengths[i] = qd_strlen(texts[i]);
    return EncodeHeader(texts, lengths, lContentLength, pBuffer, lSize);
}

// Replies are never encoded here; the twin exists for the header writer's
// signature and always answers 0.
int32_t EncodeHttpResponseHeader(const char *, const char *, const char *, const char *,
                                 const char *, int32_t, char *, int32_t) {
    return 0;
}

}  // extern "C"

int32_t HttpPackage_DefaultGetEncodeLength(BasePackage *pPackage, int32_t lUseCached) {
    BaseHttpPackage *pHttp = AsHttp(pPackage);
    if (lUseCached != 0 && pHttp->lEncodeLengthValid != 0) {
        return static_cast<int32_t>(pHttp->usEncodeLength) + QDVIP_HTTP_ENCODE_SLACK;
    }
    pHttp->lEncodeLengthValid = 0;
    int32_t body = 0;
    int32_t total = 0;
    if (!PackageBounds(pHttp, &body, &total)) return -1;
    pHttp->usEncodeLength = static_cast<uint16_t>(total);
    pHttp->lEncodeLengthValid = 1;
    return total + QDVIP_HTTP_ENCODE_SLACK;
}

namespace {

// Writes the body into a work area of lArea bytes, then the header into the
// caller's buffer, then the body behind it if both fit. Returns the encoded
// length (larger than lSize when the body did not fit the buffer) or -1;
// *pbBodyRefused tells a failed or overlong body from other failures.
int32_t EncodeWithArea(BaseHttpPackage *pHttp, char *pBuffer, int32_t lSize, int32_t lArea,
                       bool *pbBodyRefused) {
    BasePackage *pPackage = &pHttp->stBase;
    *pbBodyRefused = false;
    char *work = static_cast<char *>(qd_malloc(static_cast<size_t>(lArea)));
    if (work == nullptr) return -1;

    int32_t result = -1;
    int32_t body = pHttp->pfnEncodeBody(pPackage, work, lArea);
    // A body that fills the whole area has outgrown its own bound and may
    // have been cut by it: refuse rather than send it.
    if (body >= 0 && body < lArea) {
        int32_t header = pHttp->pfnEncodeHeader(pPackage, body, pBuffer, lSize);
        if (header >= 0 && header < lSize) {
            int64_t total = static_cast<int64_t>(header) + body;
            if (total <= lSize) {
                std::memcpy(pBuffer + header, work, static_cast<size_t>(body));
            }
            result = static_cast<int32_t>(total);
        }
    } else {
        *pbBodyRefused = true;
    }
    qd_free(work);
    return result;
}

}  // namespace

int32_t HttpPackage_DefaultEncode(BasePackage *pPackage, char *pBuffer, int32_t lSize) {
    if (pBuffer == nullptr || lSize < 0) return -1;
    BaseHttpPackage *pHttp = AsHttp(pPackage);
    bool bodyRefused = false;

    // Right after the encode length (the transport's order) its cached value,
    // header and body bounds together, sizes the work area: measuring the
    // body once more costs as much as a third of the whole encode. Only a
    // body that does not fit that area takes the exact path below.
    if (pHttp->lEncodeLengthValid != 0) {
        int32_t lArea = static_cast<int32_t>(pHttp->usEncodeLength) + QDVIP_HTTP_ENCODE_SLACK;
        int32_t result = EncodeWithArea(pHttp, pBuffer, lSize, lArea, &bodyRefused);
        if (!bodyRefused) return result;
    }

    int32_t bodyBound = 0;
    int32_t totalBound = 0;
    if (!PackageBounds(pHttp, &bodyBound, &totalBound)) return -1;
    // The body goes into a work area sized from its own bound, not from the
    // caller's buffer: a short buffer must yield the full length to encode
    // again with, never a body cut to fit.
    return EncodeWithArea(pHttp, pBuffer, lSize, bodyBound + QDVIP_HTTP_ENCODE_SLACK, &bodyRefused);
}
