// Client settings: the library's version text, the four identity setters
// with the flags that record what was supplied, the saved system error
// number, and the identity checks of the service calls.
#include "client/ClientSettings.h"

#include <stdio.h>

#include "qdqvr.h"
#include "qdvip_api.h"

// The version has one source, the project's version in CMakeLists.txt, which
// the build passes in (and which also names the shared object's file).
#if !defined(QD_VERSION_MAJOR) || !defined(QD_VERSION_MINOR) || !defined(QD_VERSION_PATCH) || \
    !defined(QD_VERSION_TWEAK)
#error "QD_VERSION_* come from the project version in CMakeLists.txt"
#endif

namespace {

// Rewritten by every QDQVR_GetVersion; the address stays the same.
char g_szVersion[32] = "0.0.0.0";

bool IsEmptyText(const char *psz) { return psz == nullptr || psz[0] == '\0'; }

}  // namespace

extern "C" {

uint32_t g_ulEnvFlag = 0;
int32_t g_lErrorNo = 0;

const char *QDQVR_GetVersion(void) {
    snprintf(g_szVersion, sizeof(g_szVersion), "%d.%d.%d.%d", QD_VERSION_MAJOR, QD_VERSION_MINOR,
             QD_VERSION_PATCH, QD_VERSION_TWEAK);
    return g_szVersion;
}

int32_t QDQVR_SetCorvaneVersion(const char *pszVersion) {
    if (IsEmptyText(pszVersion)) return QDQVR_E_ARGUMENT;
    QDVIP_SetCorvaneVersion(pszVersion);
    g_ulEnvFlag |= QDQVR_ENV_VERSION;
    return QDQVR_OK;
}

// Only the first byte is tested: a peer id is 16 raw bytes, and the
// package API copies exactly 16.
int32_t QDQVR_SetPeerId(const unsigned char *pbPeerId) {
    if (pbPeerId == nullptr || pbPeerId[0] == 0) return QDQVR_E_ARGUMENT;
    QDVIP_SetPeerId(pbPeerId);
    g_ulEnvFlag |= QDQVR_ENV_PEERID;
    return QDQVR_OK;
}

int32_t QDQVR_SetPartnerId(const char *pszPartnerId) {
    if (IsEmptyText(pszPartnerId)) return QDQVR_E_ARGUMENT;
    QDVIP_SetPartnerId(pszPartnerId);
    g_ulEnvFlag |= QDQVR_ENV_PARTNERID;
    return QDQVR_OK;
}

int32_t QDQVR_SetUserAccessToken(const char *pszAccessToken) {
    if (IsEmptyText(pszAccessToken)) return QDQVR_E_ARGUMENT;
    QDVIP_SetUserAccessToken(pszAccessToken);
    g_ulEnvFlag |= QDQVR_ENV_TOKEN;
    return QDQVR_OK;
}

int32_t QDQVR_GetErrorNo(void) { return g_lErrorNo; }

}  // extern "C"

namespace {
constexpr uint32_t kAllIdentity =
    QDQVR_ENV_VERSION | QDQVR_ENV_PEERID | QDQVR_ENV_PARTNERID | QDQVR_ENV_TOKEN;
}  // namespace

int32_t ClientSettings_CheckHttpIdentity(void) {
    const uint32_t flags = g_ulEnvFlag;
    if (flags == kAllIdentity) return QDQVR_OK;
    if ((flags & QDQVR_ENV_PEERID) == 0) return QDQVR_E_NO_PEERID;
    if ((flags & QDQVR_ENV_PARTNERID) == 0) return QDQVR_E_NO_PARTNERID;
    if ((flags & QDQVR_ENV_TOKEN) == 0) return QDQVR_E_NO_TOKEN;
    return QDQVR_OK;
}

int32_t ClientSettings_CheckCdnIdentity(void) {
    const uint32_t flags = g_ulEnvFlag;
    if (flags == kAllIdentity) return QDQVR_OK;
    if ((flags & QDQVR_ENV_PEERID) == 0) return QDQVR_E_NO_PEERID;
    if ((flags & QDQVR_ENV_VERSION) == 0) return QDQVR_E_NO_VERSION;
    return QDQVR_OK;
}
