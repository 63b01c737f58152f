/*
 * A host program built against an installed copy of the library only: the
 * installed header, the imported target or the .pc file, the shared object.
 * It uses the query client as far as it goes without a server and drives
 * one exchange through the package layer with a canned reply, so a broken
 * include path, link line, SONAME or export list shows up as a build or
 * run failure.
 */
#include "qdvip.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Defined in consumer_cxx.cpp when the consumer is built as a C and C++
 * program: the header must serve both. */
#ifdef QD_CONSUMER_WITH_CXX
int consumer_cxx_check(void);
#endif

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "consumer: FAILED: %s\n", what);
        ++failures;
    }
}

/* Encode a flux query and look at its request line. */
static void encode_request(void) {
    void *request = QDVIP_CreateQueryVipHighSpeedFluxPackage("vip.example.net");
    int32_t size;
    char *buffer;
    static const char line[] = "POST /high_speed_channel/query_flux HTTP/1.1\r\n";

    check(request != NULL, "flux request created");
    if (request == NULL) return;
    size = QDVIP_GetPackageEncodeLength(request);
    check(size > 0, "encode length");
    buffer = (char *)malloc(size > 0 ? (size_t)size : 1u);
    if (buffer != NULL && size > 0) {
        int32_t n = QDVIP_EncodePackage(request, buffer, size);
        check(n > (int32_t)strlen(line) && n <= size, "encoded within the length");
        check(n > 0 && memcmp(buffer, line, strlen(line)) == 0, "request line");
    }
    free(buffer);
    check(QDVIP_PackageRelease(request) == 0, "request released");
}

/* The query client as far as it goes without a server: settings, version,
 * a querying task, and a call the client refuses itself. */
static void query_client(const char *expected_version) {
    static const unsigned char peer_id[16] = "CONSUMER00000001";
    QDQVR_SERVER_ADDRESS vip;
    QDQVR_QUERY_VIP_SERVER_RESULT *result = NULL;
    int32_t connected = 0, status = 1234;
    void *task = NULL;

    if (expected_version != NULL)
        check(strcmp(QDQVR_GetVersion(), expected_version) == 0,
              "QDQVR_GetVersion matches the installed version");
    /* The start-up check a host makes: headers and library of one version. */
    check(strcmp(QDQVR_GetVersion(), QDQVR_VERSION) == 0, "QDQVR_VERSION matches the library");
    check(QDQVR_SetCorvaneVersion("7.1.0.1") == QDQVR_OK, "client version set");
    check(QDQVR_SetPeerId(peer_id) == QDQVR_OK, "peer id set");
    check(QDQVR_SetPartnerId("partner-1") == QDQVR_OK, "partner id set");
    check(QDQVR_SetUserAccessToken("") == QDQVR_E_ARGUMENT, "empty token refused");
    check(QDQVR_SetUserAccessToken("demo-token") == QDQVR_OK, "token set");
    check(g_ulEnvFlag ==
              (QDQVR_ENV_VERSION | QDQVR_ENV_PEERID | QDQVR_ENV_PARTNERID | QDQVR_ENV_TOKEN),
          "identity flags");

    /* A port nothing listens on: no socket is opened before a request. */
    vip.pszHost = "127.0.0.1";
    vip.usPort = 9;
    check(QDQVR_ConnectVipHub(NULL, &vip, &connected) == QDQVR_OK && connected == 1,
          "servers registered");
    check(QDQVR_CreateQueryingTask(0, "http://example.org/f.iso", "f.iso", NULL, 0, NULL, 0, 1024u,
                                   NULL, NULL, &task) == QDQVR_OK &&
              task != NULL,
          "task created");
    /* No commit accelerate on this task yet: refused before any request. */
    check(QDQVR_QueryAccelerateVipServer(task, &result, &status) == QDQVR_E_NOT_COMMITTED,
          "VIP server query refused before a commit");
    check(result == NULL && status == 1234, "refusal leaves the outputs alone");
    check(QDQVR_DestoryQueryingTask(task) == QDQVR_OK, "task freed");
    check(QDQVR_DisconnectVipHub(connected) == QDQVR_OK, "disconnected");
}

/* Push a canned reply into a parser and read its record. */
static void decode_reply(void) {
    static const char reply[] =
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 56\r\n\r\n"
        "{\"result\":0,\"capacity\":1000,\"remain\":250,\"message\":\"ok\"}";
    void *parser = QDVIP_CreateHttpPackageParser();
    void *reply_package;
    QDVIP_COMMIT_ACCELERATE_RESPONSE *record;

    check(parser != NULL, "parser created");
    if (parser == NULL) return;
    QDVIP_PackageParserSetExpectCommandType(parser, QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE);
    check(QDVIP_PushPackageData(parser, (const unsigned char *)reply,
                                (int32_t)(sizeof reply - 1)) == 0,
          "reply accepted");
    check(QDVIP_GetHttpResponseValue(parser) == 200, "HTTP status");
    check(QDVIP_IsKeepAlive(parser) == 1, "keep-alive");
    reply_package = QDVIP_PopPackage(parser);
    check(reply_package != NULL, "reply popped");
    if (reply_package != NULL) {
        record = QDVIP_GetQueryVipHighSpeedFluxResponsePackage(reply_package);
        check(record->lResult == 0 && record->llCapacity == 1000 && record->llRemain == 250,
              "reply figures");
        check(record->pszMessage != NULL && strcmp(record->pszMessage, "ok") == 0, "reply message");
        QDVIP_PackageRelease(reply_package);
    }
    QDVIP_DestroyPackageParser(parser);
}

/* argv[1], when given, is the version the installed files carry. */
int main(int argc, char **argv) {
    query_client(argc > 1 ? argv[1] : NULL);
    check(strcmp(g_szCorvaneVersion, "7.1.0.1") == 0, "identity stored");

    encode_request();
    decode_reply();
    check(strcmp(QDQVR_StrError(QDQVR_OK), "success") == 0, "result text of 0");
#ifdef QD_CONSUMER_WITH_CXX
    check(consumer_cxx_check() == 0, "C++ translation unit");
#endif

    if (failures != 0) return 1;
    printf("consumer ok\n");
    return 0;
}
