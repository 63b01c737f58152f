/*
 * Command creators of the VIP server's HTTP commands and of the Shub query
 * VIP CDN command. Each returns a new package with one reference (release
 * it with BasePackage_Release or QDVIP_PackageRelease), or null. Task
 * records are copied. The QDVIP_Create* functions of qdvip_api.h forward
 * to these.
 */
#ifndef QDVIP_PROTOCOL_H
#define QDVIP_PROTOCOL_H

#include "qdvip_package.h"

QD_EXTERN_C_BEGIN

/* Commit accelerate ("/high_speed_channel/submit_flux"): lCount tasks;
 * info null gives none; null for a negative count or no memory. */
QD_API BasePackage *ProtocolHttpCommitAccelerate_Create(const char *pszHost,
                                                        const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                        int32_t lCount);
/* Query high speed flux ("/high_speed_channel/query_flux"): no task. */
QD_API BasePackage *ProtocolHttpQueryVipHighSpeedFlux_Create(const char *pszHost);
/* Enter the high speed channel ("/high_speed_channel/use_speedup_channel"):
 * one task, the JSON body wrapped with EnBase64. */
QD_API BasePackage *ProtocolHttpEnterHighSpeedChannelImmediate_Create(
    const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
/* The plain JSON body operation of the three above: with a null buffer an
 * upper bound of the body, else the bytes written (no NUL), or -1 (no
 * memory, or a body above its cap). Reads the client identity. */
QD_API int32_t Protocol_WrappHttpContent(BasePackage *pPackage, char *pBuffer, int32_t lLength);

/* Query VIP server ("/high_speed_channel/get_vip_url"): one flat task;
 * info null leaves it empty. */
QD_API BasePackage *ProtocolHttpQueryVipServer_Create(const char *pszHost,
                                                      const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
/* Commit collect task ("/high_speed_channel/commit_collect_resource"): one
 * task with its referring page and cookies; info null leaves it empty. */
QD_API BasePackage *ProtocolHttpCommitCollectTask_Create(
    const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);

/* Empty reply packages, as the factories make them for a parser to decode
 * into (both arguments are ignored but the host; null without memory). */
/* Commit accelerate and query flux reply (-4 and -6). */
QD_API BasePackage *ProtocolHttpCommitAccelerateResponse_Create(const char *pszHost, void *pRecord);
/* Commit collect task reply (-8): decoded, nothing kept. */
QD_API BasePackage *ProtocolHttpCommitCollectTaskResponse_Create(const char *pszHost);
/* Query VIP server reply (-2). */
QD_API BasePackage *ProtocolHttpQueryVipServerResponse_Create(const char *pszHost, void *pRecord);
/* Enter high speed channel reply (-10), unwrapped with DeBase64. */
QD_API BasePackage *ProtocolHttpEnterHighSpeedChannelImmediateResponse_Create(const char *pszHost,
                                                                              void *pRecord);

/* Shub query VIP CDN request (1003): lCount tasks named by gcid, cid and
 * size; null for a null info, a negative count or no memory. */
QD_API BasePackage *ProtocolShubQueryVipCdn_Create(const char *pszHost,
                                                   const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                   int32_t lCount);
/* Shub query VIP CDN reply (1004), empty. */
QD_API BasePackage *ProtocolShubQueryVipCdnResponse_Create(const char *pszHost, void *pRecord);

QD_EXTERN_C_END

#endif /* QDVIP_PROTOCOL_H */
