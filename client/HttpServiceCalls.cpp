// The VIP server calls on the querying task's figures: commit accelerate,
// query high speed flux and commit collect task, with their result records
// and destroy functions.
#include "client/ClientSettings.h"
#include "client/QueryingTask.h"
#include "client/ServiceCall.h"
#include "platform/qd_mem.h"
#include "qdvip_api.h"

namespace {

// The three builders share one signature so that each can sit in a ServiceCall record below. The
// trailing 1 matches the single task that pInfo describes, which is why the reply conversion looks
// at one task entry only.
void *CreateCommitAccelerate(const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return QDVIP_CreateCommitAcceleratePackage(pszHost, pInfo, 1);
}

// The task info is left unnamed because this request is built from the host alone. The parameter
// stays so that the signature fits the record.
void *CreateQueryFlux(const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *) {
    return QDVIP_CreateQueryVipHighSpeedFluxPackage(pszHost);
}

void *CreateCommitCollect(const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return QDVIP_CreateCommitCollectTaskPackage(pszHost, pInfo);
}

// Turns the parsed reply into a record the caller owns and later gives to
// QDQVR_DestroyAcceleratePayStatus. The return value speaks only for the conversion: a refusal by
// the server still returns QDQVR_OK and shows in lResult.
int32_t ConvertAcceleratePayStatus(void *pReply, void **ppResult) {
    const QDVIP_COMMIT_ACCELERATE_RESPONSE *pIn = QDVIP_GetCommitAccelerateResponsePackage(pReply);
    QDQVR_ACCELERATE_PAY_STATUS *pOut = static_cast<QDQVR_ACCELERATE_PAY_STATUS *>(
        qd_calloc(1, sizeof(QDQVR_ACCELERATE_PAY_STATUS)));
    if (pOut == nullptr) return QDQVR_E_NOMEM;
    // The server's number is mapped together with the reply's command type, so lResult holds the
    // mapped code and not the raw one.
    pOut->lResult = GetServerErrorCode(static_cast<uint32_t>(pIn->lResult),
                                       QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE);
    pOut->lTokenError = pIn->lTokenError;
    // A failed copy is only noted here, so that both texts share the one clean-up below.
    bool ok = ServiceCall_CopyText(pIn->pszMessage, &pOut->pszMessage);
    pOut->llCapacity = pIn->llCapacity;
    pOut->llRemain = pIn->llRemain;
    pOut->llNeeded = pIn->llNeeded;
    pOut->wReserved = pIn->wReserved;
    // The request carries exactly one task: only the first entry is copied.
    if (pIn->lTaskCount > 0 && pIn->pTasks != nullptr) {
        // Without a task entry this block is skipped and the task fields keep the zeros of
        // qd_calloc, so byTaskExist reads 0 and pszTaskDesc is null.
        const AccelerateTaskEntry &task = pIn->pTasks[0];
        pOut->llTaskNeeded = task.llNeeded;
        pOut->byTaskExist = task.byExist;
        pOut->ulTaskCode = task.wCode;
        // The copy stands left of && so that it runs even after the message copy failed. With ok
        // false from the message and true from this copy, the result is still false and the whole
        // record is dropped.
        ok = ServiceCall_CopyText(task.pszDesc, &pOut->pszTaskDesc) && ok;
    }
    if (!ok) {
        // Frees the record with whichever text was copied. *ppResult has not been written yet, so
        // no freed pointer reaches the caller.
        QDQVR_DestroyAcceleratePayStatus(pOut);
        return QDQVR_E_NOMEM;
    }
    *ppResult = pOut;
    return QDQVR_OK;
}

// The flux reply comes in the same structure as the commit accelerate reply, but only the result,
// token error, capacity, remainder and message are taken over.
int32_t ConvertFluxResult(void *pReply, void **ppResult) {
    const QDVIP_COMMIT_ACCELERATE_RESPONSE *pIn =
        QDVIP_GetQueryVipHighSpeedFluxResponsePackage(pReply);
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *pOut = static_cast<QUERY_VIP_HIGH_SPEED_FLUX_RESULT *>(
        qd_calloc(1, sizeof(QUERY_VIP_HIGH_SPEED_FLUX_RESULT)));
    if (pOut == nullptr) return QDQVR_E_NOMEM;
    pOut->lResult = GetServerErrorCode(static_cast<uint32_t>(pIn->lResult),
                                       QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE);
    pOut->lTokenError = pIn->lTokenError;
    pOut->llCapacity = pIn->llCapacity;
    pOut->llRemain = pIn->llRemain;
    if (!ServiceCall_CopyText(pIn->pszMessage, &pOut->pszMessage)) {
        QDQVR_DestroyQueryVipHighSpeedFluxResult(pOut);
        return QDQVR_E_NOMEM;
    }
    *ppResult = pOut;
    return QDQVR_OK;
}

}  // namespace

