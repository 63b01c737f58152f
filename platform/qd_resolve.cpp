// Name resolution on worker threads, answered through a descriptor per
// request, with a short cache of answers. One mutex guards the tables; it
// is never held across a lookup.
#include "platform/qd_resolve.h"

#include <errno.h>
#include <string.h>

#include "platform/qd_clock.h"
#include "platform/qd_net.h"
#include "platform/qd_thread.h"

namespace {

enum RequestState { kFree, kQueued, kLooking, kAnswered };
enum WorkerState { kNoWorker, kRunning, kEnded };

// Host texts are those of a connection record: shorter than 128 bytes.
constexpr size_t kHostRoom = 128;

}  // namespace

struct qd_resolve_request {
    int32_t eState;
    int32_t lRefs;  // the caller's and the worker's
    int32_t lFd;
    int32_t lResult;
    int32_t lErrno;
    uint32_t ulAddr;
    qd_resolve_request *pNext;  // in the queue
    char szHost[kHostRoom];
};

namespace {

struct CacheEntry {
    int32_t bUsed;
    uint32_t ulAddr;
    uint32_t ulAtMs;
    char szHost[kHostRoom];
};

struct Worker {
    pthread_t stThread;
    int32_t eState;
};

pthread_mutex_t g_stMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_stIdle = PTHREAD_COND_INITIALIZER;  // a worker ended
qd_resolve_request g_astRequests[QD_RESOLVE_REQUESTS];
qd_resolve_request *g_pQueueHead = nullptr;
qd_resolve_request *g_pQueueTail = nullptr;
int32_t g_lQueued = 0;
int32_t g_lLooking = 0;
int32_t g_lRunning = 0;
Worker g_astWorkers[QD_RESOLVE_WORKERS];
CacheEntry g_astCache[QD_RESOLVE_CACHE_ENTRIES];

bool SameHost(const char *a, const char *b) { return qd_net_same_host(a, b, kHostRoom) != 0; }

bool CacheFind(const char *host, uint32_t *addr) {
    const uint32_t now = qd_clock_ms();
    for (CacheEntry &e : g_astCache)
        if (e.bUsed != 0 && now - e.ulAtMs < QD_RESOLVE_CACHE_MS && SameHost(e.szHost, host)) {
            *addr = e.ulAddr;
            return true;
        }
    return false;
}

// Keeps an answer in the entry of its name, else an expired or the oldest.
void CachePut(const char *host, uint32_t addr) {
    const uint32_t now = qd_clock_ms();
    CacheEntry *slot = &g_astCache[0];
    for (CacheEntry &e : g_astCache) {
        if (e.bUsed != 0 && SameHost(e.szHost, host)) {
            slot = &e;
            break;
        }
        if (e.bUsed == 0 || now - e.ulAtMs >= QD_RESOLVE_CACHE_MS)
            slot = &e;
        else if (slot->bUsed != 0 && now - e.ulAtMs > now - slot->ulAtMs)
            slot = &e;
    }
    slot->bUsed = 1;
    slot->ulAddr = addr;
    slot->ulAtMs = now;
    memcpy(slot->szHost, host, kHostRoom);
}

void FreeRequest(qd_resolve_request *r) {
    if (r->lFd >= 0) qd_net_wake_close(r->lFd);
    r->lFd = -1;
    r->eState = kFree;
}

qd_resolve_request *PopQueue() {
    qd_resolve_request *r = g_pQueueHead;
    if (r == nullptr) return nullptr;
    g_pQueueHead = r->pNext;
    if (g_pQueueHead == nullptr) g_pQueueTail = nullptr;
    r->pNext = nullptr;
    --g_lQueued;
    return r;
}

void Unqueue(qd_resolve_request *r) {
    qd_resolve_request **link = &g_pQueueHead;
    qd_resolve_request *previous = nullptr;
    while (*link != nullptr && *link != r) {
        previous = *link;
        link = &(*link)->pNext;
    }
    if (*link == nullptr) return;
    *link = r->pNext;
    if (g_pQueueTail == r) g_pQueueTail = previous;
    r->pNext = nullptr;
    --g_lQueued;
}

void *WorkerMain(void *pArg) {
    Worker *self = static_cast<Worker *>(pArg);
    pthread_mutex_lock(&g_stMutex);
    for (qd_resolve_request *r = PopQueue(); r != nullptr; r = PopQueue()) {
        r->eState = kLooking;
        ++g_lLooking;
        uint32_t addr = 0;
        int result = QD_NET_RESOLVED;
        int err = 0;
        // An answer that came in while this one waited is taken as it is.
        if (!CacheFind(r->szHost, &addr)) {
            pthread_mutex_unlock(&g_stMutex);
            errno = 0;
            result = qd_net_system_ops()->pfnResolve(r->szHost, &addr);
            err = errno;
            pthread_mutex_lock(&g_stMutex);
            if (result == QD_NET_RESOLVED) CachePut(r->szHost, addr);
        }
        --g_lLooking;
        r->ulAddr = addr;
        r->lResult = result;
        r->lErrno = err;
        r->eState = kAnswered;
        if (--r->lRefs == 0)
            FreeRequest(r);  // the caller gave up: nobody wants the answer
        else if (r->lFd >= 0)
            qd_net_wake(r->lFd);
    }
    self->eState = kEnded;
    --g_lRunning;
    pthread_cond_broadcast(&g_stIdle);
    pthread_mutex_unlock(&g_stMutex);
    return nullptr;
}

// One worker more (the mutex held): false when none can be started. An
// ended worker's place is joined first; it no longer needs the mutex.
bool StartWorker() {
    for (Worker &w : g_astWorkers) {
        if (w.eState == kRunning) continue;
        if (w.eState == kEnded) qd_thread_join(w.stThread);
        w.eState = kNoWorker;
        if (qd_thread_start(&w.stThread, WorkerMain, &w) != 0) return false;
        w.eState = kRunning;
        ++g_lRunning;
        return true;
    }
    return false;
}

int ResolveHere(const char *host, uint32_t *addr) {
    errno = 0;
    return qd_net_resolve(host, addr);
}

// Workers that are running when the library is unloaded (or the process
// exits) finish the lookups they are in and are joined.
__attribute__((destructor)) void StopWorkers() { qd_resolve_quiesce(); }

}  // namespace

