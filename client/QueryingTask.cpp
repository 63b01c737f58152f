// Querying tasks: creation with bounded, terminated copies of the host's
// texts, destruction, and the task info that the request creators take.
#include "client/QueryingTask.h"

#include <string.h>

#include "platform/qd_mem.h"
#include "qdqvr.h"

namespace {

// Whether a text (null: empty) fits a field of N bytes with its terminator.
template <size_t N>
bool Fits(const char *text) {
    return text == nullptr || strnlen(text, N) < N;
}

// Copies a text into a zeroed field. A text that does not fit with its
// terminator is cut at the field's size minus one, so the field always
// stays terminated.
template <size_t N>
void CopyText(char (&field)[N], const char *text) {
    if (text == nullptr) return;
    memcpy(field, text, strnlen(text, N - 1));
}

}  // namespace

extern "C" {

int32_t QDQVR_CreateQueryingTask(uint32_t ulUnused, const char *pszUrl, const char *pszFileName,
                                 const unsigned char *pbCid, uint8_t byHasCid,
                                 const unsigned char *pbGcid, uint8_t byHasGcid,
                                 uint64_t ullFileSize, const char *pszReferUrl,
                                 const char *pszCookies, void **ppTask) {
    (void)ulUnused;
    if (ppTask == nullptr) return QDQVR_E_ARGUMENT;
    // A cut URL names another resource, a cut cookie is another cookie:
    // texts that do not fit are refused, not cut (the file name, which only
    // names the copy on disk, is still cut).
    if (!Fits<sizeof(QueryingTask::szUrl)>(pszUrl) ||
        !Fits<sizeof(QueryingTask::szReferUrl)>(pszReferUrl) ||
        !Fits<sizeof(QueryingTask::szCookies)>(pszCookies))
        return QDQVR_E_ARGUMENT;
    QueryingTask *task = static_cast<QueryingTask *>(qd_calloc(1, sizeof(QueryingTask)));
    if (task == nullptr) return QDQVR_E_NOMEM;
    CopyText(task->szUrl, pszUrl);
    CopyText(task->szFileName, pszFileName);
    CopyText(task->szReferUrl, pszReferUrl);
    CopyText(task->szCookies, pszCookies);
    // A "has" flag with a null pointer carries no id: it is taken as absent
    // instead of being read.
    if (byHasCid != 0 && pbCid != nullptr) {
        task->byCidLength = sizeof(task->abCid);
        memcpy(task->abCid, pbCid, sizeof(task->abCid));
    }
    if (byHasGcid != 0 && pbGcid != nullptr) {
        task->byGcidLength = sizeof(task->abGcid);
        memcpy(task->abGcid, pbGcid, sizeof(task->abGcid));
    }
    task->ullFileSize = ullFileSize;
    *ppTask = task;
    return QDQVR_OK;
}

int32_t QDQVR_DestoryQueryingTask(void *pTask) {
    qd_free(pTask);
    return QDQVR_OK;
}

}  // extern "C"

void QueryingTask_BuildInfo(const QueryingTask *pTask, int bCollectForm,
                            QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo) {
    memset(pInfo, 0, sizeof(*pInfo));
    if (pTask == nullptr) return;
    pInfo->pszUrl = pTask->szUrl;
    pInfo->pszFileName = pTask->szFileName;
    if (bCollectForm) {
        pInfo->pszReferUrl = pTask->szReferUrl;
        pInfo->pszCookies = pTask->szCookies;
    }
    pInfo->pbCid = pTask->byCidLength != 0 ? pTask->abCid : nullptr;
    pInfo->pbGcid = pTask->byGcidLength != 0 ? pTask->abGcid : nullptr;
    pInfo->ullFileSize = pTask->ullFileSize;
}
