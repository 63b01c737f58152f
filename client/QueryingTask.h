/*
 * The querying task: the query client's copy of one download's
 * description, made by QDQVR_CreateQueryingTask and handed to the host as
 * an opaque handle. Every text field stays terminated.
 */
#ifndef QD_CLIENT_QUERYING_TASK_H
#define QD_CLIENT_QUERYING_TASK_H

#include "qdvip_types.h"

typedef struct QueryingTask {
    char szUrl[1024];
    char szReferUrl[1024];
    char szCookies[1024];
    char szFileName[128];
    uint8_t byCidLength; /* 20 when abCid holds the cid, else 0 */
    unsigned char abCid[20];
    uint8_t byGcidLength; /* 20 when abGcid holds the gcid, else 0 */
    unsigned char abGcid[20];
    uint64_t ullFileSize;
    /* Set by the first commit accelerate with result 0; written and read
     * atomically: calls on several threads may share the task. Every other
     * field is only read once the task is made. */
    uint8_t bAccelerateCommitted;
} QueryingTask;

/* The task info a request creator takes, pointing into the task. The
 * collect form carries the referring URL and the cookies; the form of every
 * other call leaves them null. */
void QueryingTask_BuildInfo(const QueryingTask *pTask, int bCollectForm,
                            QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);

#endif /* QD_CLIENT_QUERYING_TASK_H */
