// Querying tasks: creation with bounded, terminated copies of the host's
// texts, destruction, and the task info that the request creators take.
#include "client/QueryingTask.h"

#include <string.h>

#include "codec/qd_text_cut.h"
#include "platform/qd_mem.h"
#include "qdqvr.h"

namespace {

// Whether a text (null: empty) fits a field of N bytes with its terminator.
template <size_t N>
bool Fits(const char *text) {
    return text == nullptr || strnlen(text, N) < N;
}

// Copies a text into a zeroed field, cut (on a character boundary) to the
// field's size minus one, so the field always stays terminated.
template <size_t N>
void CopyText(char (&field)[N], const char *text) {
    if (text == nullptr) return;
    memcpy(field, text, qd_text_cut(text, N - 1));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A cookie text too long for its field: its "name=value" pairs, in their
// order, each kept whole while it fits the room left and dropped when it
// does not (a later, shorter one may still fit), joined by "; " as
// browsers send them; blanks around a pair and empty pairs are dropped.
// A cut cookie would be one the site never set.
template <size_t N>
void CopyCookiePairs(char (&field)[N], const char *text) {
    size_t used = 0;
    while (*text != '\0') {
        while (IsBlank(*text)) ++text;
        const char *end = text;
        while (*end != '\0' && *end != ';') ++end;
        size_t length = static_cast<size_t>(end - text);
        while (length > 0 && IsBlank(text[length - 1])) --length;
        const size_t gap = used != 0 ? 2 : 0;
        if (length != 0 && used + gap + length < N) {
            memcpy(field + used, "; ", gap);
            memcpy(field + used + gap, text, length);
            used += gap + length;
        }
        text = *end == ';' ? end + 1 : end;
    }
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
    // A cut URL names another resource: one that does not fit is refused.
    if (!Fits<sizeof(QueryingTask::szUrl)>(pszUrl)) return QDQVR_E_TOO_LONG;
    QueryingTask *task = static_cast<QueryingTask *>(qd_calloc(1, sizeof(QueryingTask)));
    if (task == nullptr) return QDQVR_E_NOMEM;
    CopyText(task->szUrl, pszUrl);
    CopyText(task->szFileName, pszFileName);
    // The refer URL and cookies travel only in collect reports: a refer URL
    // that does not fit is sent empty (a cut one names another page), and
    // the cookies keep the whole pairs that fit.
    if (Fits<sizeof(QueryingTask::szReferUrl)>(pszReferUrl))
        CopyText(task->szReferUrl, pszReferUrl);
    if (Fits<sizeof(QueryingTask::szCookies)>(pszCookies))
        CopyText(task->szCookies, pszCookies);
    else
        CopyCookiePairs(task->szCookies, pszCookies);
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
