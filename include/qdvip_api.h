/*
 * Package API: the flat QDVIP_* functions over packages and parsers, and
 * the process-wide client identity that every request carries.
 *
 * Packages and parsers cross this API as untyped handles. Whoever holds a
 * package handle holds one reference and gives it back with
 * QDVIP_PackageRelease. A host doing its own networking can use this layer
 * alone: encode a request, send its bytes, push what arrives into a parser,
 * pop the reply package and read its record.
 */
#ifndef QDVIP_API_H
#define QDVIP_API_H

#include "qdvip_types.h"

QD_EXTERN_C_BEGIN

/* ---- Client identity (read by every request encoder) ---- */
QD_API extern char g_szCorvaneVersion[64];
QD_API extern char g_szPeerId[17];
QD_API extern char g_szPartnerId[1024];
QD_API extern int32_t g_lPartnerIdLength;
QD_API extern char g_szAccessToken[1024];
QD_API extern int32_t g_lAccessTokenLength;

/* Each setter copies its argument with a bound and keeps the buffer
 * terminated; a null argument changes nothing. */
QD_API void QDVIP_SetCorvaneVersion(const char *pszVersion);
QD_API void QDVIP_SetPeerId(const unsigned char *pbPeerId); /* 16 bytes */
QD_API void QDVIP_SetPartnerId(const char *pszPartnerId);
QD_API void QDVIP_SetUserAccessToken(const char *pszAccessToken);

/* ---- Packages ---- */
QD_API int32_t QDVIP_PackageAddRef(void *pPackage);
QD_API int32_t QDVIP_PackageRelease(void *pPackage);
QD_API int32_t QDVIP_GetPackageEncodeLength(void *pPackage);
QD_API int32_t QDVIP_EncodePackage(void *pPackage, char *pBuffer, int32_t lSize);
QD_API ShubPackageHeader *QDVIP_GetPackageHeader(void *pPackage);
QD_API QDVIP_COMMAND_TYPE QDVIP_GetCommandType(void *pPackage);

/* ---- Parsers ---- */
QD_API void *QDVIP_CreateShubPackageParser(void);
QD_API void *QDVIP_CreateHttpPackageParser(void);
QD_API void QDVIP_DestroyPackageParser(void *pParser);
QD_API void QDVIP_ResetPackageParser(void *pParser);
QD_API void QDVIP_PackageParserSetExpectCommandType(void *pParser, QDVIP_COMMAND_TYPE eType);
QD_API int32_t QDVIP_PushPackageData(void *pParser, const unsigned char *pbData, int32_t lLength);
QD_API int32_t QDVIP_IsHavePackage(void *pParser);
QD_API void *QDVIP_PopPackage(void *pParser);
QD_API int32_t QDVIP_GetHttpResponseValue(void *pParser);
QD_API int32_t QDVIP_IsKeepAlive(void *pParser);

/* ---- Request creators: a new package with one reference, or null ---- */
QD_API void *QDVIP_CreateCommitAcceleratePackage(const char *pszHost,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                 int32_t lCount);
QD_API void *QDVIP_CreateQueryVipHighSpeedFluxPackage(const char *pszHost);
QD_API void *QDVIP_CreateEnterHighSpeedChannelImmediatePackage(
    const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
QD_API void *QDVIP_CreateQueryVipServerPackage(const char *pszHost,
                                               const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
QD_API void *QDVIP_CreateCommitCollectTaskPackage(const char *pszHost,
                                                  const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
QD_API void *QDVIP_CreateQueryVipResourcePackage(const char *pszHost,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                 int32_t lCount);

/* ---- Reply getters: the record inside the reply package (no kind test) ---- */
QD_API QDVIP_COMMIT_ACCELERATE_RESPONSE *QDVIP_GetCommitAccelerateResponsePackage(void *pPackage);
QD_API QDVIP_COMMIT_ACCELERATE_RESPONSE *QDVIP_GetQueryVipHighSpeedFluxResponsePackage(void *pPackage);
QD_API QDVIP_QUERY_VIP_SERVER_RESPONSE *QDVIP_GetQueryVipServerResponsePackage(void *pPackage);
QD_API QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *
QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(void *pPackage);
QD_API QDVIP_QUERY_VIP_RESOURCE_RESPONSE *QDVIP_GetQueryVipPeerResourceResponsePackage(void *pPackage);

QD_EXTERN_C_END

#endif /* QDVIP_API_H */
