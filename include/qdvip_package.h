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
    int32_t (*pfnEncodeHeader)(BasePackage *pPackage, int32_t lBodyLength,
                               char *pBuffer, int32_t lSize);
    /* Body bytes written; with a null buffer an upper bound; negative on
     * failure. */
    int32_t (*pfnEncodeBody)(BasePackage *pPackage, char *pBuffer, int32_t lSize);
    /* Fills the package from one received body; negative on failure. */
    int32_t (*pfnDecode)(BasePackage *pPackage, const unsigned char *pbData,
                         int32_t lLength);
    uint32_t lEncodeLengthValid;
    uint16_t usEncodeLength;
    char *pszHost;                /* owned copy, or null */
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
    BasePackage *(*pfnCreate)(const HttpPackageFactory *pFactory,
                              QDVIP_COMMAND_TYPE eType);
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

/* Results of a parser's push besides 0 (all bytes taken) and the create
 * operation's own negative codes (HttpPackageParser_CreatePackage: -1 no
 * expected type, -2 no package for it, -3 decode failed). After any negative
 * result the parser keeps returning it until it is reset. */
#define QDVIP_PARSER_NOT_OK_STATUS (-2) /* reply status other than 200 */
#define QDVIP_PARSER_NO_MEMORY (-5)     /* the buffer could not be allocated or grown */
#define QDVIP_PARSER_TOO_LARGE (-6)     /* more than QDVIP_PARSER_MAX_BUFFER bytes
                                         * would be needed: a header or stray data
                                         * that long, a Content-Length above it or
                                         * negative, bytes piling up behind an
                                         * unpopped package, a negative push length */

/* ---- Package model ---- */
QD_API int32_t BasePackage_Init(BasePackage *pPackage);
QD_API void BasePackage_Uninit(BasePackage *pPackage);
QD_API int32_t BasePackage_AddRef(BasePackage *pPackage);
QD_API int32_t BasePackage_Release(BasePackage *pPackage);
/* 1; 0 when a host was given but its copy could not be allocated (the
 * package is initialised all the same, for its creator to destroy). */
QD_API int32_t BaseHttpPackage_Init(BaseHttpPackage *pPackage, const char *pszHost);
QD_API void BaseHttpPackage_Uninit(BaseHttpPackage *pPackage);
QD_API const HttpPackageFactory *ProtocolHttpPackageFactory_GetInstance(void);
QD_API const ProtocolShubPackageFactory *ProtocolShubPackageFactory_GetInstance(void);

/* ---- HTTP request encoding ---- */
QD_API int32_t EncodeHttpRequestHeader(const char *pszMethod, const char *pszPath,
                                       const char *pszUserAgent, const char *pszHost,
                                       const char *pszCookie, int32_t lContentLength,
                                       char *pBuffer, int32_t lSize);
QD_API int32_t EncodeHttpResponseHeader(const char *pszMethod, const char *pszPath,
                                        const char *pszUserAgent, const char *pszHost,
                                        const char *pszCookie, int32_t lContentLength,
                                        char *pBuffer, int32_t lSize);

/* ---- Reply parsers ---- */
QD_API void HttpPackageParser_Init(HttpPackageParser *pParser,
                                   const HttpPackageFactory *pFactory);
QD_API void HttpPackageParser_Uninit(HttpPackageParser *pParser);
QD_API HttpPackageParser *HttpPackageParser_Create(const HttpPackageFactory *pFactory);
QD_API int32_t HttpPackageParser_CreatePackage(HttpPackageParser *pParser,
                                               const unsigned char *pbBody,
                                               int32_t lLength);
QD_API ShubPackageParser *ShubPackageParser_Create(const ProtocolShubPackageFactory *pFactory);

/* ---- Shub frame ---- */
/* As BaseHttpPackage_Init: 1, or 0 when the host could not be copied. */
QD_API int32_t BaseShubPackage_Init(BaseShubPackage *pPackage, const char *pszHost);
QD_API void BaseShubPackage_Uninit(BaseShubPackage *pPackage);
/* Encrypts a plain frame in place; the buffer must hold *plLength + 16
 * bytes. 0, -1 (null frame) or -2 (no memory). */
QD_API int32_t qd_aes_encrypt(unsigned char *pbFrame, int32_t *plLength);
/* Decrypts a wire frame in place. 0, -1, -2 or -3. */
QD_API int32_t qd_aes_decrypt(unsigned char *pbFrame, int32_t *plLength);

QD_EXTERN_C_END

#endif /* QDVIP_PACKAGE_H */