// clang-format off
const ServiceCall g_stCommitAccelerateCall = {
    SERVICE_CALL_NEEDS_TASK | SERVICE_CALL_CLEAR_AFTER_SEND, CreateCommitAccelerate,
    QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE, ConvertAcceleratePayStatus};

// Has no SERVICE_CALL_NEEDS_TASK, unlike the other two records here, which fits the null task its
// entry points pass.
const ServiceCall g_stQueryFluxCall = {
    SERVICE_CALL_CLEAR_AFTER_SEND, CreateQueryFlux, QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE, ConvertFluxResult};

// The reply carries no record: it is released unread.
const ServiceCall g_stCommitCollectCall = {
    SERVICE_CALL_NEEDS_TASK | SERVICE_CALL_COLLECT_FORM, CreateCommitCollect,
    QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE, nullptr};
// clang-format on

extern "C" {

// The one-attempt flag travels in the same integer as the call number, so a call number must not
// use that bit.
int32_t QDQVR_CommitAccelerateImpl(void *pTask, QDQVR_ACCELERATE_PAY_STATUS **ppResult,
                                   int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_COMMIT_ACCELERATE | QDQVR_CALL_ONE_ATTEMPT, pTask,
                                   ppResult, plStatus);
}

int32_t QDQVR_CommitAccelerate(void *pTask, QDQVR_ACCELERATE_PAY_STATUS **ppResult,
                               int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_COMMIT_ACCELERATE, pTask, ppResult, plStatus);
}

// The texts are reached through the record, so they go first. The caller's own pointer is not
// cleared and must not be used or destroyed again.
int32_t QDQVR_DestroyAcceleratePayStatus(QDQVR_ACCELERATE_PAY_STATUS *pResult) {
    if (pResult == nullptr) return QDQVR_OK;
    qd_free(pResult->pszMessage);
    qd_free(pResult->pszTaskDesc);
    qd_free(pResult);
    return QDQVR_OK;
}

int32_t QDQVR_QueryVipHighSpeedFluxImpl(QUERY_VIP_HIGH_SPEED_FLUX_RESULT **ppResult,
                                        int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_QUERY_FLUX | QDQVR_CALL_ONE_ATTEMPT, nullptr,
                                   ppResult, plStatus);
}

int32_t QDQVR_QueryVipHighSpeedFlux(QUERY_VIP_HIGH_SPEED_FLUX_RESULT **ppResult,
                                    int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_QUERY_FLUX, nullptr, ppResult, plStatus);
}

int32_t QDQVR_DestroyQueryVipHighSpeedFluxResult(QUERY_VIP_HIGH_SPEED_FLUX_RESULT *pResult) {
    if (pResult == nullptr) return QDQVR_OK;
    qd_free(pResult->pszMessage);
    qd_free(pResult);
    return QDQVR_OK;
}

// Takes no result or status pointer: the collect call has no converter, so the return code is all
// the caller learns.
int32_t QDQVR_CommitCollectTaskImpl(void *pTask) {
    return CallMachine_RunBlocking(QDQVR_CALL_COMMIT_COLLECT | QDQVR_CALL_ONE_ATTEMPT, pTask,
                                   nullptr, nullptr);
}

// The collect report is made once: no second attempt.
int32_t QDQVR_CommitCollectTask(void *pTask) {
    return CallMachine_RunBlocking(QDQVR_CALL_COMMIT_COLLECT, pTask, nullptr, nullptr);
}

}  // extern "C"
