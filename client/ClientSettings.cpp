// Client settings: the library's version text, the four identity setters
// with the flags that record what was supplied, the saved system error
// number, and the identity checks of the service calls. The identity and
// its flags change only under the identity lock; the flags and the error
// number are read and written atomically.
#include "client/ClientSettings.h"

#include <pthread.h>
#include <string.h>

#include "crypto/qd_wipe.h"
#include "qdqvr.h"
#include "qdvip_api.h"

// The version has one source, the project's version in CMakeLists.txt, which
// the build passes in (and which also names the shared object's file).
#if !defined(QD_VERSION_MAJOR) || !defined(QD_VERSION_MINOR) || !defined(QD_VERSION_PATCH) || \
    !defined(QD_VERSION_TWEAK)
#error "QD_VERSION_* come from the project version in CMakeLists.txt"
#endif

namespace {

// Rewritten by every QDQVR_GetVersion (the first one fills it); the
// address stays the same.
char g_szVersion[32];

// Writes value in decimal at text[at]; the position after it.
constexpr int PutDecimal(char *text, int at, unsigned value) {
    char digits[10] = {};
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) text[at++] = digits[--n];
    return at;
}

// "major.minor.patch.build", as "%d.%d.%d.%d" prints it, made by the
// compiler (zero-filled to the buffer's size).
struct VersionText {
    char szText[sizeof(g_szVersion)];
    constexpr VersionText() : szText() {
        const unsigned parts[4] = {QD_VERSION_MAJOR, QD_VERSION_MINOR, QD_VERSION_PATCH,
                                   QD_VERSION_TWEAK};
        int at = 0;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) szText[at++] = '.';
            at = PutDecimal(szText, at, parts[i]);
        }
    }
};
constexpr VersionText kVersion;

bool IsEmptyText(const char *psz) { return psz == nullptr || psz[0] == '\0'; }

pthread_mutex_t g_stIdentityLock = PTHREAD_MUTEX_INITIALIZER;

void SetFlag(uint32_t ulFlag) { __atomic_fetch_or(&g_ulEnvFlag, ulFlag, __ATOMIC_RELAXED); }

}  // namespace

extern "C" {

uint32_t g_ulEnvFlag = 0;
int32_t g_lErrorNo = 0;

// Written only when it differs from the text (the first call, or after a
// caller wrote into it), so calls on several threads only read it.
const char *QDQVR_GetVersion(void) {
    const char *text = kVersion.szText;
    if (memcmp(text, g_szVersion, sizeof(g_szVersion)) != 0)
        memcpy(g_szVersion, text, sizeof(g_szVersion));
    return g_szVersion;
}

int32_t QDQVR_SetCorvaneVersion(const char *pszVersion) {
    if (IsEmptyText(pszVersion)) return QDQVR_E_ARGUMENT;
    ClientSettings_LockIdentity();
    QDVIP_SetCorvaneVersion(pszVersion);
    SetFlag(QDQVR_ENV_VERSION);
    ClientSettings_UnlockIdentity();
    return QDQVR_OK;
}

// Only the first byte is tested: a peer id is 16 raw bytes, and the
// package API copies exactly 16.
int32_t QDQVR_SetPeerId(const unsigned char *pbPeerId) {
    if (pbPeerId == nullptr || pbPeerId[0] == 0) return QDQVR_E_ARGUMENT;
    ClientSettings_LockIdentity();
    QDVIP_SetPeerId(pbPeerId);
    SetFlag(QDQVR_ENV_PEERID);
    ClientSettings_UnlockIdentity();
    return QDQVR_OK;
}

int32_t QDQVR_SetPartnerId(const char *pszPartnerId) {
    if (IsEmptyText(pszPartnerId)) return QDQVR_E_ARGUMENT;
    ClientSettings_LockIdentity();
    QDVIP_SetPartnerId(pszPartnerId);
    SetFlag(QDQVR_ENV_PARTNERID);
    ClientSettings_UnlockIdentity();
    return QDQVR_OK;
}

int32_t QDQVR_SetUserAccessToken(const char *pszAccessToken) {
    if (IsEmptyText(pszAccessToken)) return QDQVR_E_ARGUMENT;
    ClientSettings_LockIdentity();
    QDVIP_SetUserAccessToken(pszAccessToken);
    SetFlag(QDQVR_ENV_TOKEN);
    ClientSettings_UnlockIdentity();
    return QDQVR_OK;
}

// Wiped rather than only cleared: the token is a secret, and nothing of it
// should stay in the process once the user logged out.
int32_t QDQVR_ClearUserAccessToken(void) {
    ClientSettings_LockIdentity();
    qd_wipe(g_szAccessToken, sizeof(g_szAccessToken));
    g_lAccessTokenLength = 0;
    __atomic_fetch_and(&g_ulEnvFlag, ~static_cast<uint32_t>(QDQVR_ENV_TOKEN), __ATOMIC_RELAXED);
    ClientSettings_UnlockIdentity();
    return QDQVR_OK;
}

int32_t QDQVR_GetErrorNo(void) { return __atomic_load_n(&g_lErrorNo, __ATOMIC_RELAXED); }

}  // extern "C"

namespace {
constexpr uint32_t kAllIdentity =
    QDQVR_ENV_VERSION | QDQVR_ENV_PEERID | QDQVR_ENV_PARTNERID | QDQVR_ENV_TOKEN;
}  // namespace

void ClientSettings_LockIdentity(void) { pthread_mutex_lock(&g_stIdentityLock); }
void ClientSettings_UnlockIdentity(void) { pthread_mutex_unlock(&g_stIdentityLock); }

int32_t ClientSettings_CopyToken(char *pszOut, size_t size) {
    ClientSettings_LockIdentity();
    const size_t n = strnlen(g_szAccessToken,
                             sizeof(g_szAccessToken) < size ? sizeof(g_szAccessToken) : size - 1);
    memcpy(pszOut, g_szAccessToken, n);
    pszOut[n] = '\0';
    ClientSettings_UnlockIdentity();
    return static_cast<int32_t>(n);
}

int32_t ClientSettings_CheckHttpIdentity(void) {
    const uint32_t flags = __atomic_load_n(&g_ulEnvFlag, __ATOMIC_RELAXED);
    if (flags == kAllIdentity) return QDQVR_OK;
    if ((flags & QDQVR_ENV_PEERID) == 0) return QDQVR_E_NO_PEERID;
    if ((flags & QDQVR_ENV_PARTNERID) == 0) return QDQVR_E_NO_PARTNERID;
    if ((flags & QDQVR_ENV_TOKEN) == 0) return QDQVR_E_NO_TOKEN;
    return QDQVR_OK;
}

int32_t ClientSettings_CheckCdnIdentity(void) {
    const uint32_t flags = __atomic_load_n(&g_ulEnvFlag, __ATOMIC_RELAXED);
    if (flags == kAllIdentity) return QDQVR_OK;
    if ((flags & QDQVR_ENV_PEERID) == 0) return QDQVR_E_NO_PEERID;
    if ((flags & QDQVR_ENV_VERSION) == 0) return QDQVR_E_NO_VERSION;
    return QDQVR_OK;
}
