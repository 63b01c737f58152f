// The connection pool of the call objects: a fixed table of idle
// connections, and the reaper thread that closes those idle too long.
#include "client/ConnectionPool.h"

#include <string.h>

#include <atomic>

#include "platform/qd_clock.h"
#include "platform/qd_net.h"
#include "platform/qd_thread.h"
#include "qdqvr.h"

namespace {

constexpr size_t kHostRoom = sizeof(HubConnection::szHost);

struct IdleConnection {
    int32_t lFd;  // -1: a free slot
    uint16_t usPort;
    uint32_t ulSinceMs;
    char szHost[kHostRoom];
};

enum ReaperState { kNoReaper, kReaping, kReaperEnded };

// How long the reaper waits on an empty table for a connection before it
// ends (its wake-up descriptor stays open that long).
constexpr uint32_t kReaperLingerMs = 250;

pthread_mutex_t g_stMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_stEnded = PTHREAD_COND_INITIALIZER;  // the reaper ended
int g_lWakeFd = -1;                                   // the reaper's, while it runs
bool g_bTableReady = false;                           // free slots marked, under the mutex
bool g_bReaperEnding = false;                         // QDQVR_EmptyConnectionPool waits for it
IdleConnection g_astIdle[CONNECTION_POOL_SLOTS];
int32_t g_lCount = 0;
int32_t g_eReaper = kNoReaper;
pthread_t g_stReaper;
uint32_t g_ulReaperDueMs = 0;  // when the running reaper looks at the table next
std::atomic<uint32_t> g_ulIdleMs{QDQVR_DEFAULT_POOL_IDLE_MS};

void Lock() {
    pthread_mutex_lock(&g_stMutex);
    if (!g_bTableReady) {
        for (IdleConnection &c : g_astIdle) c.lFd = -1;
        g_bTableReady = true;
    }
}

void Unlock() { pthread_mutex_unlock(&g_stMutex); }

// Closed past the table: the one that made it may have been replaced.
void CloseIdle(const int *fds, int n) {
    for (int i = 0; i < n; ++i) qd_net_system_ops()->pfnClose(fds[i]);
}

// Out of line: one copy for all its callers.
__attribute__((noinline)) int Remove(IdleConnection *c) {
    const int fd = c->lFd;
    c->lFd = -1;
    --g_lCount;
    return fd;
}

bool SameServer(const IdleConnection &c, const char *host, uint16_t port) {
    return c.usPort == port && qd_net_same_host(c.szHost, host, kHostRoom) != 0;
}

// The one scan of the table (the mutex held) for the reaper, a take and the
// emptying: removes the expired ones of a server (of all when host is null)
// into out and gives their count; of those kept, the newest in *newest and
// the age of the oldest in *oldestAge. An idle time of 0 expires them all.
int Sweep(const char *host, uint16_t port, uint32_t now, uint32_t idle, int *out,
          IdleConnection **newest, uint32_t *oldestAge) {
    int n = 0;
    for (IdleConnection &c : g_astIdle) {
        if (c.lFd < 0 || (host != nullptr && !SameServer(c, host, port))) continue;
        const uint32_t age = now - c.ulSinceMs;
        if (age >= idle) {
            out[n++] = Remove(&c);
            continue;
        }
        if (*newest == nullptr || age < now - (*newest)->ulSinceMs) *newest = &c;
        if (age > *oldestAge) *oldestAge = age;
    }
    return n;
}

// The reaper: closes a connection once it has been idle for the idle
// time-out. It sleeps on its wake-up descriptor until the soonest expiry
// (on an empty table, until its linger ends); a give writes it only when
// the given connection expires before that, and so do a change of the
// time-out and the emptying. A connection that
// the server closes meanwhile stays until then: the next call on it meets
// the transport's send rules, as a kept-alive record does. On an empty
// table it waits kReaperLingerMs (or the idle time-out, if shorter) for a
// connection before it ends (at once when the pool is emptied): objects
// that take and give back one connection in turn would otherwise start a
// thread for each call.
void *ReaperMain(void *) {
    Lock();
    for (;;) {
        if (g_lCount == 0 && g_bReaperEnding) break;
        const uint32_t now = qd_clock_ms();
        const uint32_t idle = g_ulIdleMs.load(std::memory_order_relaxed);
        int expired[CONNECTION_POOL_SLOTS];
        IdleConnection *newest = nullptr;
        uint32_t oldestAge = 0;
        const int gone = Sweep(nullptr, 0, now, idle, expired, &newest, &oldestAge);
        uint32_t soonest = idle - oldestAge;
        const bool empty = g_lCount == 0;
        if (empty) soonest = idle < kReaperLingerMs ? idle : kReaperLingerMs;
        const int wake = g_lWakeFd;
        g_ulReaperDueMs = now + soonest;
        Unlock();
        CloseIdle(expired, gone);
        const int woken = qd_net_wait_wake(wake, soonest);
        Lock();
        if (empty && woken == 0 && g_lCount == 0) break;
    }
    g_eReaper = kReaperEnded;
    qd_net_wake_close(g_lWakeFd);
    g_lWakeFd = -1;
    pthread_cond_broadcast(&g_stEnded);
    Unlock();
    return nullptr;
}

// A reaper for a table that holds connections (the mutex held), one given
// at ulSinceMs: false when none runs and none can be started. A running
// one is woken only when it would look too late; an ended one is joined
// first (it no longer needs the mutex).
bool EnsureReaper(uint32_t ulSinceMs) {
    if (g_eReaper == kReaping) {
        const uint32_t expiry = ulSinceMs + g_ulIdleMs.load(std::memory_order_relaxed);
        if (static_cast<int32_t>(g_ulReaperDueMs - expiry) > 0) qd_net_wake(g_lWakeFd);
        return true;
    }
    if (g_eReaper == kReaperEnded) qd_thread_join(g_stReaper);
    g_eReaper = kNoReaper;
    g_lWakeFd = qd_net_wake_open();
    if (g_lWakeFd < 0) return false;
    if (qd_thread_start(&g_stReaper, ReaperMain, nullptr) != 0) {
        qd_net_wake_close(g_lWakeFd);
        g_lWakeFd = -1;
        return false;
    }
    g_eReaper = kReaping;
    return true;
}

// Idle connections are closed when the library is unloaded or the process
// exits, and the reaper is joined.
__attribute__((destructor)) void EmptyAtExit() { ConnectionPool_Empty(); }

}  // namespace

