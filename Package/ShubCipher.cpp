// The Shub frame cipher. A frame's first 12 bytes travel in the clear; the
// rest is AES-128-ECB ciphertext with PKCS#7-style padding, under a key
// that is the MD5 digest of the frame's first 8 bytes (protocol version and
// sequence number), so every frame has its own key.
#include <string.h>

#include "platform/qd_mem.h"
#include "qd_codec.h"
#include "qd_crypto.h"
#include "qdvip_package.h"

namespace {

constexpr int32_t kClearBytes = 12;
constexpr int32_t kBlock = 16;

void FrameKey(const unsigned char *frame, unsigned char key[16]) {
    qd_md5_context md5;
    qd_md5_initialize(&md5);
    qd_md5_update(&md5, frame, 8);
    qd_md5_finish(&md5, key);
}

}  // namespace

extern "C" {

int32_t qd_aes_encrypt(unsigned char *pbFrame, int32_t *plLength) {
    if (pbFrame == nullptr || plLength == nullptr) return -1;
    int32_t length = *plLength;
    // A frame holds at least its clear part; the cipher text must still
    // fit the frame's 32-bit length arithmetic after padding.
    if (length < kClearBytes || length > INT32_MAX - 2 * kBlock) return -1;
    const unsigned int plain = static_cast<unsigned int>(length - kClearBytes);
    unsigned int cipher = plain + kBlock;
    unsigned char *work = static_cast<unsigned char *>(qd_malloc(cipher));
    if (work == nullptr) return -2;
    unsigned char key[16];
    FrameKey(pbFrame, key);
    if (em_aes_encrypt(pbFrame + kClearBytes, plain, work, &cipher, key) != 0) {
        qd_free(work);
        return -1;
    }
    memcpy(pbFrame + kClearBytes, work, cipher);
    qd_free(work);
    ByteStream_WriteInt(static_cast<int32_t>(cipher), pbFrame + 8);
    *plLength = kClearBytes + static_cast<int32_t>(cipher);
    return 0;
}

int32_t qd_aes_decrypt(unsigned char *pbFrame, int32_t *plLength) {
    if (pbFrame == nullptr || plLength == nullptr) return -1;
    int32_t length = *plLength;
    if (length < kClearBytes || (length - kClearBytes) % kBlock != 0) return -2;
    const unsigned int cipher = static_cast<unsigned int>(length - kClearBytes);
    if (cipher == 0) return -1;  // no cipher block
    unsigned char *work = static_cast<unsigned char *>(qd_malloc(cipher));
    if (work == nullptr) return -3;
    unsigned char key[16];
    FrameKey(pbFrame, key);
    unsigned int plain = cipher;
    const int decrypted = em_aes_decrypt(pbFrame + kClearBytes, cipher, work, &plain, key);
    // The plain bytes go back into the frame, padding included, whether or
    // not the padding byte is acceptable.
    memcpy(pbFrame + kClearBytes, work, cipher);
    qd_free(work);
    // A last byte of 0 removes nothing in the wrapper but is no padding here.
    if (decrypted != 0 || plain == cipher) return -1;
    length = kClearBytes + static_cast<int32_t>(plain);
    ByteStream_WriteInt(length - kClearBytes, pbFrame + 8);
    *plLength = length;
    return 0;
}

}  // extern "C"
