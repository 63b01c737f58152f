/*
 * Package API: the flat QDVIP_* functions over packages and parsers, and
 * the process-wide client identity that every request carries.
 *
 * Packages and parsers cross this API as untyped handles. Whoever holds a
 * package handle holds one reference and gives it back with
 * QDVIP_PackageRelease. A host doing its own networking can use this layer
 * alone: encode a request, send its bytes, push what arrives into a parser,
 * pop the reply package and read its record.
 *
 * Threads. This layer may be used from several threads at once, each with
 * its own packages and parsers: a package or a parser is used by one
 * thread at a time, the JSON work areas are per thread (freed when the
 * thread exits), and the Shub sequence number is taken atomically, so no
 * two frames share one. The identity is process-wide: set it before the
 * threads start encoding, or while none encodes. (The query client,
 * qdqvr.h, guards its own use of the identity: its setters may run while
 * its calls do.)
 *
 * Identity. The VIP server requests read the identity when they are
 * encoded and send what is set, empty texts included: the access token,
 * the partner id, the peer id (its 16 bytes as a text, up to a zero byte)
 * and the client version; the query client makes no VIP server call
 * before the peer id, partner id and token are set (4, 6, 3), the version
 * may be missing. The Shub request takes the client version when it is
 * created and the peer id's 16 bytes when it is encoded; the query client
 * makes no CDN hub call without both (4, 5).
 *
 * Size limit. A request whose header and body together may pass 65,535
 * bytes cannot be encoded: its encode length is -1 (about 64 KiB, reached
 * with many tasks or long task texts; a Shub frame is at most 65,534
 * bytes). Split the tasks over several requests.
 *
 * Collect reports. The blocking client reports a resource the service
 * does not hold with a commit collect task request (the only request that
 * carries the referring page and the cookies), one attempt, its outcome
 * never changing the call's result: after a CDN peer query whose reply
 * names no peer (whatever the hub's result, also after a second attempt),
 * and after entering the high speed channel when the first attempt's reply
 * has result 0 and names no peer (never after a second attempt). The
 * one-attempt *Impl forms make no report. A host of its own follows the
 * same rules to keep the service's records as the blocking client keeps
 * them.
 */
#ifndef QDVIP_API_H
#define QDVIP_API_H

#include "qdvip_types.h"

QD_EXTERN_C_BEGIN

/* ---- Client identity (read by every request encoder) ----
 * Process-wide buffers, always terminated. The lengths are the text's
 * length as given, up to the buffer's size: a text of 1024 bytes or more
 * gives 1024 while at most 1023 bytes are kept (the request sizing takes
 * them as an upper bound). Read them, do not write them: the setters keep them
 * consistent. */
QD_API extern char g_szCorvaneVersion[64];
QD_API extern char g_szPeerId[17];
QD_API extern char g_szPartnerId[1024];
QD_API extern int32_t g_lPartnerIdLength;
QD_API extern char g_szAccessToken[1024];
QD_API extern int32_t g_lAccessTokenLength;

/* Each setter copies its argument (the caller keeps ownership) and keeps
 * the buffer terminated, cutting a text one byte short of the buffer's
 * size, or up to three bytes shorter so as not to cut a UTF-8 character
 * in two; a null argument changes nothing. Texts are sent as given: give
 * them in UTF-8 (see the request creators). The query client's QDQVR_Set*
 * forms call these and also record that the value was given. */
QD_API void QDVIP_SetCorvaneVersion(const char *pszVersion);      /* "a.b.c.d", up to 63 bytes */
QD_API void QDVIP_SetPeerId(const unsigned char *pbPeerId);       /* exactly 16 bytes read */
QD_API void QDVIP_SetPartnerId(const char *pszPartnerId);         /* up to 1023 bytes */
QD_API void QDVIP_SetUserAccessToken(const char *pszAccessToken); /* up to 1023 bytes */

/* ---- Packages ----
 * Handles must be live packages; none of these test them. */
/* Takes one more reference; the new count. */
QD_API int32_t QDVIP_PackageAddRef(void *pPackage);
/* Gives one reference back; the new count. At 0 the package is destroyed
 * and the handle, and every record read from it, is gone. */
QD_API int32_t QDVIP_PackageRelease(void *pPackage);
/* The buffer size to allocate for the encoded request (computed once and
 * cached in the package), or -1 when the package cannot be encoded. */
QD_API int32_t QDVIP_GetPackageEncodeLength(void *pPackage);
/* Writes the request (HTTP header and body, no NUL) into pBuffer. The
 * bytes written; a value above lSize when the buffer was too short
 * (allocate that many and encode again); -1 on failure. Each encode takes
 * a fresh timestamp, so two encodes differ. */