// The most recently given of the server's, not yet expired. One the server
// closed meanwhile is taken too: the send rules of the transport handle it.
int ConnectionPool_Take(const char *pszHost, uint16_t usPort) {
    // Kept sockets are the system's, non-blocking: for no other table.
    if (qd_net_sockets_are_system() == 0 || qd_net_can_poll() == 0) return -1;
    Lock();
    const uint32_t now = qd_clock_ms();
    const uint32_t idle = g_ulIdleMs.load(std::memory_order_relaxed);
    int closing[CONNECTION_POOL_SLOTS];
    IdleConnection *best = nullptr;
    uint32_t oldestAge = 0;
    const int n = Sweep(pszHost, usPort, now, idle, closing, &best, &oldestAge);
    const int fd = best != nullptr ? Remove(best) : -1;
    Unlock();
    CloseIdle(closing, n);
    return fd;
}

void ConnectionPool_Give(const char *pszHost, uint16_t usPort, int lFd) {
    if (lFd < 0) return;
    if (qd_net_sockets_are_system() == 0 || qd_net_can_poll() == 0) {
        qd_net_close(lFd);
        return;
    }
    Lock();
    int closing[2];
    int n = 0;
    // The oldest of the server's beyond its count, the oldest of all when
    // the table is full.
    int mine = 0;
    IdleConnection *oldestMine = nullptr;
    IdleConnection *oldest = nullptr;
    IdleConnection *free = nullptr;
    const uint32_t now = qd_clock_ms();
    for (IdleConnection &c : g_astIdle) {
        if (c.lFd < 0) {
            if (free == nullptr) free = &c;
            continue;
        }
        if (oldest == nullptr || now - c.ulSinceMs > now - oldest->ulSinceMs) oldest = &c;
        if (!SameServer(c, pszHost, usPort)) continue;
        ++mine;
        if (oldestMine == nullptr || now - c.ulSinceMs > now - oldestMine->ulSinceMs)
            oldestMine = &c;
    }
    if (mine >= CONNECTION_POOL_PER_SERVER) {
        free = oldestMine;
        closing[n++] = Remove(oldestMine);
    } else if (free == nullptr) {
        free = oldest;
        closing[n++] = Remove(oldest);
    }
    free->lFd = lFd;
    free->usPort = usPort;
    free->ulSinceMs = now;
    memcpy(free->szHost, pszHost, strnlen(pszHost, kHostRoom - 1) + 1);
    free->szHost[kHostRoom - 1] = '\0';
    ++g_lCount;
    // Without a reaper nothing would close it in time: it is not kept.
    if (!EnsureReaper(now)) closing[n++] = Remove(free);
    Unlock();
    CloseIdle(closing, n);
}

void ConnectionPool_Empty(void) {
    Lock();
    int closing[CONNECTION_POOL_SLOTS];
    IdleConnection *none = nullptr;
    uint32_t age = 0;
    const int n = Sweep(nullptr, 0, 0, 0, closing, &none, &age);
    g_bReaperEnding = true;
    if (g_eReaper == kReaping) qd_net_wake(g_lWakeFd);
    // The reaper ends on an empty table (unless another thread gave a
    // connection meanwhile: it then goes on for that one).
    while (g_eReaper == kReaping && g_lCount == 0)
        qd_thread_wait(&g_stEnded, &g_stMutex, QD_THREAD_WAIT_LONGEST_MS);
    g_bReaperEnding = false;
    if (g_eReaper == kReaperEnded) {
        qd_thread_join(g_stReaper);
        g_eReaper = kNoReaper;
    }
    Unlock();
    CloseIdle(closing, n);
}

int ConnectionPool_Count(void) {
    Lock();
    const int n = g_lCount;
    Unlock();
    return n;
}

extern "C" {

int32_t QDQVR_SetPoolIdleTimeout(uint32_t ulMilliseconds) {
    g_ulIdleMs.store(ulMilliseconds != 0 ? ulMilliseconds : QDQVR_DEFAULT_POOL_IDLE_MS,
                     std::memory_order_relaxed);
    Lock();
    if (g_eReaper == kReaping) qd_net_wake(g_lWakeFd);  // it looks at its times again
    Unlock();
    return QDQVR_OK;
}

void QDQVR_EmptyConnectionPool(void) { ConnectionPool_Empty(); }

}  // extern "C"
