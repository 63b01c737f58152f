/*
 * Transport of the query client: connect a connection record, send one
 * request package, receive one reply package. Used by the service calls;
 * not exported. (The records and the connect / disconnect calls are in
 * qdqvr.h.)
 */
#ifndef QD_CLIENT_HUB_CONNECTION_H
#define QD_CLIENT_HUB_CONNECTION_H

#include "qdqvr.h"

/* Size of one receive: chunks of at most this many bytes go to the parser.
 * Large enough for a whole typical reply (the parser's first buffer is as
 * large), so that a kept-alive call costs the system calls of its bytes and
 * no more: each receive is a system call, and reading a reply of a few
 * hundred bytes 128 at a time took three where one does. */
#define QD_HUB_RECV_CHUNK 4096
/* Consecutive time-outs or interruptions retried before a receive fails. */
#define QD_HUB_RECV_RETRIES 5

/* 1 when the record was set up by QDQVR_ConnectVipHub (it has a parser). */
int HubConnection_IsReady(const HubConnection *pRecord);

/* Opens and connects a socket to the record's server: 0, 101, 102, 103 or
 * 104. */
int32_t HubConnection_Connect(HubConnection *pRecord);

/* Encodes the package and sends all of it, connecting when needed and
 * trying once more over a fresh connection: 0, 2, 101 to 105 (106 for a
 * record without parser). The caller keeps its reference. */
int32_t HubConnection_SendPackage(HubConnection *pRecord, void *pPackage);

/* Receives one reply of the expected type: 0 with the reply (its
 * reference passes to the caller), or 2 (an allocation failed while the
 * parser took the reply in), 7, 106, 107, 108 with null. When
 * plStatus is given it receives the HTTP status of the reply taken, or
 * after a failure the status the parser holds (that of a refused reply;
 * -1 when none was read). The status is taken before the reply leaves the
 * parser: bytes buffered behind the reply are parsed as the start of the
 * next one then, which forgets the status of the reply taken. */
int32_t HubConnection_ReceivePackage(HubConnection *pRecord, QDVIP_COMMAND_TYPE eExpectType,
                                     void **ppReply, int32_t *plStatus = nullptr);

#endif /* QD_CLIENT_HUB_CONNECTION_H */
