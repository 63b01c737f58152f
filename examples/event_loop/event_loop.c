/*
 * 200 downloads' call sequences at once on one thread, in a plain epoll
 * loop: per task, commit accelerate, its VIP server, the high speed channel
 * and the CDN hub's peers, each as a call object (qdqvr.h, qdqvr_epoll.h).
 *   event_loop VIP_HOST VIP_PORT HUB_HOST HUB_PORT
 * Run against the reference server's demo data set; exit status 0 when
 * every call returned QDQVR_OK.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>

#include "qdqvr_epoll.h"
#include "qdvip.h"

#define TASKS 200
static const int32_t kSequence[] = {QDQVR_CALL_COMMIT_ACCELERATE, QDQVR_CALL_QUERY_VIP_SERVER,
                                    QDQVR_CALL_ENTER_CHANNEL, QDQVR_CALL_QUERY_CDN_PEER};
static const unsigned char kGcid[20] = {0x1F, 0x0C, 0x5E, 0x3A, 0x9B, 0x7D, 0x24, 0x68, 0x8A, 0x1C,
                                        0x3E, 0x5F, 0x70, 0x92, 0xB4, 0xD6, 0xE8, 0xF0, 0xA2, 0xC4};
static const unsigned char kCid[20] = {0x7E, 0x6D, 0x5C, 0x4B, 0x3A, 0x29, 0x18, 0x17, 0x06, 0xF5,
                                       0xE4, 0xD3, 0xC2, 0xB1, 0xA0, 0x9F, 0x8E, 0x7D, 0x6C, 0x5B};

typedef struct Task {
    void *pTask;
    int step;
    QDQVR_EPOLL_CALL call;
} Task;

/* The call just done: its result freed (the same destroy functions as the
 * blocking calls), and the task's next call started (step 4: all done). */
static void next(int ep, Task *t, int *failures) {
    void *result = NULL;
    if (QDQVR_TakeCallResult(t->call.pCall, &result, NULL) != QDQVR_OK) ++*failures;
    switch (kSequence[t->step]) {
        case QDQVR_CALL_COMMIT_ACCELERATE:
            QDQVR_DestroyAcceleratePayStatus(result);
            break;
        case QDQVR_CALL_QUERY_VIP_SERVER:
            QDQVR_DestoryQueryVipServerResult(result);
            break;
        case QDQVR_CALL_ENTER_CHANNEL:
            QDQVR_DestoryEnterHighSpeedChannelImmediateResult(result);
            break;
        default:
            QDQVR_DestoryCdnPeerResourceInfo(result);
            break;
    }
    QDQVR_EpollDone(ep, &t->call);
    QDQVR_DestroyCall(t->call.pCall);
    if (++t->step < 4 && QDQVR_EpollStart(ep, &t->call, kSequence[t->step], t->pTask, t) != 0) {
        ++*failures;
        t->step = 4;
    }
}

int main(int argc, char **argv) {
    static const unsigned char peer[16] = "EVENTLOOP0000001";
    static Task tasks[TASKS];
    QDQVR_SERVER_ADDRESS hub, vip;
    struct epoll_event events[64];
    int ep = epoll_create1(0), i, running = 0, failures = 0, calls = 0;
    int32_t connected = 0;
    if (argc != 5) {
        fprintf(stderr, "usage: %s VIP_HOST VIP_PORT HUB_HOST HUB_PORT\n", argv[0]);
        return 2;
    }
    vip.pszHost = argv[1], vip.usPort = (uint16_t)atoi(argv[2]);
    hub.pszHost = argv[3], hub.usPort = (uint16_t)atoi(argv[4]);
    QDQVR_SetCorvaneVersion("7.2.0.3"), QDQVR_SetPeerId(peer);
    QDQVR_SetPartnerId("example-partner"), QDQVR_SetUserAccessToken("demo-token");
    if (QDQVR_ConnectVipHub(&hub, &vip, &connected) != QDQVR_OK) return 1;
    for (i = 0; i < TASKS; ++i) {
        if (QDQVR_CreateQueryingTask(0, "http://downloads.example.org/debian-live-12.iso",
                                     "debian-live-12.iso", kCid, 1, kGcid, 1, 3221225472ull, "", "",
                                     &tasks[i].pTask) != QDQVR_OK ||
            QDQVR_EpollStart(ep, &tasks[i].call, kSequence[0], tasks[i].pTask, &tasks[i]) != 0)
            return 1;
        ++running;
    }
    while (running > 0) {
        int timeout = -1, n;
        int64_t now;
        for (i = 0; i < TASKS; ++i)
            if (tasks[i].step < 4) timeout = QDQVR_EpollTimeout(&tasks[i].call, timeout);
        n = epoll_wait(ep, events, 64, timeout);
        for (i = 0; i < n; ++i)
            QDQVR_EpollDrive(ep, (QDQVR_EPOLL_CALL *)events[i].data.ptr, events[i].events);
        now = QDQVR_EpollNowMs();
        for (i = 0; i < TASKS; ++i) {
            Task *t = &tasks[i];
            if (t->step == 4) continue;
            if (t->call.lCode == QDQVR_CALL_PENDING && t->call.llDueMs <= now)
                QDQVR_EpollDrive(ep, &t->call, 0);
            while (t->step < 4 && t->call.lCode != QDQVR_CALL_PENDING) {
                ++calls;
                next(ep, t, &failures);
                if (t->step == 4) --running;
            }
        }
    }
    for (i = 0; i < TASKS; ++i) QDQVR_DestoryQueryingTask(tasks[i].pTask);
    QDQVR_DisconnectVipHub(connected);
    printf("%d tasks, %d calls, %d failed\n", TASKS, calls, failures);
    return failures == 0 ? 0 : 1;
}
