/*
 * Types shared by both layers: command types, the caller's task
 * description, the Shub header, peer and server entries and the reply
 * records that reply packages carry.
 *
 * Field order and widths are part of the ABI; tests pin sizes and offsets
 * for 32-bit ARM and 64-bit builds.
 */
#ifndef QDVIP_TYPES_H
#define QDVIP_TYPES_H

#include "qd_export.h"

QD_EXTERN_C_BEGIN

/* Signed 32-bit command type. Requests are odd negative values and their
 * replies one higher, but for the enter-channel reply (-10), whose request
 * has no value of its own; the Shub command uses 1003 and 1004. */
typedef int32_t QDVIP_COMMAND_TYPE;

enum {
    QDVIP_CMD_NONE = -1,
    QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE = -2,
    QDVIP_CMD_QUERY_VIP_SERVER = -3,
    QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE = -4,
    QDVIP_CMD_COMMIT_ACCELERATE = -5,
    QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE = -6,
    QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX = -7,
    QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE = -8,
    QDVIP_CMD_COMMIT_COLLECT_TASK = -9,
    QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE = -10,
    QDVIP_CMD_QUERY_VIP_CDN = 1003,
    QDVIP_CMD_QUERY_VIP_CDN_RESPONSE = 1004
};

/* The caller's description of one download. The creating call copies it;
 * the caller may free its strings as soon as the call returns. Texts are
 * at most 32767 bytes; a file name sent to the VIP server at most 189. */
typedef struct QDVIP_QUERY_RESOURCE_TASK_INFO {
    const char *pszUrl;          /* may be null */
    const char *pszReferUrl;     /* may be null */
    const char *pszCookies;      /* may be null */
    const char *pszFileName;     /* may be null; any bytes but NUL */
    const unsigned char *pbCid;  /* 20 raw bytes, or null */
    const unsigned char *pbGcid; /* 20 raw bytes, or null */
    uint64_t ullFileSize;
} QDVIP_QUERY_RESOURCE_TASK_INFO;

/* The 20-byte Shub frame header, little-endian on the wire. */
typedef struct ShubPackageHeader {
    uint32_t ulProtocolVersion;
    uint32_t ulSequence;
    uint32_t ulLength;
    uint32_t ulClientVersion;
    uint16_t usReserved;
    uint16_t usCommandType;
} ShubPackageHeader;

/* One peer of the high speed channel. */
typedef struct VipPeerEntry {
    unsigned char abPeerId[16]; /* not terminated; zero-padded */
    uint64_t ullPeerIp;
    uint16_t usTcpPort;
    uint16_t usUdpPort;
    uint32_t ulResLevel;
    uint32_t ulResUseLevel;
    uint32_t ulCapability;
    uint32_t ulCdnType;
} VipPeerEntry;

/* One VIP server: URL and cookie texts (either may be null). */
typedef struct VipServerEntry {
    char *pszVipUrl;
    char *pszCookie;
} VipServerEntry;

/* One "mtfa" element of the accelerate / flux reply. */
typedef struct AccelerateTaskEntry {
    int64_t llNeeded;
    uint8_t byExist;
    uint16_t wCode;
    char *pszDesc;
} AccelerateTaskEntry;

/* Reply to commit accelerate and to query high speed flux. */
typedef struct QDVIP_COMMIT_ACCELERATE_RESPONSE {
    int32_t lResult;
    int32_t lTokenError;
    char *pszMessage;
    int64_t llCapacity;
    int64_t llRemain;
    int64_t llNeeded;
    uint16_t wReserved; /* filled by no reply member; stays 0 */
    int32_t lTaskCount;
    AccelerateTaskEntry *pTasks;
} QDVIP_COMMIT_ACCELERATE_RESPONSE;

/* Reply to query VIP server. */
typedef struct QDVIP_QUERY_VIP_SERVER_RESPONSE {
    int32_t lResult;
    char *pszMessage;
    int32_t lTokenError;
    char *pszVipUrl;
    char *pszCookie;
} QDVIP_QUERY_VIP_SERVER_RESPONSE;

/* Reply to enter high speed channel immediately. */
typedef struct QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE {
    int32_t lResult;
    int32_t lTokenError;
    uint16_t wCode;
    char *pszMessage;
    char *pszVerifyInfo;
    int64_t llCapacity;
    int64_t llRemain;
    int64_t llNeeded;
    int32_t lPeerCount;
    VipPeerEntry *pPeers;
    int32_t lServerCount;
    VipServerEntry *pServers;
} QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE;

/* One resource of the Shub query VIP CDN reply. Each server's cookie
 * shares the allocation of its URL: freeing pszVipUrl frees both. */
typedef struct VipResourceEntry {
    uint32_t ulCode;
    int32_t lPeerCount;
    VipPeerEntry *pPeers;
    int32_t lServerCount;
    VipServerEntry *pServers;
} VipResourceEntry;

/* Shub query VIP CDN reply. */
typedef struct QDVIP_QUERY_VIP_RESOURCE_RESPONSE {
    uint16_t usResult;
    int32_t lResourceCount;
    VipResourceEntry *pResources;
} QDVIP_QUERY_VIP_RESOURCE_RESPONSE;

QD_EXTERN_C_END

#endif /* QDVIP_TYPES_H */
