// The service call sequence shared by every QDQVR_* service call, and the
// mapping of the server's result codes into the result records.
#include "client/ServiceCall.h"

#include <string.h>

#include "client/ClientSettings.h"
#include "client/QueryingTask.h"
#include "platform/qd_mem.h"
#include "qdvip_api.h"

extern "C" {

// Remaps two codes, each just for the reply types named, and passes the rest through: 500 becomes
// -1 for a query VIP server reply but stays 500 for a commit accelerate reply, where 501 becomes
// 106.
int32_t GetServerErrorCode(uint32_t ulCode, QDVIP_COMMAND_TYPE eType) {
    if (eType == QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE && ulCode == 500) return -1;
    if ((eType == QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE ||
         eType == QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE) &&
        ulCode == 501)
        return 106;
    return static_cast<int32_t>(ulCode);
}

}  // extern "C"

// A plain range test: it holds while the transport codes stay contiguous from 101 to 108.
// QDQVR_E_NOT_CONNECTED lies in that range, so a record refused as not ready by
// ServiceCall_Prepare counts as a transport failure too.
int ServiceCall_IsTransportCode(int32_t lCode) {
    return lCode >= QDQVR_E_CONNECT && lCode <= QDQVR_E_CLOSED;
}

bool ServiceCall_CopyText(const char *pszText, char **ppszOut) {
    *ppszOut = nullptr;
    if (pszText == nullptr) return true;
    *ppszOut = qd_strndup(pszText, qd_strlen(pszText));
    return *ppszOut != nullptr;
}

void *ServiceCall_Prepare(CallState *pState, const ServiceCall *pCall, void *pTaskHandle,
                          HubConnection *pRecord, int32_t *plStatus, ServiceCallOutcome *pOut) {
    ServiceCallOutcome &out = *pOut;
    out = {QDQVR_OK, 0, nullptr};
    const QueryingTask *task = static_cast<const QueryingTask *>(pTaskHandle);
    if ((pCall->ulFlags & SERVICE_CALL_NEEDS_TASK) != 0 && task == nullptr) {
        out.lCode = QDQVR_E_ARGUMENT;
        return nullptr;
    }
    const bool cdn = (pCall->ulFlags & SERVICE_CALL_CDN) != 0;
    out.lCode = cdn ? ClientSettings_CheckCdnIdentity() : ClientSettings_CheckHttpIdentity();
    if (out.lCode != QDQVR_OK) return nullptr;
    if ((pCall->ulFlags & SERVICE_CALL_NEEDS_COMMITTED) != 0 &&
        __atomic_load_n(&task->bAccelerateCommitted, __ATOMIC_RELAXED) == 0) {
        out.lCode = QDQVR_E_NOT_COMMITTED;
        return nullptr;
    }
    // A record that QDQVR_ConnectVipHub never set up (or that was torn
    // down) has no parser: refused before anything is touched or sent.
    if (!HubConnection_IsReady(pRecord)) {
        out.lCode = QDQVR_E_NOT_CONNECTED;
        return nullptr;
    }

    if ((pCall->ulFlags & SERVICE_CALL_CLEAR_AFTER_SEND) == 0) out.bResultSet = 1;
    if (plStatus != nullptr) *plStatus = -1;

    QDVIP_QUERY_RESOURCE_TASK_INFO info;
    QueryingTask_BuildInfo(task, (pCall->ulFlags & SERVICE_CALL_COLLECT_FORM) != 0, &info);
    void *request = pCall->pfnCreateRequest(pRecord->szHost, &info);
    if (request == nullptr) {
        out.lCode = QDQVR_E_NOMEM;
        return nullptr;
    }
    CallControl_CountAttempt(pState, (pCall->ulFlags & SERVICE_CALL_COLLECT_FORM) != 0);
    return request;
}

void ServiceCall_Sent(void *pRequest, int32_t lCode, ServiceCallOutcome *pOut) {
    QDVIP_PackageRelease(pRequest);
    pOut->bResultSet = 1;
    pOut->lCode = lCode;
}

void ServiceCall_Received(CallState *pState, const ServiceCall *pCall, int32_t lCode, void *pReply,
                          int32_t lStatus, int32_t *plStatus, ServiceCallOutcome *pOut) {
    if (plStatus != nullptr) *plStatus = lStatus;
    CallControl_NoteStatus(pState, lStatus, (pCall->ulFlags & SERVICE_CALL_COLLECT_FORM) != 0);
    pOut->lCode = lCode;
    if (lCode != QDQVR_OK) return;
    if (pCall->pfnConvert != nullptr) pOut->lCode = pCall->pfnConvert(pReply, &pOut->pResult);
    QDVIP_PackageRelease(pReply);
}

HubConnection *ServiceCall_Record(const ServiceCall *pCall) {
    return (pCall->ulFlags & SERVICE_CALL_CDN) != 0 ? &g_CdnManager : &g_VipClientInterface;
}
