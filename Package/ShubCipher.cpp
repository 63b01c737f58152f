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

void PrepareCipher(const unsigned char *frame, qd_aes_context *aes) {
    unsigned char key[16];
    qd_md5_context md5;
    qd_md5_initialize(&md5);
    qd_md5_update(&md5, frame, 8);
    qd_md5_finish(&md5, key);
    qd_aes_init(aes, 16, key);
}

}  // namespace

extern "C" {

int32_t qd_aes_encrypt(unsigned char *pbFrame, int32_t *plLength) {
    if (pbFrame == nullptr || plLength == nullptr) return -1;
    int32_t length = *plLength;
    // A frame holds at least its clear part; the cipher text must still
    // fit the frame's 32-bit length arithmetic after padding.
    if (length < kClearBytes || length > INT32_MAX - 2 * kBlock) return -1;
    unsigned char *work = static_cast<unsigned char *>(qd_malloc(static_cast<size_t>(length) + kBlock));
    if (work == nullptr) return -2;

    qd_aes_context aes;
    PrepareCipher(pbFrame, &aes);
    const unsigned char *plain = pbFrame + kClearBytes;
    int32_t remaining = length - kClearBytes;
    int32_t written = 0;
    while (remaining >= kBlock) {
        qd_aes_cipher(&aes, plain + written, work + written);
        written += kBlock;
        remaining -= kBlock;
    }
    unsigned char last[kBlock];
    const unsigned char pad = static_cast<unsigned char>(kBlock - remaining);
    memcpy(last, plain + written, static_cast<size_t>(remaining));
    memset(last + remaining, pad, pad);
    qd_aes_cipher(&aes, last, work + written);
    written += kBlock;

    memcpy(pbFrame + kClearBytes, work, static_cast<size_t>(written));
    ByteStream_WriteInt(written, pbFrame + 8);
    qd_free(work);
    *plLength = kClearBytes + written;
    return 0;
}

int32_t qd_aes_decrypt(unsigned char *pbFrame, int32_t *plLength) {
    if (pbFrame == nullptr || plLength == nullptr) return -1;
    int32_t length = *plLength;
    if (length < kClearBytes || (length - kClearBytes) % kBlock != 0) return -2;
    unsigned char *work = static_cast<unsigned char *>(qd_malloc(static_cast<size_t>(length) + kBlock));
    if (work == nullptr) return -3;
    if (length == kClearBytes) {
        qd_free(work);
        return -1;
    }

    qd_aes_context aes;
    PrepareCipher(pbFrame, &aes);
    const int32_t cipher_length = length - kClearBytes;
    for (int32_t at = 0; at < cipher_length; at += kBlock)
        qd_aes_invcipher(&aes, pbFrame + kClearBytes + at, work + at);
    memcpy(pbFrame + kClearBytes, work, static_cast<size_t>(cipher_length));
    qd_free(work);

    const unsigned char pad = pbFrame[length - 1];
    if (pad == 0 || pad > kBlock) return -1;
    length -= pad;
    ByteStream_WriteInt(length - kClearBytes, pbFrame + 8);
    *plLength = length;
    return 0;
}

}  // extern "C"
