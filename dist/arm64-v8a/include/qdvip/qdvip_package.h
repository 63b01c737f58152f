/*
 * Package model and framing: reference-counted packages with their
 * operations stored in the record, the two package factories, HTTP request
 * encoding, the incremental reply parsers and the Shub frame.
 *
 * These are the building blocks under the QDVIP_* package API. A package
 * record begins with its base record, so a pointer to any package is also a
 * pointer to its BasePackage (and, for Shub packages, to its
 * BaseHttpPackage).
 */
#ifndef QDVIP_PACKAGE_H
#define QDVIP_PACKAGE_H

#include "qdvip_types.h"

QD_EXTERN_C_BEGIN

typedef struct BasePackage BasePackage;

/* Every package: reference count and the three generic operations. */
struct BasePackage {
    /* Frees everything the package owns and the record; returns 0. */
    int32_t (*pfnDestroy)(BasePackage *pPackage);
    /* Bytes a buffer needs to hold the encoded package. */
    int32_t (*pfnGetEncodeLength)(BasePackage *pPackage, int32_t lUseCached);
    /* Encoded length; a value above lSize when the buffer was short; -1. */
    int32_t (*pfnEncode)(BasePackage *pPackage, char *pBuffer, int32_t lSize);
    int32_t lRefCount;
};

/* A package framed as one HTTP message. */
typedef struct BaseHttpPackage {
    BasePackage stBase;
    /* Header for a body of lBodyLength bytes; with a null buffer an upper
     * bound of its length. */
    int32_t (*pfnEncodeHeader)(BasePackage *pPackage, int32_t lBodyLength, char *pBuffer,
                               int32_t lSize);
    /* Body bytes written; with a null buffer an upper bound; negative on
     * failure. */
    int32_t (*pfnEncodeBody)(BasePackage *pPackage, char *pBuffer, int32_t lSize);
    /* Fills the package from one received body; negative on failure. */
    int32_t (*pfnDecode)(BasePackage *pPackage, const unsigned char *pbData, int32_t lLength);
    uint32_t lEncodeLengthValid;
    uint16_t usEncodeLength;
    char *pszHost; /* owned copy, or null */
} BaseHttpPackage;

/* A Shub package: an HTTP package whose body is an encrypted frame. */
typedef struct BaseShubPackage {
    BaseHttpPackage stHttp;
    /* Writes the command's binary body; with a null buffer its length. */
    int32_t (*pfnEncodeShubBody)(BasePackage *pPackage, unsigned char *pbBuffer);
    /* Reads the command's binary body; bytes consumed or negative. */
    int32_t (*pfnDecodeShubBody)(BasePackage *pPackage, const unsigned char *pbData,
                                 int32_t lLength);
    ShubPackageHeader stHeader;
} BaseShubPackage;

/* Makes an empty reply (or request) package for a command type. */
typedef struct HttpPackageFactory HttpPackageFactory;
struct HttpPackageFactory {
    BasePackage *(*pfnCreate)(const HttpPackageFactory *pFactory, QDVIP_COMMAND_TYPE eType);
};
typedef HttpPackageFactory ProtocolShubPackageFactory;

/* A package's owned copy of one QDVIP_QUERY_RESOURCE_TASK_INFO. */
typedef struct ResourceTaskItem {
    int16_t sCidLength;
    unsigned char abCid[20];
    int16_t sGcidLength;
    unsigned char abGcid[20];
    uint64_t ullFileSize;
    int16_t sFileNameLength;
    char *pszFileName;
    int16_t sUrlLength;
    char *pszUrl;
    int16_t sReferUrlLength;
    char *pszReferUrl;
    int16_t sCookiesLength;
    char *pszCookies;
} ResourceTaskItem;

/* Incremental HTTP reply parser; the Shub parser is the same record with
 * another create operation. */
typedef struct HttpPackageParser HttpPackageParser;
struct HttpPackageParser {
    int32_t (*pfnPushData)(HttpPackageParser *pParser, const unsigned char *pbData,
                           int32_t lLength);
    BasePackage *(*pfnPopPackage)(HttpPackageParser *pParser);
    void (*pfnReset)(HttpPackageParser *pParser);
    int32_t (*pfnIsHaveData)(HttpPackageParser *pParser);
    int32_t (*pfnIsHavePackage)(HttpPackageParser *pParser);
    void (*pfnDestroy)(HttpPackageParser *pParser);
    int32_t (*pfnCreatePackage)(HttpPackageParser *pParser, const unsigned char *pbBody,
                                int32_t lLength);
    const HttpPackageFactory *pFactory;
    BasePackage *pPackage;
    QDVIP_COMMAND_TYPE eExpectCommandType;
    unsigned char *pbBuffer;
    int32_t lBufferSize;
    int32_t lDataLength;
    int32_t lDataOffset;
    int32_t lState; /* 0 to 3, or the failure code until reset */
    int32_t lHttpResponseValue;
    int32_t lContentLength;
    int32_t lKeepAlive;
};
typedef HttpPackageParser ShubPackageParser;

