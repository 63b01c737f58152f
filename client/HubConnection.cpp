// The two connection records (CDN hub and VIP server), the calls that set
// them up and tear them down, and the transport: lazy connect, send with
// one resend over a fresh connection, and a receive loop with bounded
// retries on time-outs. Whenever a socket is closed, the record's parser is
// reset with it, so no bytes of an old connection are taken for a reply on
// a new one.
#include "client/HubConnection.h"

#include <string.h>

#include "platform/qd_clock.h"
#include "platform/qd_mem.h"
#include "platform/qd_net.h"
#include "qdvip_api.h"
#include "qdvip_package.h"

extern "C" {
HubConnection g_CdnManager = {{0}, 0, {0, 0, 0, {0}}, -1, nullptr};
HubConnection g_VipClientInterface = {{0}, 0, {0, 0, 0, {0}}, -1, nullptr};
}  // extern "C"

namespace {

constexpr uint16_t kFamilyInet = 2;  // AF_INET

void SaveErrorNo() { g_lErrorNo = qd_net_errno(); }

// Closes the socket, if open; with bResetParser also drops whatever the
// parser holds.
void CloseRecord(HubConnection *pRecord, bool bResetParser) {
    if (pRecord->lSocket != -1) {
        qd_net_close(pRecord->lSocket);
        pRecord->lSocket = -1;
    }
    if (bResetParser && pRecord->pParser != nullptr) QDVIP_ResetPackageParser(pRecord->pParser);
}

// Network byte order for a port, without depending on the host's order.
uint16_t PortToNetwork(uint16_t usPort) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(usPort >> 8),
                                    static_cast<unsigned char>(usPort & 0xFF)};
    uint16_t out;
    memcpy(&out, bytes, sizeof(out));
    return out;
}

// A host text fits the record only with its terminating zero byte.
bool HostFits(const QDQVR_SERVER_ADDRESS *pAddress) {
    if (pAddress == nullptr) return true;
    if (pAddress->pszHost == nullptr) return false;
    return strnlen(pAddress->pszHost, sizeof(HubConnection::szHost)) <
           sizeof(HubConnection::szHost);
}

// Replaces the record's server, closing its socket and destroying its
// parser first.
void FillRecord(HubConnection *pRecord, const QDQVR_SERVER_ADDRESS *pAddress, void *pParser) {
    CloseRecord(pRecord, false);
    if (pRecord->pParser != nullptr) QDVIP_DestroyPackageParser(pRecord->pParser);
    memset(pRecord, 0, sizeof(*pRecord));
    memcpy(pRecord->szHost, pAddress->pszHost, strlen(pAddress->pszHost));
    pRecord->usPort = pAddress->usPort;
    pRecord->pParser = pParser;
    pRecord->lSocket = -1;
}

void TearDownRecord(HubConnection *pRecord) {
    CloseRecord(pRecord, true);
    if (pRecord->pParser != nullptr) {
        QDVIP_DestroyPackageParser(pRecord->pParser);
        pRecord->pParser = nullptr;
    }
}

// A reply that no request asked for (a second reply sent behind the last
// one on a kept-alive connection) leaves a package or bytes in the parser.
// Such a connection is out of step with its requests, so it is dropped
// before the next request rather than letting the stale reply answer it.
bool ParserHoldsStaleReply(const HubConnection *pRecord) {
    if (QDVIP_IsHavePackage(pRecord->pParser) != 0) return true;
    HttpPackageParser *pParser = static_cast<HttpPackageParser *>(pRecord->pParser);
    return pParser->pfnIsHaveData != nullptr && pParser->pfnIsHaveData(pParser) != 0;
}

// Sends all n bytes on the record's socket; false on the first failing
// send call.
bool SendAll(const HubConnection *pRecord, const char *pBuffer, int32_t n) {
    int32_t sent = 0;
    while (sent < n) {
        int32_t k = qd_net_send(pRecord->lSocket, pBuffer + sent, n - sent);
        if (k <= 0) return false;  // 0 would never progress: treat as failure
        sent += k;
    }
    return true;
}

// Requests whose encode length fits are encoded into the caller's stack
// area: nearly all are a few hundred bytes, and this spares an allocation
// per call.
constexpr int32_t kStackRequestSize = 1024;

