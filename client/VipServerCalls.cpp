// The VIP server calls of a committed or channel-bound task: query VIP
// server (allowed only after a successful commit accelerate) and enter the
// high speed channel immediately (with a collect report when the service
// names no peer), with their result records and destroy functions.
#include <string.h>

#include "client/ClientSettings.h"
#include "client/ServiceCall.h"
#include "platform/qd_mem.h"
#include "qdvip_api.h"

namespace {

void *CreateQueryVipServer(const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return QDVIP_CreateQueryVipServerPackage(pszHost, pInfo);
}

void *CreateEnterChannel(const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    return QDVIP_CreateEnterHighSpeedChannelImmediatePackage(pszHost, pInfo);
}

// Builds a record that shares no text with the reply, which is released right after. *ppResult is
// written on full success alone, so a failure leaves it as it was.
int32_t ConvertVipServerResult(void *pReply, void **ppResult) {
    const QDVIP_QUERY_VIP_SERVER_RESPONSE *pIn = QDVIP_GetQueryVipServerResponsePackage(pReply);
    // Zeroed, so a text not copied yet is null when the destroy function reaches it.
    QDQVR_QUERY_VIP_SERVER_RESULT *pOut = static_cast<QDQVR_QUERY_VIP_SERVER_RESULT *>(
        qd_calloc(1, sizeof(QDQVR_QUERY_VIP_SERVER_RESULT)));
    if (pOut == nullptr) return QDQVR_E_NOMEM;
    // The one field that is mapped: a server result of 500 reaches the host as -1, while 0 stays
    // 0.
    pOut->lResult = GetServerErrorCode(static_cast<uint32_t>(pIn->lResult),
                                       QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE);
    pOut->lTokenError = pIn->lTokenError;
    bool ok = ServiceCall_CopyText(pIn->pszMessage, &pOut->pszMessage);
    // The copy stands left of && so that it runs even after an earlier one failed; ok just
    // remembers the failure for the single cleanup below.
    ok = ServiceCall_CopyText(pIn->pszVipUrl, &pOut->pszVipUrl) && ok;
    ok = ServiceCall_CopyText(pIn->pszCookie, &pOut->pszCookie) && ok;
    if (!ok) {
        QDQVR_DestoryQueryVipServerResult(pOut);
        return QDQVR_E_NOMEM;
    }
    *ppResult = pOut;
    return QDQVR_OK;
}

// Fills the channel result in the documented order. On a failed
// allocation the counts cover exactly the entries and texts made, so the
// destroy function frees what is there.
bool FillChannelResult(const QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *pIn,
                       QDQVR_QUERY_VIP_RESOURCE_RESULT *pOut) {
    // Taken as sent, without GetServerErrorCode: a 500 stays 500 here, unlike in
    // ConvertVipServerResult.
    pOut->lResult = pIn->lResult;
    pOut->lTokenError = pIn->lTokenError;
    pOut->ulCode = pIn->wCode;
    pOut->llCapacity = pIn->llCapacity;
    pOut->llRemain = pIn->llRemain;
    pOut->llNeeded = pIn->llNeeded;
    bool ok = ServiceCall_CopyText(pIn->pszMessage, &pOut->pszMessage);
    ok = ServiceCall_CopyText(pIn->pszVerifyInfo, &pOut->pszVerifyInfo) && ok;
    // Both arrays are still null with counts of 0 at this point, so the destroy function has just
    // the two texts to free.
    if (!ok) return false;

    // A zero or negative count, or a missing array, leaves pPeers null and lPeerCount 0, so the
    // count never promises entries that are not there. The servers below follow the same rule.
    if (pIn->lPeerCount > 0 && pIn->pPeers != nullptr) {
        const size_t count = static_cast<size_t>(pIn->lPeerCount);
        pOut->pPeers = static_cast<VipPeerEntry *>(qd_calloc(count, sizeof(VipPeerEntry)));
        if (pOut->pPeers == nullptr) return false;
        // A flat copy, and the destroy function frees the array alone: a pointer added to
        // VipPeerEntry would need its own copy and its own free.
        memcpy(pOut->pPeers, pIn->pPeers, count * sizeof(VipPeerEntry));
        pOut->lPeerCount = pIn->lPeerCount;
    }
    if (pIn->lServerCount > 0 && pIn->pServers != nullptr) {
        const size_t count = static_cast<size_t>(pIn->lServerCount);
        // Zeroed because an entry may be left half filled: when its URL copy fails, the cookie
        // copy is skipped and its pointer must read as null.
        pOut->pServers = static_cast<VipServerEntry *>(qd_calloc(count, sizeof(VipServerEntry)));
        if (pOut->pServers == nullptr) return false;
        for (int32_t i = 0; i < pIn->lServerCount; ++i) {
            // Raised before the entry's texts are copied, so the destroy function also covers an
            // entry that fails midway. With three servers and a failing cookie copy in the second,
            // the count is 2 and that entry's URL is still freed; raising it afterwards would leak
            // the URL.
            pOut->lServerCount = i + 1;
            if (!ServiceCall_CopyText(pIn->pServers[i].pszVipUrl, &pOut->pServers[i].pszVipUrl) ||
                !ServiceCall_CopyText(pIn->pServers[i].pszCookie, &pOut->pServers[i].pszCookie))
                return false;
        }
    }
    return true;
}

int32_t ConvertChannelResult(void *pReply, void **ppResult) {
    QDQVR_QUERY_VIP_RESOURCE_RESULT *pOut = static_cast<QDQVR_QUERY_VIP_RESOURCE_RESULT *>(
        qd_calloc(1, sizeof(QDQVR_QUERY_VIP_RESOURCE_RESULT)));
    if (pOut == nullptr) return QDQVR_E_NOMEM;
    // A false return can leave a partly filled record, which is consistent enough for the ordinary
    // destroy function to take apart.
    if (!FillChannelResult(QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(pReply), pOut)) {
        QDQVR_DestoryEnterHighSpeedChannelImmediateResult(pOut);
        return QDQVR_E_NOMEM;
    }
    *ppResult = pOut;
    return QDQVR_OK;
}

}  // namespace