/* Most bytes a parser buffers (header and body of one reply, plus what
 * follows it). A server that sends more is refused rather than allowed to
 * grow the buffer without end. */
#define QDVIP_PARSER_MAX_BUFFER (1024 * 1024)

/* Results of a parser's push besides 0 (all bytes taken). After any
 * negative result the parser keeps returning it until it is reset.
 *
 * The wire format fixes -1 to -4 for the steps that make the reply
 * package, whatever made the step fail: an allocation that fails there
 * gives the step's code, like a reply the step refuses. So the numbers
 * mean more than one thing: -2 is a reply status other than 200
 * (QDVIP_PARSER_NOT_OK_STATUS), bytes that cannot start a reply
 * (QDVIP_PARSER_NOT_HTTP) and, from the HTTP parser's create operation,
 * "no package for the expected type" (QDVIP_PARSER_NO_KIND); -1 is "no
 * expected type" from the HTTP parser (QDVIP_PARSER_NO_EXPECTED_TYPE) but
 * "no memory for the frame copy" from the Shub parser
 * (QDVIP_SHUB_PARSER_NO_MEMORY). Of the numbers the library chose itself,
 * -5 is no memory for the parser's own buffer and -6 a reply too large,
 * in both parsers. Whether a failure came from an exhausted heap the
 * query client learns from the parser itself, not from the number. */
#define QDVIP_PARSER_NO_EXPECTED_TYPE (-1)   /* HTTP parser: no expected type set */
#define QDVIP_PARSER_NOT_OK_STATUS (-2)      /* reply status other than 200 */
#define QDVIP_PARSER_NOT_HTTP (-2)           /* four bytes that do not start "HTTP" (status -1) */
#define QDVIP_PARSER_NO_KIND (-2)            /* HTTP parser: no package for the expected type */
#define QDVIP_PARSER_UNDECODABLE (-3)        /* HTTP parser: the body does not decode */
#define QDVIP_SHUB_PARSER_NO_MEMORY (-1)     /* Shub parser: no memory for the frame copy */
#define QDVIP_SHUB_PARSER_NOT_DECRYPTED (-2) /* Shub parser: the frame does not decrypt */
#define QDVIP_SHUB_PARSER_NO_KIND (-3)       /* Shub parser: no kind for the frame's type */
#define QDVIP_SHUB_PARSER_UNDECODABLE (-4)   /* Shub parser: the frame does not decode */
#define QDVIP_PARSER_NO_MEMORY (-5)          /* no memory for the parser's buffer */
#define QDVIP_PARSER_TOO_LARGE                      \
    (-6) /* more than QDVIP_PARSER_MAX_BUFFER bytes \
          * would be needed: a header or stray data \
          * that long, a Content-Length above it or \
          * negative, bytes piling up behind an     \
          * unpopped package, a negative push length */

/* ---- Package model ----
 * For writers of a package kind; hosts use the QDVIP_* API instead. */
/* Sets the reference count to 1 (the creator's reference); returns 1. */
QD_API int32_t BasePackage_Init(BasePackage *pPackage);
/* The base's part of a destroy operation; owns nothing, does nothing. */
QD_API void BasePackage_Uninit(BasePackage *pPackage);
/* Takes one more reference; the new count. */
QD_API int32_t BasePackage_AddRef(BasePackage *pPackage);
/* Gives one reference back; the new count. At 0 the package's own
 * pfnDestroy runs and the package is gone. */
QD_API int32_t BasePackage_Release(BasePackage *pPackage);
/* BasePackage_Init, the default encode length and encode operations, and
 * an owned copy of the host (at most 255 bytes). The kind's creator installs
 * its other operations. Returns 1; 0 when a host was given but its copy
 * could not be allocated (the package is initialised all the same, for its
 * creator to destroy: a request must not go out with an empty Host). */
QD_API int32_t BaseHttpPackage_Init(BaseHttpPackage *pPackage, const char *pszHost);
/* Frees the host copy, then BasePackage_Uninit. */
QD_API void BaseHttpPackage_Uninit(BaseHttpPackage *pPackage);
/* The process-wide factory of the VIP server's package kinds (command
 * types -2 to -10); its pfnCreate gives a new empty package or null. */
