/*
 * Command creators of the VIP server's HTTP commands and of the Shub query
 * VIP CDN command. Each returns a new package with one reference, or null.
 * The QDVIP_Create* functions of qdvip_api.h forward to these.
 */
#ifndef QDVIP_PROTOCOL_H
#define QDVIP_PROTOCOL_H

#include "qdvip_package.h"

QD_EXTERN_C_BEGIN

/* Accelerate family (commit accelerate, query flux, enter channel). */
QD_API BasePackage *ProtocolHttpCommitAccelerate_Create(const char *pszHost,
                                                        const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                        int32_t lCount);
QD_API BasePackage *ProtocolHttpQueryVipHighSpeedFlux_Create(const char *pszHost);
QD_API BasePackage *ProtocolHttpEnterHighSpeedChannelImmediate_Create(
    const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
/* The plain JSON body operation of the accelerate family. */
QD_API int32_t Protocol_WrappHttpContent(BasePackage *pPackage, char *pBuffer, int32_t lLength);

QD_API BasePackage *ProtocolHttpQueryVipServer_Create(const char *pszHost,
                                                      const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
QD_API BasePackage *ProtocolHttpCommitCollectTask_Create(const char *pszHost,
                                                         const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);

/* Reply packages (the record argument is ignored). */
QD_API BasePackage *ProtocolHttpCommitAccelerateResponse_Create(const char *pszHost, void *pRecord);
QD_API BasePackage *ProtocolHttpCommitCollectTaskResponse_Create(const char *pszHost);
QD_API BasePackage *ProtocolHttpQueryVipServerResponse_Create(const char *pszHost, void *pRecord);
QD_API BasePackage *ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(const char *pszHost,
                                                                              void *pRecord);

/* Shub query VIP CDN (1003) and its reply (1004). */
QD_API BasePackage *ProtocolShubQueryVipCdn_Create(const char *pszHost,
                                                   const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                   int32_t lCount);
QD_API BasePackage *ProtocolShubQueryVipCdnResponse_Create(const char *pszHost, void *pRecord);

QD_EXTERN_C_END

#endif /* QDVIP_PROTOCOL_H */
