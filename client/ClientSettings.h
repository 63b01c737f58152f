/*
 * Query client settings shared inside the client: the identity checks that
 * every service call runs before it builds a request. (The exported
 * settings calls, g_ulEnvFlag and g_lErrorNo are declared in qdqvr.h.)
 */
#ifndef QD_CLIENT_SETTINGS_H
#define QD_CLIENT_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

/* VIP server calls: peer id, partner id and access token are required, in
 * that order (4, 6, 3); the client version is not. 0 when all are there. */
int32_t ClientSettings_CheckHttpIdentity(void);
/* CDN hub calls: peer id, then client version (4, 5). 0 when both are
 * there. */
int32_t ClientSettings_CheckCdnIdentity(void);

/* The identity lock: held by the QDQVR_* identity setters, and by a call
 * while it makes and encodes a request (CPU only, never across I/O), so
 * that a request reads one consistent identity. */
void ClientSettings_LockIdentity(void);
void ClientSettings_UnlockIdentity(void);
/* Copies the access token (terminated) into pszOut under the lock: its
 * length, 0 when none is set. */
int32_t ClientSettings_CopyToken(char *pszOut, size_t size);

#endif /* QD_CLIENT_SETTINGS_H */