QD_API const HttpPackageFactory *ProtocolHttpPackageFactory_GetInstance(void);
/* The process-wide factory of the Shub kinds (1003 and 1004). */
QD_API const ProtocolShubPackageFactory *ProtocolShubPackageFactory_GetInstance(void);

/* ---- HTTP request encoding ---- */
/* Writes the eight-line request header ("<method> <path> HTTP/1.1", then
 * Content-Type, Connection: Keep-Alive, Accept, User-Agent, Host, Cookie,
 * Content-Length, and the empty line; null texts are empty) and a NUL into
 * pBuffer. The header length without the NUL, or -1 when it and its NUL do
 * not fit lSize (the buffer then holds an empty text). With a null buffer:
 * an upper bound of the length, lSize ignored. */
QD_API int32_t EncodeHttpRequestHeader(const char *pszMethod, const char *pszPath,
                                       const char *pszUserAgent, const char *pszHost,
                                       const char *pszCookie, int32_t lContentLength, char *pBuffer,
                                       int32_t lSize);
/* The header writer of reply packages, which are never encoded: writes
 * nothing and returns 0. */
QD_API int32_t EncodeHttpResponseHeader(const char *pszMethod, const char *pszPath,
                                        const char *pszUserAgent, const char *pszHost,
                                        const char *pszCookie, int32_t lContentLength,
                                        char *pBuffer, int32_t lSize);

/* ---- Reply parsers ---- */
/* Prepares a parser record the caller allocated: the HTTP operations, no
 * buffer, no expected type, status -1. Sets no pfnDestroy. */
QD_API void HttpPackageParser_Init(HttpPackageParser *pParser, const HttpPackageFactory *pFactory);
/* Resets the parser (releasing a reply not popped) and frees its buffer. */
QD_API void HttpPackageParser_Uninit(HttpPackageParser *pParser);
/* A new VIP server reply parser over the factory (not owned), freed with
 * its pfnDestroy; null without memory. */
QD_API HttpPackageParser *HttpPackageParser_Create(const HttpPackageFactory *pFactory);
/* The HTTP parser's create operation: makes the expected kind from one
 * complete body. The body length consumed (0 when a package already
 * waits), or -1 (no expected type), -2 (no kind for it, or no memory for
 * the package), -3 (the body does not decode, or no memory for what it
 * keeps). */
QD_API int32_t HttpPackageParser_CreatePackage(HttpPackageParser *pParser,
                                               const unsigned char *pbBody, int32_t lLength);
/* A new CDN hub reply parser: decrypts each body and makes the kind its
 * frame names. Create codes: -1 no memory for the frame copy, -2 the frame
 * does not decrypt (also for want of memory for the cipher), -3 no kind for
 * its command type (also for want of memory for the package), -4 its body
 * does not decode (also for want of memory for what it keeps). */
QD_API ShubPackageParser *ShubPackageParser_Create(const ProtocolShubPackageFactory *pFactory);

/* ---- Shub frame ---- */
/* BaseHttpPackage_Init, the Shub header, body and decode operations, a
 * cleared header and the next process-wide sequence number (from 1; taken
 * atomically, so threads making packages at once never share one).
 * The command's creator fills the rest of the header. Returns 1, or 0 when
 * the host could not be copied (as BaseHttpPackage_Init). */
QD_API int32_t BaseShubPackage_Init(BaseShubPackage *pPackage, const char *pszHost);
/* BaseHttpPackage_Uninit. */
QD_API void BaseShubPackage_Uninit(BaseShubPackage *pPackage);
/* Encrypts a plain frame in place: pads and encrypts everything after the
 * first 12 bytes under MD5(first 8 bytes) and writes the cipher length at
 * offset 8. The buffer must hold *plLength + 16 bytes; *plLength becomes
 * the wire length. 0, -1 (null frame, or under 12 bytes) or -2 (no
 * memory). */
QD_API int32_t qd_aes_encrypt(unsigned char *pbFrame, int32_t *plLength);
/* Decrypts a wire frame in place and drops its padding; *plLength becomes
 * the plain length. 0, -1 (null frame, no cipher block, bad padding), -2
 * (cipher length not a multiple of 16) or -3 (no memory). */
QD_API int32_t qd_aes_decrypt(unsigned char *pbFrame, int32_t *plLength);

QD_EXTERN_C_END

#endif /* QDVIP_PACKAGE_H */
