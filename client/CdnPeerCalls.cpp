// The CDN hub calls: which peers hold a task's resource (Shub query VIP
// CDN), and the yes-or-no form of it. When the hub names no peer, the task
// is reported to the VIP server with a collect report.
#include <string.h>

#include "client/ClientSettings.h"
#include "client/ServiceCall.h"
#include "platform/qd_mem.h"
#include "qdvip_api.h"

namespace {

void *CreateQueryVipResource(const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return QDVIP_CreateQueryVipResourcePackage(pszHost, pInfo, 1);
}

// Only the first resource is used: the request names exactly one task.
int32_t ConvertCdnPeerInfo(void *pReply, void **ppResult) {
    const QDVIP_QUERY_VIP_RESOURCE_RESPONSE *pIn =
        QDVIP_GetQueryVipPeerResourceResponsePackage(pReply);
    QDQVR_CDN_PEER_RESOURCE_INFO *pOut = static_cast<QDQVR_CDN_PEER_RESOURCE_INFO *>(
        qd_calloc(1, sizeof(QDQVR_CDN_PEER_RESOURCE_INFO)));
    if (pOut == nullptr) return QDQVR_E_NOMEM;
    pOut->lResult = pIn->usResult;
    if (pIn->lResourceCount > 0 && pIn->pResources != nullptr) {
        const VipResourceEntry &first = pIn->pResources[0];
        if (first.lPeerCount > 0 && first.pPeers != nullptr) {
            const size_t count = static_cast<size_t>(first.lPeerCount);
            pOut->pPeers = static_cast<VipPeerEntry *>(qd_calloc(count, sizeof(VipPeerEntry)));
            if (pOut->pPeers == nullptr) {
                QDQVR_DestoryCdnPeerResourceInfo(pOut);
                return QDQVR_E_NOMEM;
            }
            memcpy(pOut->pPeers, first.pPeers, count * sizeof(VipPeerEntry));
            pOut->lPeerCount = first.lPeerCount;
        }
    }
    *ppResult = pOut;
    return QDQVR_OK;
}

}  // namespace

// clang-format off
const ServiceCall g_stQueryCdnPeerCall = {
    SERVICE_CALL_CDN | SERVICE_CALL_NEEDS_TASK, CreateQueryVipResource, QDVIP_CMD_QUERY_VIP_CDN_RESPONSE, ConvertCdnPeerInfo};
// clang-format on

extern "C" {

int32_t QDQVR_QueryAccelerateCdnPeerImpl(void *pTask, QDQVR_CDN_PEER_RESOURCE_INFO **ppResult,
                                         int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_QUERY_CDN_PEER | QDQVR_CALL_ONE_ATTEMPT, pTask,
                                   ppResult, plStatus);
}

int32_t QDQVR_QueryAccelerateCdnPeer(void *pTask, QDQVR_CDN_PEER_RESOURCE_INFO **ppResult,
                                     int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_QUERY_CDN_PEER, pTask, ppResult, plStatus);
}

int32_t QDQVR_AccelerateResourceExist(void *pTask, int32_t *plExists, int32_t *plStatus) {
    if (plExists == nullptr) return QDQVR_E_ARGUMENT;
    return CallMachine_RunBlocking(QDQVR_CALL_RESOURCE_EXIST, pTask, plExists, plStatus);
}

int32_t QDQVR_DestoryCdnPeerResourceInfo(QDQVR_CDN_PEER_RESOURCE_INFO *pResult) {
    if (pResult == nullptr) return QDQVR_OK;
    qd_free(pResult->pPeers);
    qd_free(pResult);
    return QDQVR_OK;
}

}  // extern "C"
