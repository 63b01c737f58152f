/*
 * Query client: the synchronous QDQVR_* calls a host makes while it
 * downloads. Each service call is one blocking exchange with the VIP server
 * (HTTP/JSON) or the CDN hub (Shub), returns one of the result codes below,
 * and hands the caller a result record that it frees with the call's
 * destroy function.
 *
 * Not thread-safe: the process-wide state (identity, connection records,
 * error number) is unguarded, so call from one thread at a time.
 */
#ifndef QDQVR_H
#define QDQVR_H

#include "qdvip_types.h"

QD_EXTERN_C_BEGIN

/* Result codes of every QDQVR_* call. Server refusals are not call
 * failures: they travel in the records' lResult. */
enum {
    QDQVR_OK = 0,
    QDQVR_E_ARGUMENT = 1,         /* missing argument */
    QDQVR_E_NOMEM = 2,            /* allocation (also while taking in a reply), package
                                   * creation or encoding failed */
    QDQVR_E_NO_TOKEN = 3,         /* access token not set */
    QDQVR_E_NO_PEERID = 4,        /* peer id not set */
    QDQVR_E_NO_VERSION = 5,       /* client version not set (CDN calls) */
    QDQVR_E_NO_PARTNERID = 6,     /* partner id not set */
    QDQVR_E_REPLY = 7,            /* reply refused: status not 200, wrong kind, undecodable */
    QDQVR_E_NOT_COMMITTED = 8,    /* query VIP server before a successful commit accelerate */
    QDQVR_E_CONNECT = 101,
    QDQVR_E_RESOLVE = 102,
    QDQVR_E_ADDRESS_TYPE = 103,
    QDQVR_E_SOCKET = 104,
    QDQVR_E_SEND = 105,
    QDQVR_E_NOT_CONNECTED = 106,
    QDQVR_E_RECEIVE = 107,
    QDQVR_E_CLOSED = 108
};

/* Bits of g_ulEnvFlag: which identity values were supplied. */
enum {
    QDQVR_ENV_VERSION = 1,
    QDQVR_ENV_PEERID = 2,
    QDQVR_ENV_PARTNERID = 4,
    QDQVR_ENV_TOKEN = 8
};

QD_API extern uint32_t g_ulEnvFlag;
QD_API extern int32_t g_lErrorNo;

/* An IPv4 socket address, laid out as the system's sockaddr_in. */
typedef struct QDQVR_SOCKADDR_IN {
    uint16_t usFamily;
    uint16_t usPort;              /* network byte order */
    uint32_t ulAddr;              /* network byte order */
    unsigned char abZero[8];
} QDQVR_SOCKADDR_IN;

/* One server connection record. */
typedef struct HubConnection {
    char szHost[128];
    uint16_t usPort;
    QDQVR_SOCKADDR_IN stAddr;
    int32_t lSocket;              /* -1 when no socket is open */
    void *pParser;
} HubConnection;

QD_API extern HubConnection g_CdnManager;
QD_API extern HubConnection g_VipClientInterface;

typedef struct QDQVR_SERVER_ADDRESS {
    const char *pszHost;
    uint16_t usPort;
} QDQVR_SERVER_ADDRESS;

typedef struct QDQVR_ACCELERATE_PAY_STATUS {
    int32_t lResult;
    int32_t lTokenError;
    char *pszMessage;
    int64_t llCapacity;
    int64_t llRemain;
    int64_t llNeeded;
    uint16_t wReserved;
    int64_t llTaskNeeded;
    uint8_t byTaskExist;
    uint32_t ulTaskCode;
    char *pszTaskDesc;
} QDQVR_ACCELERATE_PAY_STATUS;

typedef struct QUERY_VIP_HIGH_SPEED_FLUX_RESULT {
    int32_t lResult;
    int32_t lTokenError;
    char *pszMessage;
    int64_t llCapacity;
    int64_t llRemain;
} QUERY_VIP_HIGH_SPEED_FLUX_RESULT;

typedef struct QDQVR_CDN_PEER_RESOURCE_INFO {
    int32_t lResult;
    int32_t lPeerCount;
    VipPeerEntry *pPeers;
} QDQVR_CDN_PEER_RESOURCE_INFO;

typedef struct QDQVR_QUERY_VIP_SERVER_RESULT {
    int32_t lResult;
    int32_t lTokenError;
    char *pszMessage;
    char *pszVipUrl;
    char *pszCookie;
} QDQVR_QUERY_VIP_SERVER_RESULT;

typedef struct QDQVR_QUERY_VIP_RESOURCE_RESULT {
    int32_t lResult;
    int32_t lTokenError;
    uint32_t ulCode;
    char *pszMessage;
    char *pszVerifyInfo;
    int64_t llCapacity;
    int64_t llRemain;
    int64_t llNeeded;
    int32_t lPeerCount;
    VipPeerEntry *pPeers;
    int32_t lServerCount;
    VipServerEntry *pServers;
} QDQVR_QUERY_VIP_RESOURCE_RESULT;

