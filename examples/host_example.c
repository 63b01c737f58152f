/*
 * A host's whole session with the query client, in the order a download
 * manager makes its calls: identity, servers, one querying task, traffic
 * left, commit the download for acceleration, its VIP server, the high
 * speed channel, the CDN hub's peers, and everything freed again.
 *
 * It uses only the installed header and shared object. Build it against an
 * installed copy (see CMakeLists.txt beside it) and run it against the
 * reference server (docs/reference-server.md) or a real service:
 *
 *   host_example VIP_HOST VIP_PORT HUB_HOST HUB_PORT [TOKEN [GCID CID SIZE]]
 *
 * The default token and resource are those of the reference server's
 * built-in data set. Exit status 0 when every call returned QDQVR_OK (the
 * servers' own refusals are printed, not failures), 1 otherwise, 2 for bad
 * arguments.
 */
#include "qdvip.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kDefaultToken[] = "demo-token";
static const char kDefaultGcid[] = "1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4";
static const char kDefaultCid[] = "7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B";
static const char kDefaultSize[] = "3221225472";

static int failures = 0;

/* Stored in a call's status before the call. A call leaves its status
 * alone when it fails its own checks (1, 3 to 6, 8, and 106 for a server
 * not registered), so a value still there was not set by this call. */
#define STATUS_NOT_SET (-1000)

/* Prints a call's outcome (with the reply's HTTP status for a service
 * call that set one: -1 when no reply was read); counts any result other
 * than QDQVR_OK. */
static int report(const char *call, int32_t code, const int32_t *status) {
    if (status != NULL && *status != STATUS_NOT_SET)
        printf("%s: %d (%s), HTTP status %d\n", call, (int)code, QDQVR_StrError(code),
               (int)*status);
    else
        printf("%s: %d (%s)\n", call, (int)code, QDQVR_StrError(code));
    if (code == QDQVR_E_CONNECT || code == QDQVR_E_SEND || code == QDQVR_E_RECEIVE)
        printf("  system error number %d\n", (int)QDQVR_GetErrorNo());
    if (code != QDQVR_OK) ++failures;
    return code == QDQVR_OK;
}

/* A TCP port, 1 to 65535, in decimal; 0 on success. */
static int parse_port(const char *text, uint16_t *port) {
    char *end;
    long value;
    if (text[0] < '0' || text[0] > '9') return -1;
    value = strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 65535) return -1;
    *port = (uint16_t)value;
    return 0;
}

/* A file size in bytes: a whole decimal number that fits 64 bits; 0 on
 * success. */
static int parse_size(const char *text, unsigned long long *size) {
    char *end;
    if (text[0] == '\0' || strspn(text, "0123456789") != strlen(text)) return -1;
    errno = 0;
    *size = strtoull(text, &end, 10);
    return errno == ERANGE || *end != '\0' ? -1 : 0;
}

/* 40 hex digits to 20 bytes; 0 on success. */
static int parse_hex20(const char *text, unsigned char out[20]) {
    int i;
    if (strlen(text) != 40) return -1;
    for (i = 0; i < 20; ++i) {
        unsigned int byte;
        char pair[3];
        pair[0] = text[2 * i];
        pair[1] = text[2 * i + 1];
        pair[2] = '\0';
        if (strspn(pair, "0123456789abcdefABCDEF") != 2 || sscanf(pair, "%2x", &byte) != 1)
            return -1;
        out[i] = (unsigned char)byte;
    }
    return 0;
}

/* A peer's address is an IPv4 number, a << 24 | b << 16 | c << 8 | d. */
static void print_peers(const VipPeerEntry *peers, int32_t count) {
    int32_t i;
    for (i = 0; i < count; ++i) {
        const VipPeerEntry *p = &peers[i];
        unsigned long ip = (unsigned long)(p->ullPeerIp & 0xFFFFFFFFu);
        /* The peer id is 16 bytes, zero-padded and not terminated. */
        printf("  peer %.16s at %lu.%lu.%lu.%lu tcp %u udp %u\n", (const char *)p->abPeerId,
               (ip >> 24) & 255u, (ip >> 16) & 255u, (ip >> 8) & 255u, ip & 255u,
               (unsigned)p->usTcpPort, (unsigned)p->usUdpPort);
    }
}

