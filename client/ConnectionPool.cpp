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
    int32_t lFd;            // -1: a free slot
    uint32_t ulGeneration;  // raised by every give: the slot's fd is another one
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
std::atomic<uint32_t> g_ulIdleMs{QDQVR_DEFAULT_POOL_IDLE_MS};

void Lock() {
    pthread_mutex_lock(&g_stMutex);
    if (!g_bTableReady) {
        for (IdleConnection &c : g_astIdle) c.lFd = -1;
        g_bTableReady = true;
    }
}

void Unlock() { pthread_mutex_unlock(&g_stMutex); }

// Closed past the table: the one that made it may have been replaced. (The
// host may still be taking a done call's descriptor out of its event loop
// while the pool closes it: the ThreadSanitizer stage knows this function
// by name, scripts/tsan.supp.)
void CloseIdle(const int *fds, int n) {
    for (int i = 0; i < n; ++i) qd_net_system_ops()->pfnClose(fds[i]);
}

int Remove(IdleConnection *c) {
    const int fd = c->lFd;
    c->lFd = -1;
    --g_lCount;
    return fd;
}

bool Expired(const IdleConnection &c, uint32_t now, uint32_t idle) {
    return now - c.ulSinceMs >= idle;
}

bool SameServer(const IdleConnection &c, const char *host, uint16_t port) {
    return c.usPort == port && qd_net_same_host(c.szHost, host, kHostRoom) != 0;
}

// The reaper: closes a connection once it has been idle for the idle
// time-out, or as soon as the server closes it or sends what nobody asked
// for. It waits in one poll on the idle connections and its wake-up
// descriptor, which a change of the table or of the time-out writes. On an
// empty table it waits kReaperLingerMs (or the idle time-out, if shorter)
// for a connection before it ends (at once when the pool is emptied):
// objects that take and give back one connection in turn would otherwise
// start a thread for each call.
void *ReaperMain(void *) {
    Lock();
    for (;;) {
        if (g_lCount == 0) {
            if (g_bReaperEnding) break;
            const int wake = g_lWakeFd;
            const uint32_t idle = g_ulIdleMs.load(std::memory_order_relaxed);
            Unlock();
            unsigned char none = 0;
            int woken = 0;
            qd_net_poll_idle(nullptr, 0, wake, idle < kReaperLingerMs ? idle : kReaperLingerMs,
                             &none, &woken);
            Lock();
            if (woken == 0 && g_lCount == 0) break;
            continue;
        }
        const uint32_t now = qd_clock_ms();
        const uint32_t idle = g_ulIdleMs.load(std::memory_order_relaxed);
        int fds[CONNECTION_POOL_SLOTS];
        uint32_t generations[CONNECTION_POOL_SLOTS];
        int slots[CONNECTION_POOL_SLOTS];
        int expired[CONNECTION_POOL_SLOTS];
        int n = 0, gone = 0;
        uint32_t soonest = UINT32_MAX;
        for (int i = 0; i < CONNECTION_POOL_SLOTS; ++i) {
            IdleConnection &c = g_astIdle[i];
            if (c.lFd < 0) continue;
            if (Expired(c, now, idle)) {
                expired[gone++] = Remove(&c);
                continue;
            }
            const uint32_t left = idle - (now - c.ulSinceMs);
            if (left < soonest) soonest = left;
            fds[n] = c.lFd;
            generations[n] = c.ulGeneration;
            slots[n++] = i;
        }
        const int wake = g_lWakeFd;
        Unlock();
        CloseIdle(expired, gone);
        if (n > 0) {
            unsigned char ready[CONNECTION_POOL_SLOTS];
            int woken = 0;
            qd_net_poll_idle(fds, n, wake, soonest, ready, &woken);
            Lock();
            // Those still in their slots (a take may have been quicker).
            gone = 0;
            for (int k = 0; k < n; ++k) {
                IdleConnection &c = g_astIdle[slots[k]];
                if (ready[k] != 0 && c.lFd == fds[k] && c.ulGeneration == generations[k])
                    expired[gone++] = Remove(&c);
            }
            Unlock();
            CloseIdle(expired, gone);
        }
        Lock();
    }
    g_eReaper = kReaperEnded;
    qd_net_wake_close(g_lWakeFd);
    g_lWakeFd = -1;
    pthread_cond_broadcast(&g_stEnded);
    Unlock();
    return nullptr;
}

// A reaper for a table that holds connections (the mutex held): false
// when none runs and none can be started. An ended one is joined first
// (it no longer needs the mutex).
bool EnsureReaper() {
    if (g_eReaper == kReaping) {
        qd_net_wake(g_lWakeFd);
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

int ConnectionPool_Take(const char *pszHost, uint16_t usPort) {
    // Kept sockets are the system's, non-blocking: for no other table.
    if (qd_net_sockets_are_system() == 0 || qd_net_can_poll() == 0) return -1;
    for (;;) {
        Lock();
        const uint32_t now = qd_clock_ms();
        const uint32_t idle = g_ulIdleMs.load(std::memory_order_relaxed);
        int closing[CONNECTION_POOL_SLOTS];
        int n = 0;
        IdleConnection *best = nullptr;
        for (IdleConnection &c : g_astIdle) {
            if (c.lFd < 0 || !SameServer(c, pszHost, usPort)) continue;
            if (Expired(c, now, idle))
                closing[n++] = Remove(&c);
            else if (best == nullptr || now - c.ulSinceMs < now - best->ulSinceMs)
                best = &c;
        }
        const int fd = best != nullptr ? Remove(best) : -1;
        Unlock();
        CloseIdle(closing, n);
        if (fd < 0 || qd_net_idle_alive(fd) != 0) return fd;
        CloseIdle(&fd, 1);  // closed by the server meanwhile, or stale bytes
    }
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
    ++free->ulGeneration;
    free->usPort = usPort;
    free->ulSinceMs = now;
    memcpy(free->szHost, pszHost, strnlen(pszHost, kHostRoom - 1) + 1);
    free->szHost[kHostRoom - 1] = '\0';
    ++g_lCount;
    // Without a reaper nothing would close it in time: it is not kept.
    if (!EnsureReaper()) closing[n++] = Remove(free);
    Unlock();
    CloseIdle(closing, n);
}

void ConnectionPool_Empty(void) {
    Lock();
    int closing[CONNECTION_POOL_SLOTS];
    int n = 0;
    for (IdleConnection &c : g_astIdle)
        if (c.lFd >= 0) closing[n++] = Remove(&c);
    g_bReaperEnding = true;
    if (g_eReaper == kReaping) qd_net_wake(g_lWakeFd);
    // The reaper ends on an empty table (unless another thread gave a
    // connection meanwhile: it then goes on for that one).
    while (g_eReaper == kReaping && g_lCount == 0) pthread_cond_wait(&g_stEnded, &g_stMutex);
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
