// The incremental HTTP reply parser. Received bytes are pushed in pieces of
// any size; the parser finds each reply (status line, header lines, a body
// of Content-Length bytes), has its create operation turn the body into a
// reply package, and holds that package until it is popped. Bytes behind a
// reply stay buffered as the start of the next one.
//
// States: 0 new or reset, 1 waiting for a header, 2 waiting for the body,
// 3 package complete (later bytes only buffered). A negative state is a
// failure: push returns that code until the parser is reset.
//
// The server is not trusted: bytes that do not start with "HTTP" are refused
// as soon as four have come, the buffer never holds more than
// QDVIP_PARSER_MAX_BUFFER bytes, every search is bounded by the bytes that
// arrived, and the end of a header is searched for only in bytes not
// searched before, so pushing a reply byte by byte costs the same per byte
// whatever its size.
#include "Package/HttpPackageParser/HttpPackageParser.h"

#include <string.h>

#include "Package/PackageKind.h"
#include "platform/qd_mem.h"

namespace {

constexpr int32_t kStateNew = 0;
constexpr int32_t kStateHeader = 1;
constexpr int32_t kStateBody = 2;
constexpr int32_t kStateDone = 3;

constexpr int32_t kMaxBuffer = QDVIP_PARSER_MAX_BUFFER;
constexpr int32_t kFirstBufferSize = 4096;
constexpr int32_t kStatusOk = 200;

// A step of the state machine either waits for more bytes, moved to another
// state (the remaining bytes go on to it), or failed with a negative code.
constexpr int32_t kStepWait = 0;
constexpr int32_t kStepNext = 1;

// Stands in for the data of a push of no bytes, so that no null pointer
// reaches a create operation.
const unsigned char kNoBytes[1] = {0};

void Destroy(HttpPackageParser *pParser);

// A parser this library allocates keeps, behind the public record, whether
// its failure came from an allocation refused: the push result cannot say
// it, since the wire format gives an exhausted heap and a refused reply the
// same numbers. Set with the failure, cleared by the reset that ends it. A
// record the caller allocated has no such part.
struct OwnedParser {
    HttpPackageParser stParser;
    bool bFailedForMemory;
};

OwnedParser *Owned(const HttpPackageParser *pParser) {
    return pParser->pfnDestroy == Destroy
               ? reinterpret_cast<OwnedParser *>(const_cast<HttpPackageParser *>(pParser))
               : nullptr;
}

void SetFailedForMemory(HttpPackageParser *pParser, bool bFailed) {
    OwnedParser *owned = Owned(pParser);
    if (owned != nullptr) owned->bFailedForMemory = bFailed;
}

// ---- Bytes and text ----

unsigned char LowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Case-insensitive test that the n available bytes start with keyword
// (a lower-case literal). Fewer bytes than the keyword has never match.
template <size_t N>
bool StartsWithKeyword(const unsigned char *pbData, int32_t n, const char (&keyword)[N]) {
    constexpr int32_t k = static_cast<int32_t>(N - 1);
    if (n < k) return false;
    for (int32_t i = 0; i < k; ++i) {
        if (LowerAscii(pbData[i]) != static_cast<unsigned char>(keyword[i])) return false;
    }
    return true;
}

bool IsDecimalSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal number at the start of [p, end): leading white space, an optional
// sign, digits; 0 when no digit follows. Saturates instead of overflowing,
// so a huge value stays huge (and is refused by the caller's checks). The
// read stops at end, never in the next line.
int32_t ReadDecimal(const unsigned char *p, const unsigned char *end) {
    while (p < end && IsDecimalSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (value <= INT32_MAX) value = value * 10 + (*p - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Offset of the CR of the first CR LF in [from, m), or -1. Both bytes must
// lie within the m bytes.
int32_t FindCrlf(const unsigned char *pbData, int32_t from, int32_t m) {
    while (from < m - 1) {
        const void *cr = memchr(pbData + from, '\r', static_cast<size_t>(m - 1 - from));
        if (cr == nullptr) return -1;
        int32_t at = static_cast<int32_t>(static_cast<const unsigned char *>(cr) - pbData);
        if (pbData[at + 1] == '\n') return at;
        from = at + 1;
    }
    return -1;
}

// Length of the header (through the LF of its empty line) in the m bytes,
// or 0 while it is incomplete. Lines end at each CR LF and the first empty
// line is the first CR LF CR LF, so this is all it takes to know the header
// is complete. A match can only end at or after 'from' (the bytes before it
// were searched already), so the search starts three bytes earlier.
int32_t FindHeaderEnd(const unsigned char *pbData, int32_t m, int32_t from) {
    int32_t at = from > 3 ? from - 3 : 0;
    while ((at = FindCrlf(pbData, at, m)) >= 0) {
        if (at + 3 < m && pbData[at + 2] == '\r' && pbData[at + 3] == '\n') return at + 4;
        at += 2;
    }
    return 0;
}

int32_t SkipSpaces(const unsigned char *pbLine, int32_t lLength) {
    int32_t i = 0;
    while (i < lLength && pbLine[i] == ' ') ++i;
    return i;
}

// ---- Header ----

// The status code starts at the tenth byte of the status line (after its
// leading spaces); a shorter line leaves it unknown (-1).
void ParseStatusLine(HttpPackageParser *pParser, const unsigned char *pbLine, int32_t lLength) {
    int32_t start = SkipSpaces(pbLine, lLength);
    if (lLength - start > 9) {
        pParser->lHttpResponseValue = ReadDecimal(pbLine + start + 9, pbLine + lLength);
    }
}

// One header line without its CR LF. Only Content-Length and Connection
// matter; every other line, and a line of spaces only, is ignored.
void ParseHeaderLine(HttpPackageParser *pParser, const unsigned char *pbLine, int32_t lLength) {
    int32_t start = SkipSpaces(pbLine, lLength);
    const unsigned char *line = pbLine + start;
    const unsigned char *end = pbLine + lLength;
    int32_t length = lLength - start;
    if (length >= 16 && StartsWithKeyword(line, length, "content-length:")) {
        pParser->lContentLength = ReadDecimal(line + 15, end);
    } else if (length >= 12 && StartsWithKeyword(line, length, "connection:")) {
        const unsigned char *value = line + 11;
        if (*value == ' ') value += SkipSpaces(value, static_cast<int32_t>(end - value));
        pParser->lKeepAlive =
            StartsWithKeyword(value, static_cast<int32_t>(end - value), "keep-alive") ? 1 : 0;
    }
}

// Reads the fields of a complete header of lHeaderLength bytes.
void ParseHeader(HttpPackageParser *pParser, const unsigned char *pbHeader, int32_t lHeaderLength) {
    int32_t cr = FindCrlf(pbHeader, 0, lHeaderLength);
    ParseStatusLine(pParser, pbHeader, cr);
    int32_t lineStart = cr + 2;
    while ((cr = FindCrlf(pbHeader, lineStart, lHeaderLength)) > lineStart) {
        ParseHeaderLine(pParser, pbHeader + lineStart, cr - lineStart);
        lineStart = cr + 2;
    }
}

void ForgetReply(HttpPackageParser *pParser) {
    pParser->lHttpResponseValue = -1;
    pParser->lKeepAlive = 0;
    pParser->lContentLength = 0;
}

// Parses a complete header and decides whether its body can be taken: a
// status other than 200 is refused, and so is a body the buffer could not
// hold, whether it would be buffered or not.
int32_t TakeHeader(HttpPackageParser *pParser, const unsigned char *pbHeader,
                   int32_t lHeaderLength) {
    ParseHeader(pParser, pbHeader, lHeaderLength);
    if (pParser->lHttpResponseValue != kStatusOk) return QDVIP_PARSER_NOT_OK_STATUS;
    if (pParser->lContentLength < 0 || pParser->lContentLength > kMaxBuffer) {
        return QDVIP_PARSER_TOO_LARGE;
    }
    return 0;
}

// ---- Buffer ----

unsigned char *BufferedBytes(HttpPackageParser *pParser) {
    return pParser->pbBuffer + pParser->lDataOffset;
}

void Consume(HttpPackageParser *pParser, int32_t lCount) {
    pParser->lDataOffset += lCount;
    pParser->lDataLength -= lCount;
}

// Makes room for k more bytes behind the buffered ones, in a buffer of at
// least lTarget bytes. Growth is geometric: while a header is read the
// buffer doubles (from kFirstBufferSize), so pushing byte by byte
// reallocates only a few times; with a known body it goes straight to the
// target. The buffered bytes move to the start only when the space behind
// them is short.
int32_t Reserve(HttpPackageParser *pParser, int32_t k, int32_t lTarget) {
    int32_t length = pParser->lDataLength;
    if (k > kMaxBuffer - length) return QDVIP_PARSER_TOO_LARGE;
    if (lTarget < length + k) lTarget = length + k;
    if (pParser->pbBuffer == nullptr || pParser->lBufferSize < lTarget) {
        int32_t size = pParser->lBufferSize;
        size = size > kMaxBuffer / 2 ? kMaxBuffer : size * 2;
        if (size < lTarget) size = lTarget;
        if (size < kFirstBufferSize) size = kFirstBufferSize;
        if (size > kMaxBuffer) size = kMaxBuffer;
        unsigned char *buffer = static_cast<unsigned char *>(qd_malloc(static_cast<size_t>(size)));
        if (buffer == nullptr) {
            HttpPackageParser_NoteNoMemory(pParser);
            return QDVIP_PARSER_NO_MEMORY;
        }
        if (length > 0) memcpy(buffer, BufferedBytes(pParser), static_cast<size_t>(length));
        qd_free(pParser->pbBuffer);
        pParser->pbBuffer = buffer;
        pParser->lBufferSize = size;
        pParser->lDataOffset = 0;
    } else if (pParser->lDataOffset + length + k > pParser->lBufferSize) {
        if (length > 0)
            memmove(pParser->pbBuffer, BufferedBytes(pParser), static_cast<size_t>(length));
        pParser->lDataOffset = 0;
    }
    return 0;
}

// Appends k bytes; 0 or a negative code. Nothing is allocated for no bytes.
int32_t Append(HttpPackageParser *pParser, const unsigned char *pbData, int32_t k,
               int32_t lTarget) {
    if (k == 0) return 0;
    int32_t r = Reserve(pParser, k, lTarget);
    if (r < 0) return r;
    memcpy(BufferedBytes(pParser) + pParser->lDataLength, pbData, static_cast<size_t>(k));
    pParser->lDataLength += k;
    return 0;
}

// ---- States ----

struct Input {
    const unsigned char *pbData;
    int32_t lLength;
    void Skip(int32_t n) {
        pbData += n;
        lLength -= n;
    }
};

// State 1 with nothing buffered: a header wholly in the caller's bytes is
// used from there; the start of one is buffered. Four bytes that do not
// begin "HTTP" are no reply: refused at once rather than buffered up to
// the cap (a stray CR LF before the status line, garbage, a request).
int32_t HeaderFromInput(HttpPackageParser *pParser, Input *pIn) {
    if (pIn->lLength >= 4) {
        ForgetReply(pParser);
        if (!StartsWithKeyword(pIn->pbData, pIn->lLength, "http")) return QDVIP_PARSER_NOT_HTTP;
        int32_t searched = pIn->lLength < kMaxBuffer ? pIn->lLength : kMaxBuffer;
        int32_t headerLength = FindHeaderEnd(pIn->pbData, searched, 0);
        if (headerLength > 0) {
            int32_t r = TakeHeader(pParser, pIn->pbData, headerLength);
            if (r < 0) return r;
            pIn->Skip(headerLength);
            pParser->lState = kStateBody;
            return kStepNext;
        }
    }
    int32_t r = Append(pParser, pIn->pbData, pIn->lLength, kFirstBufferSize);
    pIn->Skip(pIn->lLength);
    return r;
}

// State 1 with bytes buffered: the header is looked for in the buffer, from
// lSearchFrom on (the bytes before were searched by earlier pushes).
int32_t HeaderFromBuffer(HttpPackageParser *pParser, Input *pIn, int32_t lSearchFrom) {
    int32_t r = Append(pParser, pIn->pbData, pIn->lLength, pParser->lDataLength + pIn->lLength);
    pIn->Skip(pIn->lLength);
    if (r < 0) return r;
    if (pParser->lDataLength < 4) return kStepWait;
    ForgetReply(pParser);
    const unsigned char *bytes = BufferedBytes(pParser);
    if (!StartsWithKeyword(bytes, pParser->lDataLength, "http")) return QDVIP_PARSER_NOT_HTTP;
    int32_t headerLength = FindHeaderEnd(bytes, pParser->lDataLength, lSearchFrom);
    if (headerLength == 0) return kStepWait;
    r = TakeHeader(pParser, bytes, headerLength);
    if (r < 0) return r;
    Consume(pParser, headerLength);
    pParser->lState = kStateBody;
    return kStepNext;
}

// The create operation's result: a negative code stays; a count of consumed
// bytes is kept within the body it was given.
int32_t CreateFrom(HttpPackageParser *pParser, const unsigned char *pbBody, int32_t lLength) {
    int32_t r = pParser->pfnCreatePackage(pParser, pbBody, lLength);
    return r > lLength ? lLength : r;
}

// State 2: gather lContentLength body bytes and make the package, straight
// from the caller's bytes when none are buffered.
int32_t Body(HttpPackageParser *pParser, Input *pIn) {
    int32_t bodyLength = pParser->lContentLength;
    int32_t buffered = pParser->lDataLength;
    if (static_cast<int64_t>(buffered) + pIn->lLength < bodyLength) {
        int32_t r = Append(pParser, pIn->pbData, pIn->lLength, bodyLength);
        pIn->Skip(pIn->lLength);
        return r;
    }
    int32_t r;
    if (buffered <= 0) {
        r = CreateFrom(pParser, pIn->pbData, bodyLength);
        if (r < 0) return r;
        pIn->Skip(r);
    } else if (buffered >= bodyLength) {
        r = Append(pParser, pIn->pbData, pIn->lLength, buffered + pIn->lLength);
        pIn->Skip(pIn->lLength);
        if (r < 0) return r;
        r = CreateFrom(pParser, BufferedBytes(pParser), bodyLength);
        if (r < 0) return r;
        Consume(pParser, r);
    } else {
        int32_t missing = bodyLength - buffered;
        r = Append(pParser, pIn->pbData, missing, bodyLength);
        if (r < 0) return r;
        pIn->Skip(missing);
        r = CreateFrom(pParser, BufferedBytes(pParser), bodyLength);
        if (r < 0) return r;
        pParser->lDataLength = 0;
        pParser->lDataOffset = 0;
    }
    pParser->lState = kStateDone;
    return kStepNext;
}

// Runs the states over the input until they wait for more bytes or fail.
int32_t Run(HttpPackageParser *pParser, Input in, int32_t lSearchFrom) {
    for (;;) {
        int32_t r;
        switch (pParser->lState) {
            case kStateNew:
                pParser->lState = kStateHeader;
                r = kStepNext;
                break;
            case kStateHeader:
                r = pParser->lDataLength != 0 ? HeaderFromBuffer(pParser, &in, lSearchFrom)
                                              : HeaderFromInput(pParser, &in);
                break;
            case kStateBody:
                r = Body(pParser, &in);
                break;
            default:  // kStateDone: only buffer until the package is popped
                r = Append(pParser, in.pbData, in.lLength, pParser->lDataLength + in.lLength);
                in.Skip(in.lLength);
                break;
        }
        if (r != kStepNext) return r;
    }
}

// Runs the states and turns any failure into the failed state.
int32_t Advance(HttpPackageParser *pParser, const unsigned char *pbData, int32_t lLength,
                int32_t lSearchFrom) {
    Input in = {pbData != nullptr ? pbData : kNoBytes, lLength};
    // A negative length cannot be buffered and counts as too much data.
    int32_t r = lLength < 0 ? QDVIP_PARSER_TOO_LARGE : Run(pParser, in, lSearchFrom);
    if (r < 0) pParser->lState = r;
    return r;
}

// ---- Operations ----

int32_t PushData(HttpPackageParser *pParser, const unsigned char *pbData, int32_t lLength) {
    if (pParser->lState < 0) return pParser->lState;
    // Bytes already buffered were searched for a header end by the pushes
    // that brought them.
    return Advance(pParser, pbData, lLength, pParser->lDataLength);
}

BasePackage *PopPackage(HttpPackageParser *pParser) {
    BasePackage *package = pParser->pPackage;
    if (package == nullptr) return nullptr;
    pParser->pPackage = nullptr;
    if (pParser->lState >= 0) {
        // Bytes buffered behind the popped reply were never searched: parse
        // them at once, so that a second reply already here is ready. A
        // failure is not reported here; the next push returns it.
        pParser->lState = kStateHeader;
        Advance(pParser, nullptr, 0, 0);
    }
    return package;
}

void Reset(HttpPackageParser *pParser) {
    SetFailedForMemory(pParser, false);
    pParser->lDataLength = 0;
    pParser->lDataOffset = 0;
    pParser->lState = kStateNew;
    if (pParser->pPackage != nullptr) {
        BasePackage *package = pParser->pPackage;
        pParser->pPackage = nullptr;
        BasePackage_Release(package);
    }
}

int32_t IsHaveData(HttpPackageParser *pParser) { return pParser->lDataLength > 0 ? 1 : 0; }

int32_t IsHavePackage(HttpPackageParser *pParser) { return pParser->pPackage != nullptr ? 1 : 0; }

void Destroy(HttpPackageParser *pParser) {
    if (pParser == nullptr) return;
    HttpPackageParser_Uninit(pParser);
    qd_free(pParser);
}

}  // namespace

HttpPackageParser *HttpPackageParser_CreateWith(const HttpPackageFactory *pFactory,
                                                HttpPackageParserCreateOperation pfnCreate) {
    HttpPackageParser *parser = static_cast<HttpPackageParser *>(qd_calloc(1, sizeof(OwnedParser)));
    if (parser == nullptr) return nullptr;
    HttpPackageParser_Init(parser, pFactory);
    parser->pfnDestroy = Destroy;
    parser->pfnCreatePackage = pfnCreate;
    return parser;
}

void HttpPackageParser_NoteNoMemory(HttpPackageParser *pParser) {
    SetFailedForMemory(pParser, true);
}

bool HttpPackageParser_FailedForMemory(const HttpPackageParser *pParser) {
    const OwnedParser *owned = Owned(pParser);
    return owned != nullptr && pParser->lState < 0 && owned->bFailedForMemory;
}

extern "C" {

void HttpPackageParser_Init(HttpPackageParser *pParser, const HttpPackageFactory *pFactory) {
    pParser->pfnPushData = PushData;
    pParser->pfnPopPackage = PopPackage;
    pParser->pfnReset = Reset;
    pParser->pfnIsHaveData = IsHaveData;
    pParser->pfnIsHavePackage = IsHavePackage;
    pParser->pfnCreatePackage = HttpPackageParser_CreatePackage;
    pParser->pFactory = pFactory;
    pParser->pPackage = nullptr;
    pParser->eExpectCommandType = QDVIP_CMD_NONE;
    pParser->pbBuffer = nullptr;
    pParser->lBufferSize = 0;
    pParser->lDataLength = 0;
    pParser->lDataOffset = 0;
    pParser->lState = kStateNew;
    pParser->lHttpResponseValue = -1;
    pParser->lContentLength = 0;
    pParser->lKeepAlive = 0;
}

void HttpPackageParser_Uninit(HttpPackageParser *pParser) {
    pParser->pfnReset(pParser);
    qd_free(pParser->pbBuffer);
    pParser->pbBuffer = nullptr;
    pParser->lBufferSize = 0;
}

HttpPackageParser *HttpPackageParser_Create(const HttpPackageFactory *pFactory) {
    return HttpPackageParser_CreateWith(pFactory, HttpPackageParser_CreatePackage);
}

int32_t HttpPackageParser_CreatePackage(HttpPackageParser *pParser, const unsigned char *pbBody,
                                        int32_t lLength) {
    if (pParser->pPackage != nullptr) return 0;
    if (pParser->eExpectCommandType == QDVIP_CMD_NONE) return QDVIP_PARSER_NO_EXPECTED_TYPE;
    BasePackage *package =
        pParser->pFactory->pfnCreate(pParser->pFactory, pParser->eExpectCommandType);
    // The numbers are the wire format's whatever the cause; an exhausted
    // heap is noted beside them.
    if (package == nullptr) {
        if (PackageFactory_HasKind(pParser->pFactory, pParser->eExpectCommandType))
            HttpPackageParser_NoteNoMemory(pParser);
        return QDVIP_PARSER_NO_KIND;
    }
    BaseHttpPackage *http = reinterpret_cast<BaseHttpPackage *>(package);
    const int32_t decoded = http->pfnDecode(package, pbBody, lLength);
    if (decoded < 0) {
        BasePackage_Release(package);
        if (decoded == PACKAGE_DECODE_NO_MEMORY) HttpPackageParser_NoteNoMemory(pParser);
        return QDVIP_PARSER_UNDECODABLE;
    }
    pParser->pPackage = package;
    return pParser->lContentLength;
}

}  // extern "C"