QD_API int32_t QDVIP_EncodePackage(void *pPackage, char *pBuffer, int32_t lSize);
/* Shub packages (the query VIP CDN request and reply): the address of the
 * package's 20-byte header, valid while the package lives. An HTTP package
 * has no such header: null. */
QD_API ShubPackageHeader *QDVIP_GetPackageHeader(void *pPackage);
/* Shub packages: the header's command type (1003 or 1004). An HTTP package
 * stores no type: QDVIP_CMD_NONE. */
QD_API QDVIP_COMMAND_TYPE QDVIP_GetCommandType(void *pPackage);

/* ---- Parsers ----
 * One parser per connection: push what arrives, pop each reply package.
 * Which parser, the reply kind to expect before the reply comes
 * (QDVIP_PackageParserSetExpectCommandType, values of qdvip_types.h) and
 * the getter that reads it, for each request creator:
 *
 *   QDVIP_CreateCommitAcceleratePackage: HTTP parser, expect -4
 *       (QDVIP_CMD_COMMIT_ACCELERATE_RESPONSE),
 *       QDVIP_GetCommitAccelerateResponsePackage
 *   QDVIP_CreateQueryVipHighSpeedFluxPackage: HTTP parser, expect -6
 *       (QDVIP_CMD_QUERY_VIP_HIGH_SPEED_FLUX_RESPONSE),
 *       QDVIP_GetQueryVipHighSpeedFluxResponsePackage
 *   QDVIP_CreateQueryVipServerPackage: HTTP parser, expect -2
 *       (QDVIP_CMD_QUERY_VIP_SERVER_RESPONSE),
 *       QDVIP_GetQueryVipServerResponsePackage
 *   QDVIP_CreateEnterHighSpeedChannelImmediatePackage: HTTP parser,
 *       expect -10 (QDVIP_CMD_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE),
 *       QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage
 *   QDVIP_CreateCommitCollectTaskPackage: HTTP parser, expect -8
 *       (QDVIP_CMD_COMMIT_COLLECT_TASK_RESPONSE); the reply carries no
 *       record: pop it and release it
 *   QDVIP_CreateQueryVipResourcePackage: Shub parser (it reads the kind,
 *       1004, from the frame: nothing to expect),
 *       QDVIP_GetQueryVipPeerResourceResponsePackage
 *
 * Each reply kind is its request's QDVIP_CMD_* value plus one, but for the
 * enter-channel reply (-10): that request has no QDVIP_CMD_* value (there
 * is no -11; its package reports no command type, as every HTTP package). */
/* A new parser for CDN hub replies (decrypts Shub frames), or null. */
QD_API void *QDVIP_CreateShubPackageParser(void);
/* A new parser for VIP server replies, or null. */
QD_API void *QDVIP_CreateHttpPackageParser(void);
/* Frees the parser and its buffer, releasing a reply never popped; null
 * is accepted. */
QD_API void QDVIP_DestroyPackageParser(void *pParser);
/* Drops buffered bytes, any reply not popped, and a failure state; the
 * last status, keep-alive flag and expected type stay readable. Call it
 * after a negative push result and when the connection is closed. */
QD_API void QDVIP_ResetPackageParser(void *pParser);
/* The reply kind to make of the next body (QDVIP_CMD_*_RESPONSE; the HTTP
 * parser needs it, the Shub parser reads the kind from the frame). */
QD_API void QDVIP_PackageParserSetExpectCommandType(void *pParser, QDVIP_COMMAND_TYPE eType);
/* Feeds received bytes of any size. 0 when they were taken (a complete
 * reply then waits to be popped); a negative code when the reply was
 * refused, repeated until the parser is reset: -2 status not 200, or
 * four bytes that do not start "HTTP"; -1 to -4 from making the reply
 * package (a failed allocation there gives the code of its step); -5 no
 * memory for the parser's buffer; -6 more than QDVIP_PARSER_MAX_BUFFER
 * bytes needed (codes in qdvip_package.h). */
QD_API int32_t QDVIP_PushPackageData(void *pParser, const unsigned char *pbData, int32_t lLength);
/* 1 when a complete reply package waits to be popped, else 0. */
QD_API int32_t QDVIP_IsHavePackage(void *pParser);
/* 1 when the parser holds bytes that no reply has taken: before a pop,
 * bytes that arrived behind the waiting reply; otherwise the start of the
 * next reply. 0 when it holds none. A host on a connection that should
 * carry one reply at a time drops the connection when bytes remain. */
QD_API int32_t QDVIP_IsHaveData(void *pParser);
/* Takes the completed reply package: its one reference is the caller's
 * (release it); null when none is complete. Popping goes on to parse the
 * bytes buffered behind the reply, with the expected type set at that
 * moment: a reply among them becomes the next package, and its header
 * replaces the status and keep-alive flag. Read QDVIP_GetHttpResponseValue,
 * QDVIP_IsKeepAlive and QDVIP_IsHaveData before popping; a failure met
 * among those bytes is returned by the next push. */
