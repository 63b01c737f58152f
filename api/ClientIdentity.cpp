// The process-wide client identity that every request encoder reads: the
// host application's version text, the peer id, the partner id and the
// user's access token, with the four setters that fill them.
//
// Each text buffer always stays terminated: a value too long for its buffer
// is cut one byte short of the end, or a little shorter so as not to cut a
// UTF-8 character, and the rest of the buffer is cleared so
// nothing of an earlier, longer value remains.
#include <cstring>

#include "codec/qd_text_cut.h"
#include "qdvip_api.h"

namespace {

constexpr size_t kPeerIdLength = 16;

// Copies text into a buffer of size bytes, cut to at most size - 1 bytes
// on a character boundary, zero filled behind it. Reads no further than
// size bytes of the text.
void CopyTerminated(char *pBuffer, size_t size, const char *pszText) {
    size_t kept = qd_text_cut(pszText, size - 1);
    std::memcpy(pBuffer, pszText, kept);
    std::memset(pBuffer + kept, 0, size - kept);
}

void SetCountedText(char *pBuffer, size_t size, int32_t *plLength, const char *pszText) {
    if (pszText == nullptr) return;
    // Counted up to size + 1 so that exactly size bytes still reads as size;
    // a longer text gives size, an upper bound of what the buffer holds.
    size_t length = strnlen(pszText, size + 1);
    *plLength = static_cast<int32_t>(length > size ? size : length);
    CopyTerminated(pBuffer, size, pszText);
}

}  // namespace

extern "C" {

char g_szCorvaneVersion[64];
char g_szPeerId[17];
char g_szPartnerId[1024];
int32_t g_lPartnerIdLength;
char g_szAccessToken[1024];
int32_t g_lAccessTokenLength;

void QDVIP_SetCorvaneVersion(const char *pszVersion) {
    if (pszVersion == nullptr) return;
    CopyTerminated(g_szCorvaneVersion, sizeof(g_szCorvaneVersion), pszVersion);
}

void QDVIP_SetPeerId(const unsigned char *pbPeerId) {
    if (pbPeerId == nullptr) return;
    // Raw bytes, zeros included; the zero behind them ends the text form.
    std::memcpy(g_szPeerId, pbPeerId, kPeerIdLength);
    g_szPeerId[kPeerIdLength] = '\0';
}

void QDVIP_SetPartnerId(const char *pszPartnerId) {
    SetCountedText(g_szPartnerId, sizeof(g_szPartnerId), &g_lPartnerIdLength, pszPartnerId);
}

void QDVIP_SetUserAccessToken(const char *pszAccessToken) {
    SetCountedText(g_szAccessToken, sizeof(g_szAccessToken), &g_lAccessTokenLength, pszAccessToken);
}

}  // extern "C"