int main(int argc, char **argv) {
    static const unsigned char peer_id[16] = {'E', 'X', 'A', 'M', 'P', 'L', 'E', '0',
                                              '0', '0', '0', '0', '0', '0', '0', '1'};
    QDQVR_SERVER_ADDRESS hub, server;
    const char *token = argc > 5 ? argv[5] : kDefaultToken;
    unsigned char gcid[20], cid[20];
    unsigned long long size;
    int32_t connected = 0, status = STATUS_NOT_SET, code;
    void *task = NULL;
    QUERY_VIP_HIGH_SPEED_FLUX_RESULT *flux = NULL;
    QDQVR_ACCELERATE_PAY_STATUS *pay = NULL;
    QDQVR_QUERY_VIP_SERVER_RESULT *vip = NULL;
    QDQVR_QUERY_VIP_RESOURCE_RESULT *channel = NULL;
    QDQVR_CDN_PEER_RESOURCE_INFO *cdn = NULL;

    if (argc != 5 && argc != 6 && argc != 9) {
        fprintf(stderr, "usage: %s VIP_HOST VIP_PORT HUB_HOST HUB_PORT [TOKEN [GCID CID SIZE]]\n",
                argv[0]);
        return 2;
    }
    if (parse_hex20(argc == 9 ? argv[6] : kDefaultGcid, gcid) != 0 ||
        parse_hex20(argc == 9 ? argv[7] : kDefaultCid, cid) != 0) {
        fprintf(stderr, "%s: gcid and cid are 40 hex digits\n", argv[0]);
        return 2;
    }
    if (parse_size(argc == 9 ? argv[8] : kDefaultSize, &size) != 0) {
        fprintf(stderr, "%s: SIZE is a file size in bytes, a whole decimal number\n", argv[0]);
        return 2;
    }
    server.pszHost = argv[1];
    hub.pszHost = argv[3];
    if (parse_port(argv[2], &server.usPort) != 0 || parse_port(argv[4], &hub.usPort) != 0) {
        fprintf(stderr, "%s: a port is a number from 1 to 65535\n", argv[0]);
        return 2;
    }

    printf("library %s\n", QDQVR_GetVersion());

    /* 1. The identity every request carries: once, before any call. */
    if (QDQVR_SetCorvaneVersion("7.2.0.3") != QDQVR_OK || QDQVR_SetPeerId(peer_id) != QDQVR_OK ||
        QDQVR_SetPartnerId("example-partner") != QDQVR_OK ||
        QDQVR_SetUserAccessToken(token) != QDQVR_OK) {
        fprintf(stderr, "%s: identity refused\n", argv[0]);
        return 2;
    }

    /* 2. The two servers. No socket opens yet: the first request connects. */
    code = QDQVR_ConnectVipHub(&hub, &server, &connected);
    if (!report("connect", code, NULL)) return 1;

    /* 3. One querying task per download; it copies every argument. */
    code = QDQVR_CreateQueryingTask(0, "http://downloads.example.org/debian-live-12.iso",
                                    "debian-live-12.iso", cid, 1, gcid, 1, size,
                                    "http://downloads.example.org/", "", &task);
    if (!report("create task", code, NULL)) {
        QDQVR_DisconnectVipHub(connected);
        return 1;
    }

    /* 4. Traffic left on the account. */
    status = STATUS_NOT_SET;
    code = QDQVR_QueryVipHighSpeedFlux(&flux, &status);
    if (report("query flux", code, &status))
        printf("  server result %d, capacity %lld, remain %lld\n", (int)flux->lResult,
               (long long)flux->llCapacity, (long long)flux->llRemain);

    /* 5. Commit the download for acceleration (charges its size). */
    status = STATUS_NOT_SET;
    code = QDQVR_CommitAccelerate(task, &pay, &status);
    if (report("commit accelerate", code, &status))
        printf("  server result %d, remain %lld, task needed %lld, known %u\n", (int)pay->lResult,
               (long long)pay->llRemain, (long long)pay->llTaskNeeded, (unsigned)pay->byTaskExist);

    /* 6. Its VIP server: allowed once a commit on this task succeeded. */
    status = STATUS_NOT_SET;
    code = QDQVR_QueryAccelerateVipServer(task, &vip, &status);
    if (report("query VIP server", code, &status))
        printf("  server result %d, url %s, cookie %s\n", (int)vip->lResult,
               vip->pszVipUrl ? vip->pszVipUrl : "(none)",
               vip->pszCookie ? vip->pszCookie : "(none)");

    /* 7. Enter the high speed channel: peers, servers, a verification text. */
    status = STATUS_NOT_SET;
    code = QDQVR_EnterHighSpeedChannelImmediate(task, &channel, &status);
    if (report("enter channel", code, &status)) {
        int32_t i;
        printf("  server result %d, %d peers, %d servers, verify %s\n", (int)channel->lResult,
               (int)channel->lPeerCount, (int)channel->lServerCount,
               channel->pszVerifyInfo ? channel->pszVerifyInfo : "(none)");
        print_peers(channel->pPeers, channel->lPeerCount);
        for (i = 0; i < channel->lServerCount; ++i)
            printf("  server %s\n",
                   channel->pServers[i].pszVipUrl ? channel->pServers[i].pszVipUrl : "(none)");
    }

    /* 8. The CDN hub's peers for the resource. */
    status = STATUS_NOT_SET;
    code = QDQVR_QueryAccelerateCdnPeer(task, &cdn, &status);
    if (report("query CDN hub", code, &status)) {
        printf("  hub result %d, %d peers\n", (int)cdn->lResult, (int)cdn->lPeerCount);
        print_peers(cdn->pPeers, cdn->lPeerCount);
    }

    /* 9. Every record is the caller's: free each with its own function
     * (null is accepted), then the task, then the connections. */
    QDQVR_DestroyQueryVipHighSpeedFluxResult(flux);
    QDQVR_DestroyAcceleratePayStatus(pay);
    QDQVR_DestoryQueryVipServerResult(vip);
    QDQVR_DestoryEnterHighSpeedChannelImmediateResult(channel);
    QDQVR_DestoryCdnPeerResourceInfo(cdn);
    QDQVR_DestoryQueryingTask(task);
    report("disconnect", QDQVR_DisconnectVipHub(connected), NULL);

    printf("%s\n", failures == 0 ? "all calls succeeded" : "some calls failed");
    return failures == 0 ? 0 : 1;
}