QD_API void *QDVIP_PopPackage(void *pParser);
/* HTTP status of the current or last reply (also of a refused one); -1
 * when none was read, and for a null parser. */
QD_API int32_t QDVIP_GetHttpResponseValue(void *pParser);
/* 1 when the last reply said "Connection: Keep-Alive" (the server keeps
 * the connection open), 0 otherwise, -1 for a null parser. */
QD_API int32_t QDVIP_IsKeepAlive(void *pParser);

/* ---- Request creators: a new package with one reference, or null ----
 * pszHost goes into the Host line as it is given, up to 255 bytes (null:
 * an empty Host value): the library adds no port, and the query client
 * passes the registered host without its port. A host that talks to a
 * server on another port than 80 and wants the port in the Host line
 * passes "name:port" itself. Every task record and its texts are copied,
 * so the caller may free them on return. Texts, the identity's included,
 * are sent as given and should be UTF-8 (URLs percent-encoded): in a JSON
 * body only the escaped bytes change (\" \\ \/ \b \f \n \r \t, and
 * \u00XX for the other bytes below 0x20, which every JSON reader turns
 * back into the same byte), so the body is always JSON; bytes of 0x80 and
 * above go out unchecked, and a server may refuse a text that is not
 * UTF-8. The check digest is taken over the texts as given. Null also
 * when a task text exceeds 32767 bytes or, for the VIP server requests, a
 * file name exceeds 189 bytes. The VIP server requests read the identity
 * when they are encoded, not here; the Shub request's header takes the
 * client version at creation (its other identity value, the peer id, is
 * read at encode). */
/* Commit accelerate: lCount tasks (info null: none); null for a negative
 * count or no memory. */
QD_API void *QDVIP_CreateCommitAcceleratePackage(const char *pszHost,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                 int32_t lCount);
/* Query high speed flux: the account's figures, no task. */
QD_API void *QDVIP_CreateQueryVipHighSpeedFluxPackage(const char *pszHost);
/* Enter the high speed channel for one task (sent Base64-wrapped). */
QD_API void *QDVIP_CreateEnterHighSpeedChannelImmediatePackage(
    const char *pszHost, const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
/* Query VIP server: the VIP URL and cookie of one task (info null: an
 * empty task). */
QD_API void *QDVIP_CreateQueryVipServerPackage(const char *pszHost,
                                               const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
/* Commit collect task: report one task, with its referring page and
 * cookies, that the service does not hold yet. */
QD_API void *QDVIP_CreateCommitCollectTaskPackage(const char *pszHost,
                                                  const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo);
/* Shub query VIP CDN (1003): the CDN hub's peers for lCount tasks; null
 * for a null info, a negative count or no memory. */
QD_API void *QDVIP_CreateQueryVipResourcePackage(const char *pszHost,
                                                 const QDVIP_QUERY_RESOURCE_TASK_INFO *pInfo,
                                                 int32_t lCount);

/* ---- Reply getters: the record inside a popped reply package ----
 * No kind test: pass a package of the matching kind. The record and all
 * it points to belong to the package and go with its last release. */
/* Commit accelerate reply (-4). */
QD_API QDVIP_COMMIT_ACCELERATE_RESPONSE *QDVIP_GetCommitAccelerateResponsePackage(void *pPackage);
/* Query high speed flux reply (-6): the same record kind. */
QD_API QDVIP_COMMIT_ACCELERATE_RESPONSE *QDVIP_GetQueryVipHighSpeedFluxResponsePackage(
    void *pPackage);
/* Query VIP server reply (-2). */
QD_API QDVIP_QUERY_VIP_SERVER_RESPONSE *QDVIP_GetQueryVipServerResponsePackage(void *pPackage);
/* Enter high speed channel reply (-10). */
QD_API QDVIP_ENTER_HIGH_SPEED_CHANNEL_IMMEDIATE_RESPONSE *
QDVIP_GetEnterHighSpeedChannelImmediateResponsePackage(void *pPackage);
/* Shub query VIP CDN reply (1004). */
QD_API QDVIP_QUERY_VIP_RESOURCE_RESPONSE *QDVIP_GetQueryVipPeerResourceResponsePackage(
    void *pPackage);

/* Maps a VIP server result for a reply type, as the query client does for
 * its result records: 500 in a query VIP server reply (-2) gives -1, 501
 * in a commit accelerate or query flux reply (-4, -6) gives 106 (busy; a
 * record value, not the query client's transport code); any other code is
 * returned unchanged. (Exported under this name, without a prefix; also
 * declared in qdqvr.h.) */
QD_API int32_t GetServerErrorCode(uint32_t ulCode, QDVIP_COMMAND_TYPE eType);

QD_EXTERN_C_END

#endif /* QDVIP_API_H */
