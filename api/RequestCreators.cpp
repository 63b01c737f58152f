// The package API's creators of the VIP server's HTTP requests. Each
// forwards its arguments unchanged to the command's creator and hands back
// the new package, with its one reference, as an untyped handle.
#include "qdvip_api.h"
#include "qdvip_protocol.h"

extern "C" {

void *QDVIP_CreateCommitAcceleratePackage(const char *pszHost,
                                          const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                          int32_t lCount) {
    return ProtocolHttpCommitAccelerate_Create(pszHost, pInfo, lCount);
}

void *QDVIP_CreateQueryVipHighSpeedFluxPackage(const char *pszHost) {
    return ProtocolHttpQueryVipHighSpeedFlux_Create(pszHost);
}

void *QDVIP_CreateEnterHighSpeedChannelImmediatePackage(
    const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return ProtocolHttpEnterHighSpeedChannelImmediate_Create(pszHost, pInfo);
}

void *QDVIP_CreateQueryVipServerPackage(const char *pszHost,
                                        const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return ProtocolHttpQueryVipServer_Create(pszHost, pInfo);
}

void *QDVIP_CreateCommitCollectTaskPackage(const char *pszHost,
                                           const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return ProtocolHttpCommitCollectTask_Create(pszHost, pInfo);
}

}  // extern "C"