extern "C" {

int qd_resolve_threaded(void) { return qd_net_can_poll() != 0 && qd_net_resolve_is_system() != 0; }

int qd_resolve_start(const char *pszHost, uint32_t *pulAddr, qd_resolve_request **ppRequest) {
    *ppRequest = nullptr;
    const size_t length = strnlen(pszHost, kHostRoom);
    if (length >= kHostRoom) return ResolveHere(pszHost, pulAddr);
    pthread_mutex_lock(&g_stMutex);
    if (CacheFind(pszHost, pulAddr)) {
        pthread_mutex_unlock(&g_stMutex);
        return QD_NET_RESOLVED;
    }
    qd_resolve_request *r = nullptr;
    for (qd_resolve_request &slot : g_astRequests)
        if (slot.eState == kFree) {
            r = &slot;
            break;
        }
    const int fd = r != nullptr ? qd_net_wake_open() : -1;
    if (fd < 0) {
        pthread_mutex_unlock(&g_stMutex);
        return ResolveHere(pszHost, pulAddr);
    }
    memset(r, 0, sizeof(*r));
    r->eState = kQueued;
    r->lRefs = 2;
    r->lFd = fd;
    memcpy(r->szHost, pszHost, length + 1);
    if (g_pQueueTail != nullptr)
        g_pQueueTail->pNext = r;
    else
        g_pQueueHead = r;
    g_pQueueTail = r;
    ++g_lQueued;
    // Running workers not in a lookup take from the queue before they end.
    const bool needed = g_lQueued > g_lRunning - g_lLooking;
    if (needed && !StartWorker() && g_lRunning == 0) {
        Unqueue(r);
        FreeRequest(r);
        pthread_mutex_unlock(&g_stMutex);
        return ResolveHere(pszHost, pulAddr);
    }
    pthread_mutex_unlock(&g_stMutex);
    *ppRequest = r;
    return QD_RESOLVE_PENDING;
}

int qd_resolve_fd(const qd_resolve_request *pRequest) { return pRequest->lFd; }

int qd_resolve_take(qd_resolve_request *pRequest, uint32_t *pulAddr) {
    pthread_mutex_lock(&g_stMutex);
    if (pRequest->eState != kAnswered) {
        pthread_mutex_unlock(&g_stMutex);
        return QD_RESOLVE_PENDING;
    }
    const int result = pRequest->lResult;
    const int err = pRequest->lErrno;
    if (result == QD_NET_RESOLVED) *pulAddr = pRequest->ulAddr;
    if (--pRequest->lRefs == 0) FreeRequest(pRequest);
    pthread_mutex_unlock(&g_stMutex);
    errno = err;
    return result;
}

void qd_resolve_drop(qd_resolve_request *pRequest) {
    if (pRequest == nullptr) return;
    pthread_mutex_lock(&g_stMutex);
    if (pRequest->eState == kQueued) {  // not begun: it never will
        Unqueue(pRequest);
        --pRequest->lRefs;
    }
    if (--pRequest->lRefs == 0) FreeRequest(pRequest);
    pthread_mutex_unlock(&g_stMutex);
}

int qd_resolve_drop_keep(qd_resolve_request *pRequest) {
    if (pRequest == nullptr) return -1;
    pthread_mutex_lock(&g_stMutex);
    const int fd = pRequest->lFd;
    pRequest->lFd = -1;  // a worker's answer wakes and closes it no more
    pthread_mutex_unlock(&g_stMutex);
    if (fd >= 0) qd_net_wake(fd);
    qd_resolve_drop(pRequest);
    return fd;
}

void qd_resolve_forget(void) {
    pthread_mutex_lock(&g_stMutex);
    memset(g_astCache, 0, sizeof(g_astCache));
    pthread_mutex_unlock(&g_stMutex);
}

void qd_resolve_quiesce(void) {
    pthread_mutex_lock(&g_stMutex);
    while (g_lRunning > 0) qd_thread_wait(&g_stIdle, &g_stMutex, QD_THREAD_WAIT_LONGEST_MS);
    for (Worker &w : g_astWorkers)
        if (w.eState == kEnded) {
            qd_thread_join(w.stThread);
            w.eState = kNoWorker;
        }
    pthread_mutex_unlock(&g_stMutex);
}

}  // extern "C"