// Encodes the package into pStack (kStackRequestSize bytes) or a new
// buffer: its length, or -1. *ppBuffer is the buffer used; the caller frees
// it when it is not pStack (on failure nothing is left to free). A buffer
// that was short is retried once, with exactly the reported length.
int32_t EncodeRequest(void *pPackage, char *pStack, char **ppBuffer) {
    *ppBuffer = nullptr;
    int32_t size = QDVIP_GetPackageEncodeLength(pPackage);
    if (size <= 0) return -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        char *pBuffer = size <= kStackRequestSize
                            ? pStack
                            : static_cast<char *>(qd_malloc(static_cast<size_t>(size)));
        if (pBuffer == nullptr) return -1;
        int32_t n = QDVIP_EncodePackage(pPackage, pBuffer, size);
        if (n >= 0 && n <= size) {
            *ppBuffer = pBuffer;
            return n;
        }
        if (pBuffer != pStack) qd_free(pBuffer);
        if (n < 0) return -1;
        size = n;
    }
    return -1;
}

}  // namespace

extern "C" {

int32_t QDQVR_ConnectVipHub(const QDQVR_SERVER_ADDRESS *pHub, const QDQVR_SERVER_ADDRESS *pServer,
                            int32_t *plConnected) {
    if (plConnected == nullptr) return QDQVR_E_ARGUMENT;
    *plConnected = 0;
    // A host that does not fit the record with its terminator is refused
    // rather than cut: a cut name would reach some other server.
    if (!HostFits(pHub) || !HostFits(pServer)) return QDQVR_E_ARGUMENT;

    // Both parsers are made before either record changes, so a failure
    // leaves both records as they were.
    void *pHubParser = nullptr;
    if (pHub != nullptr) {
        pHubParser = QDVIP_CreateShubPackageParser();
        if (pHubParser == nullptr) return QDQVR_E_NOMEM;
    }
    void *pServerParser = nullptr;
    if (pServer != nullptr) {
        pServerParser = QDVIP_CreateHttpPackageParser();
        if (pServerParser == nullptr) {
            if (pHubParser != nullptr) QDVIP_DestroyPackageParser(pHubParser);
            return QDQVR_E_NOMEM;
        }
    }
    if (pHub != nullptr) FillRecord(&g_CdnManager, pHub, pHubParser);
    if (pServer != nullptr) FillRecord(&g_VipClientInterface, pServer, pServerParser);
    *plConnected = 1;
    return QDQVR_OK;
}

int32_t QDQVR_DisconnectVipHub(int32_t lConnected) {
    if (lConnected == 0) return QDQVR_E_ARGUMENT;
    TearDownRecord(&g_CdnManager);
    TearDownRecord(&g_VipClientInterface);
    return QDQVR_OK;
}

}  // extern "C"

int HubConnection_IsReady(const HubConnection *pRecord) {
    return pRecord != nullptr && pRecord->pParser != nullptr;
}

int32_t HubConnection_Connect(HubConnection *pRecord) {
    CloseRecord(pRecord, false);  // callers come here without a socket
    uint32_t addr = qd_net_inet_addr(pRecord->szHost);
    if (addr == QD_NET_ADDR_NONE) {
        int rc = qd_net_resolve(pRecord->szHost, &addr);
        if (rc == QD_NET_NO_IPV4) return QDQVR_E_ADDRESS_TYPE;
        if (rc != QD_NET_RESOLVED) {
            SaveErrorNo();
            return QDQVR_E_RESOLVE;
        }
    }
    pRecord->stAddr.ulAddr = addr;
    pRecord->stAddr.usFamily = kFamilyInet;
    pRecord->stAddr.usPort = PortToNetwork(pRecord->usPort);

    int fd = qd_net_socket();
    if (fd < 0) {
        SaveErrorNo();
        pRecord->lSocket = -1;
        return QDQVR_E_SOCKET;
    }
    pRecord->lSocket = fd;
    qd_net_set_timeouts(fd, QD_NET_SEND_TIMEOUT_SECONDS, QD_NET_RECV_TIMEOUT_SECONDS);
    if (qd_net_connect(fd, pRecord->stAddr.ulAddr, pRecord->usPort) != 0) {
        SaveErrorNo();
        CloseRecord(pRecord, false);
        return QDQVR_E_CONNECT;
    }
    return QDQVR_OK;
}

