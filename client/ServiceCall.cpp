// The service call sequence shared by every QDQVR_* service call, and the
// mapping of the server's result codes into the result records.
#include "client/ServiceCall.h"

#include <string.h>

#include "client/QueryingTask.h"
#include "platform/qd_mem.h"
#include "qdvip_api.h"

extern "C" {

int32_t GetServerErrorCode(uint32_t ulCode, QDVIP_COMMAND_TYPE eType) {
    if (eType == QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE && ulCode == 500) return -1;
    if ((eType == QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE ||
         eType == QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE) &&
        ulCode == 501)
        return 106;
    return static_cast<int32_t>(ulCode);
}

}  // extern "C"

int ServiceCall_IsTransportCode(int32_t lCode) {
    return lCode >= QDQVR_E_CONNECT && lCode <= QDQVR_E_CLOSED;
}

bool ServiceCall_CopyText(const char *pszText, char **ppszOut) {
    *ppszOut = nullptr;
    if (pszText == nullptr) return true;
    *ppszOut = qd_strndup(pszText, strlen(pszText));
    return *ppszOut != nullptr;
}

ServiceCallOutcome ServiceCall_Run(const ServiceCall *pCall, void *pTaskHandle, int32_t *plStatus) {
    ServiceCallOutcome out = {QDQVR_OK, 0, nullptr};
    const QueryingTask *task = static_cast<const QueryingTask *>(pTaskHandle);
    if ((pCall->ulFlags & SERVICE_CALL_NEEDS_TASK) != 0 && task == nullptr) {
        out.lCode = QDQVR_E_ARGUMENT;
        return out;
    }
    out.lCode = pCall->pfnCheckIdentity();
    if (out.lCode != QDQVR_OK) return out;
    if ((pCall->ulFlags & SERVICE_CALL_NEEDS_COMMITTED) != 0 && task->bAccelerateCommitted == 0) {
        out.lCode = QDQVR_E_NOT_COMMITTED;
        return out;
    }
    // A record that QDQVR_ConnectVipHub never set up (or that was torn
    // down) has no parser: refused before anything is touched or sent.
    HubConnection *record = pCall->pRecord;
    if (!HubConnection_IsReady(record)) {
        out.lCode = QDQVR_E_NOT_CONNECTED;
        return out;
    }

    if ((pCall->ulFlags & SERVICE_CALL_CLEAR_AFTER_SEND) == 0) out.bResultSet = 1;
    if (plStatus != nullptr) *plStatus = -1;

    QDVIP_QUERY_RESOURCE_TASK_INFO info;
    QueryingTask_BuildInfo(task, (pCall->ulFlags & SERVICE_CALL_COLLECT_FORM) != 0, &info);
    void *request = pCall->pfnCreateRequest(record->szHost, &info);
    if (request == nullptr) {
        out.lCode = QDQVR_E_NOMEM;
        return out;
    }
    CallControl_CountAttempt((pCall->ulFlags & SERVICE_CALL_COLLECT_FORM) != 0);
    out.lCode = HubConnection_SendPackage(record, request);
    QDVIP_PackageRelease(request);
    out.bResultSet = 1;
    if (out.lCode != QDQVR_OK) return out;

    void *reply = nullptr;
    int32_t status = -1;
    out.lCode = HubConnection_ReceivePackage(record, pCall->eReplyType, &reply, &status);
    if (plStatus != nullptr) *plStatus = status;
    CallControl_NoteStatus(status, (pCall->ulFlags & SERVICE_CALL_COLLECT_FORM) != 0);
    if (out.lCode != QDQVR_OK) return out;

    if (pCall->pfnConvert != nullptr) out.lCode = pCall->pfnConvert(reply, &out.pResult);
    QDVIP_PackageRelease(reply);
    return out;
}
