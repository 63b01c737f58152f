/*
 * Cryptography: MD5 (RFC 1321) and the AES block cipher (FIPS-197) with
 * ECB/PKCS#7 buffer wrappers and a key derivation helper.
 */
#ifndef QD_CRYPTO_H
#define QD_CRYPTO_H

#include "qd_export.h"

QD_EXTERN_C_BEGIN

typedef struct qd_md5_context {
    uint32_t state[4];
    uint32_t count[2];        /* bits hashed, low word first */
    unsigned char buffer[64];
} qd_md5_context;

QD_API void qd_md5_initialize(qd_md5_context *ctx);
QD_API void qd_md5_update(qd_md5_context *ctx, const unsigned char *input, unsigned int length);
/* Writes the 16-byte digest and puts the context back in its initial state. */
QD_API void qd_md5_finish(qd_md5_context *ctx, unsigned char digest[16]);
QD_API void qd_md5_handle(unsigned int *state, const unsigned char *block);
QD_API void qd_md5_encode(unsigned char *output, const unsigned int *input, unsigned int length);
QD_API void qd_md5_decode(unsigned int *output, const unsigned char *input, unsigned int length);

typedef struct qd_aes_context {
    uint32_t Nb;
    int32_t Nk;
    uint32_t Nr;
    unsigned char state[16];
    unsigned char key[32];
    unsigned char round_key[240];
} qd_aes_context;

/* Key length 16, 24 or 32 bytes. */
QD_API void qd_aes_init(qd_aes_context *ctx, int key_length, const unsigned char *key);
QD_API void qd_aes_cipher(qd_aes_context *ctx, const unsigned char *input, unsigned char *output);
QD_API void qd_aes_invcipher(qd_aes_context *ctx, const unsigned char *input, unsigned char *output);

/* MD5 of the value's 4 bytes (little-endian) as a 128-bit key; returns 0. */
QD_API int qd_gen_aes_key_by_ptr(uint32_t value, unsigned char key[16]);

/* AES-128-ECB with PKCS#7 padding; 0 on success, small negative codes. */
QD_API int qd_aes_encrypt_with_known_key(unsigned char *data, unsigned int *length,
                                         const unsigned char *key);
QD_API int qd_aes_decrypt_with_known_key(unsigned char *data, int *length,
                                         const unsigned char *key);
QD_API int sd_aes_encrypt(const char *key_text, const unsigned char *input,
                          unsigned int input_length, unsigned char *output, int *output_length);
QD_API int sd_aes_decrypt(const char *key_text, const unsigned char *input,
                          unsigned int input_length, unsigned char *output, int *output_length);
QD_API int em_aes_encrypt(const unsigned char *input, unsigned int input_length,
                          unsigned char *output, unsigned int *output_length,
                          const unsigned char *key);
QD_API int em_aes_decrypt(const unsigned char *input, unsigned int input_length,
                          unsigned char *output, unsigned int *output_length,
                          const unsigned char *key);

QD_EXTERN_C_END

#endif /* QD_CRYPTO_H */