int32_t HubConnection_SendPackage(HubConnection *pRecord, void *pPackage) {
    if (!HubConnection_IsReady(pRecord)) return QDQVR_E_NOT_CONNECTED;
    char stack[kStackRequestSize];
    char *pBuffer = nullptr;
    const int32_t n = EncodeRequest(pPackage, stack, &pBuffer);
    if (n < 0) return QDQVR_E_NOMEM;

    if (ParserHoldsStaleReply(pRecord)) CloseRecord(pRecord, true);

    // First attempt: on the open socket, or over a new connection.
    bool sent = false;
    if (pRecord->lSocket != -1 || HubConnection_Connect(pRecord) == QDQVR_OK) {
        sent = SendAll(pRecord, pBuffer, n);
        if (!sent) {
            SaveErrorNo();
            CloseRecord(pRecord, true);
        }
    }
    // Second attempt, always over a new connection.
    int32_t rc = QDQVR_OK;
    if (!sent) {
        rc = HubConnection_Connect(pRecord);
        if (rc == QDQVR_OK && !SendAll(pRecord, pBuffer, n)) {
            SaveErrorNo();
            CloseRecord(pRecord, true);
            rc = QDQVR_E_SEND;
        }
    }
    if (pBuffer != stack) qd_free(pBuffer);
    return rc;
}

namespace {

// The receive loop. *plStatus is the parser's status when the loop fails
// before a reply is complete, else the status of the completed reply.
int32_t ReceiveReply(HubConnection *pRecord, QDVIP_COMMAND_TYPE eExpectType, void **ppReply,
                     int32_t *plStatus) {
    *ppReply = nullptr;
    // One byte more than a chunk, so that a zero byte always follows the
    // received bytes (set after each receive; the rest is never read).
    unsigned char area[QD_HUB_RECV_CHUNK + 1];
    area[0] = 0;
    if (!HubConnection_IsReady(pRecord) || pRecord->lSocket == -1) {
        SaveErrorNo();
        *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
        return QDQVR_E_NOT_CONNECTED;
    }

    int retries = 0;
    while (QDVIP_IsHavePackage(pRecord->pParser) == 0) {
        QDVIP_PackageParserSetExpectCommandType(pRecord->pParser, eExpectType);
        const int32_t k = qd_net_recv(pRecord->lSocket, area, QD_HUB_RECV_CHUNK);
        if (k > 0) {
            retries = 0;
            area[k] = 0;
            const int32_t pushed = QDVIP_PushPackageData(pRecord->pParser, area, k);
            if (pushed < 0) {
                *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
                CloseRecord(pRecord, true);
                // An allocation refused while the parser takes the bytes in
                // (its buffer, the reply package, the decoded texts) is a
                // failure for want of memory, not a refusal of the reply.
                // Shub commands have positive types and a Shub parser.
                const bool noMemory = pushed == QDVIP_PARSER_NO_MEMORY ||
                                      (eExpectType > 0 && pushed == QDVIP_SHUB_PARSER_NO_MEMORY);
                return noMemory ? QDQVR_E_NOMEM : QDQVR_E_REPLY;
            }
            continue;
        }
        SaveErrorNo();
        *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
        if (k == 0) {  // the server closed the connection
            CloseRecord(pRecord, true);
            return QDQVR_E_CLOSED;
        }
        if (qd_net_is_retryable(g_lErrorNo) && retries < QD_HUB_RECV_RETRIES) {
            ++retries;
            qd_sleep_seconds(1);
            continue;  // a package completed meanwhile is taken first
        }
        CloseRecord(pRecord, true);
        return QDQVR_E_RECEIVE;
    }

    // What the completed reply's header said, before the pop parses any
    // bytes behind it.
    *plStatus = QDVIP_GetHttpResponseValue(pRecord->pParser);
    const int32_t keepAlive = QDVIP_IsKeepAlive(pRecord->pParser);
    void *pReply = QDVIP_PopPackage(pRecord->pParser);
    // Shub packages carry their command type; one of another kind is not
    // the reply to this request. (HTTP packages carry none.)
    if (pReply == nullptr || (eExpectType > 0 && QDVIP_GetCommandType(pReply) != eExpectType)) {
        if (pReply != nullptr) QDVIP_PackageRelease(pReply);
        CloseRecord(pRecord, true);
        return QDQVR_E_REPLY;
    }
    if (keepAlive <= 0) CloseRecord(pRecord, true);
    *ppReply = pReply;
    return QDQVR_OK;
}

}  // namespace

int32_t HubConnection_ReceivePackage(HubConnection *pRecord, QDVIP_COMMAND_TYPE eExpectType,
                                     void **ppReply, int32_t *plStatus) {
    int32_t status = -1;
    const int32_t rc = ReceiveReply(pRecord, eExpectType, ppReply, &status);
    if (plStatus != nullptr) *plStatus = status;
    return rc;
}