/* ---- Settings, version, error number ---- */
QD_API const char *QDQVR_GetVersion(void);
QD_API int32_t QDQVR_SetCorvaneVersion(const char *pszVersion);
QD_API int32_t QDQVR_SetPeerId(const unsigned char *pbPeerId);
QD_API int32_t QDQVR_SetPartnerId(const char *pszPartnerId);
QD_API int32_t QDQVR_SetUserAccessToken(const char *pszAccessToken);
QD_API int32_t QDQVR_GetErrorNo(void);

/* ---- Connections ---- */
QD_API int32_t QDQVR_ConnectVipHub(const QDQVR_SERVER_ADDRESS *pHub,
                                   const QDQVR_SERVER_ADDRESS *pServer,
                                   int32_t *plConnected);
QD_API int32_t QDQVR_DisconnectVipHub(int32_t lConnected);

/* ---- Querying task ---- */
QD_API int32_t QDQVR_CreateQueryingTask(uint32_t ulUnused, const char *pszUrl,
                                        const char *pszFileName, const unsigned char *pbCid,
                                        uint8_t byHasCid, const unsigned char *pbGcid,
                                        uint8_t byHasGcid, uint64_t ullFileSize,
                                        const char *pszReferUrl, const char *pszCookies,
                                        void **ppTask);
QD_API int32_t QDQVR_DestoryQueryingTask(void *pTask);

/* ---- VIP server calls ---- */
QD_API int32_t GetServerErrorCode(uint32_t ulCode, QDVIP_COMMAND_TYPE eType);

QD_API int32_t QDQVR_CommitAccelerate(void *pTask, QDQVR_ACCELERATE_PAY_STATUS **ppResult,
                                      int32_t *plStatus);
QD_API int32_t QDQVR_CommitAccelerateImpl(void *pTask, QDQVR_ACCELERATE_PAY_STATUS **ppResult,
                                          int32_t *plStatus);
QD_API int32_t QDQVR_DestroyAcceleratePayStatus(QDQVR_ACCELERATE_PAY_STATUS *pResult);

QD_API int32_t QDQVR_QueryVipHighSpeedFlux(QUERY_VIP_HIGH_SPEED_FLUX_RESULT **ppResult,
                                           int32_t *plStatus);
QD_API int32_t QDQVR_QueryVipHighSpeedFluxImpl(QUERY_VIP_HIGH_SPEED_FLUX_RESULT **ppResult,
                                               int32_t *plStatus);
QD_API int32_t QDQVR_DestroyQueryVipHighSpeedFluxResult(QUERY_VIP_HIGH_SPEED_FLUX_RESULT *pResult);

QD_API int32_t QDQVR_CommitCollectTask(void *pTask);
QD_API int32_t QDQVR_CommitCollectTaskImpl(void *pTask);

QD_API int32_t QDQVR_QueryAccelerateVipServer(void *pTask, QDQVR_QUERY_VIP_SERVER_RESULT **ppResult,
                                              int32_t *plStatus);
QD_API int32_t QDQVR_QueryAccelerateVipServerImpl(void *pTask,
                                                  QDQVR_QUERY_VIP_SERVER_RESULT **ppResult,
                                                  int32_t *plStatus);
QD_API int32_t QDQVR_DestoryQueryVipServerResult(QDQVR_QUERY_VIP_SERVER_RESULT *pResult);

QD_API int32_t QDQVR_EnterHighSpeedChannelImmediate(void *pTask,
                                                    QDQVR_QUERY_VIP_RESOURCE_RESULT **ppResult,
                                                    int32_t *plStatus);
QD_API int32_t QDQVR_EnterHighSpeedChannelImmediateImpl(void *pTask,
                                                        QDQVR_QUERY_VIP_RESOURCE_RESULT **ppResult,
                                                        int32_t *plStatus);
QD_API int32_t QDQVR_DestoryEnterHighSpeedChannelImmediateResult(
    QDQVR_QUERY_VIP_RESOURCE_RESULT *pResult);

/* ---- CDN hub calls ---- */
QD_API int32_t QDQVR_QueryAccelerateCdnPeer(void *pTask, QDQVR_CDN_PEER_RESOURCE_INFO **ppResult,
                                            int32_t *plStatus);
QD_API int32_t QDQVR_QueryAccelerateCdnPeerImpl(void *pTask,
                                                QDQVR_CDN_PEER_RESOURCE_INFO **ppResult,
                                                int32_t *plStatus);
QD_API int32_t QDQVR_AccelerateResourceExist(void *pTask, int32_t *plExists, int32_t *plStatus);
QD_API int32_t QDQVR_DestoryCdnPeerResourceInfo(QDQVR_CDN_PEER_RESOURCE_INFO *pResult);

/* ---- Result codes in words ---- */
/* A short fixed English text for a result code of the calls above, for
 * messages and logs; "unknown result code" for any other value. The text
 * is static: do not free it. */
QD_API const char *QDQVR_StrError(int32_t lCode);

QD_EXTERN_C_END

#endif /* QDQVR_H */