// clang-format off
const ServiceCall g_stQueryVipServerCall = {
    SERVICE_CALL_NEEDS_TASK | SERVICE_CALL_NEEDS_COMMITTED, CreateQueryVipServer,
    QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE, ConvertVipServerResult};

// Without SERVICE_CALL_NEEDS_COMMITTED, this call is open to a task that has had no successful
// commit accelerate. Without SERVICE_CALL_CDN, it uses the VIP hub's record and the HTTP identity
// check.
const ServiceCall g_stEnterChannelCall = {
    SERVICE_CALL_NEEDS_TASK, CreateEnterChannel, QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE,
    ConvertChannelResult};
// clang-format on

extern "C" {

// The single-attempt form: a transport failure is returned at once instead of leading to a second
// attempt.
int32_t QDQVR_QueryAccelerateVipServerImpl(void *pTask, QDQVR_QUERY_VIP_SERVER_RESULT **ppResult,
                                           int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_QUERY_VIP_SERVER | QDQVR_CALL_ONE_ATTEMPT, pTask,
                                   ppResult, plStatus);
}

// Runs a second attempt after a transport code (101 to 108). The record stored in *ppResult
// belongs to the caller, who frees it with QDQVR_DestoryQueryVipServerResult.
int32_t QDQVR_QueryAccelerateVipServer(void *pTask, QDQVR_QUERY_VIP_SERVER_RESULT **ppResult,
                                       int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_QUERY_VIP_SERVER, pTask, ppResult, plStatus);
}

int32_t QDQVR_DestoryQueryVipServerResult(QDQVR_QUERY_VIP_SERVER_RESULT *pResult) {
    // Null is accepted, so a caller may destroy the result of a failed call without checking it,
    // provided the pointer started out null.
    if (pResult == nullptr) return QDQVR_OK;
    qd_free(pResult->pszMessage);
    qd_free(pResult->pszVipUrl);
    qd_free(pResult->pszCookie);
    qd_free(pResult);
    return QDQVR_OK;
}

int32_t QDQVR_EnterHighSpeedChannelImmediateImpl(void *pTask,
                                                 QDQVR_QUERY_VIP_RESOURCE_RESULT **ppResult,
                                                 int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_ENTER_CHANNEL | QDQVR_CALL_ONE_ATTEMPT, pTask,
                                   ppResult, plStatus);
}

// Like QDQVR_QueryAccelerateVipServer, but the record must go to
// QDQVR_DestoryEnterHighSpeedChannelImmediateResult, since it also owns the peer and server
// arrays.
int32_t QDQVR_EnterHighSpeedChannelImmediate(void *pTask,
                                             QDQVR_QUERY_VIP_RESOURCE_RESULT **ppResult,
                                             int32_t *plStatus) {
    return CallMachine_RunBlocking(QDQVR_CALL_ENTER_CHANNEL, pTask, ppResult, plStatus);
}

int32_t QDQVR_DestoryEnterHighSpeedChannelImmediateResult(
    QDQVR_QUERY_VIP_RESOURCE_RESULT *pResult) {
    if (pResult == nullptr) return QDQVR_OK;
    qd_free(pResult->pszMessage);
    qd_free(pResult->pszVerifyInfo);
    qd_free(pResult->pPeers);
    if (pResult->pServers != nullptr) {
        // Relies on lServerCount as FillChannelResult left it: a host that lowers it leaks texts,
        // and one that raises it makes this loop read past the array.
        for (int32_t i = 0; i < pResult->lServerCount; ++i) {
            qd_free(pResult->pServers[i].pszVipUrl);
            qd_free(pResult->pServers[i].pszCookie);
        }
        // Freed after the loop, because the entries hold the only pointers to their texts.
        qd_free(pResult->pServers);
    }
    qd_free(pResult);
    return QDQVR_OK;
}

}  // extern "C"
