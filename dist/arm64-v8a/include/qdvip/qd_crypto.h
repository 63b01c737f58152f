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
    uint32_t count[2]; /* bits hashed, low word first */
    unsigned char buffer[64];
} qd_md5_context;

/* Starts a digest: the initial state, nothing hashed. */
QD_API void qd_md5_initialize(qd_md5_context *ctx);
/* Adds length bytes of input to the digest. */
QD_API void qd_md5_update(qd_md5_context *ctx, const unsigned char *input, unsigned int length);
/* Writes the 16-byte digest and puts the context back in its initial state. */
QD_API void qd_md5_finish(qd_md5_context *ctx, unsigned char digest[16]);
/* The compression function: folds one 64-byte block into the 4-word state. */
QD_API void qd_md5_handle(unsigned int *state, const unsigned char *block);
/* Words to little-endian bytes; length counts output bytes (a multiple of 4). */
QD_API void qd_md5_encode(unsigned char *output, const unsigned int *input, unsigned int length);
/* Little-endian bytes to words; length counts input bytes (a multiple of 4). */
QD_API void qd_md5_decode(unsigned int *output, const unsigned char *input, unsigned int length);

typedef struct qd_aes_context {
    uint32_t Nb;
    int32_t Nk;
    uint32_t Nr;
    unsigned char state[16];
    unsigned char key[32];
    unsigned char round_key[240];
} qd_aes_context;

/* Expands a key of 16, 24 or 32 bytes into ctx. Any other length (or a
 * null key) leaves ctx unusable: the block functions then write 16 zero
 * bytes. */
QD_API void qd_aes_init(qd_aes_context *ctx, int key_length, const unsigned char *key);
/* Encrypts one 16-byte block (input and output may be the same). */
QD_API void qd_aes_cipher(qd_aes_context *ctx, const unsigned char *input, unsigned char *output);
/* Decrypts one 16-byte block (input and output may be the same). */
QD_API void qd_aes_invcipher(qd_aes_context *ctx, const unsigned char *input,
                             unsigned char *output);

/* MD5 of the value's 4 bytes (little-endian) as a 128-bit key; 0, or -1
 * for a null key. */
QD_API int qd_gen_aes_key_by_ptr(uint32_t value, unsigned char key[16]);

/* AES-128-ECB with PKCS#7 padding (1 to 16 bytes of value p). Exported for
 * hosts; the library itself uses the Shub frame cipher (qdvip_package.h). */

/* Encrypts *length bytes in place under the 16-byte key; data must hold
 * *length + 16 bytes. *length becomes the padded length. 0, -1 (null
 * argument) or -2 (no memory, or a length that cannot be padded). */
QD_API int qd_aes_encrypt_with_known_key(unsigned char *data, unsigned int *length,
                                         const unsigned char *key);
/* Decrypts *length bytes in place; *length becomes the plain length. 0,
 * -1 (null argument), -2 (length not a multiple of 16) or -3 (no data, no
 * memory, or bad padding). */
QD_API int qd_aes_decrypt_with_known_key(unsigned char *data, int *length,
                                         const unsigned char *key);
/* Encrypts under the key MD5(key_text) into output, whose capacity is
 * *output_length on entry (at least input_length + 16); *output_length
 * becomes the bytes written (0 on failure). 0, -1 (null or empty
 * argument, short output) or -2 (no memory). */
QD_API int sd_aes_encrypt(const char *key_text, const unsigned char *input,
                          unsigned int input_length, unsigned char *output, int *output_length);
/* Decrypts under MD5(key_text) into output (capacity *output_length, at
 * least input_length); *output_length becomes the plain length. 0, -1
 * (null or empty argument, short output, bad padding), -2 (length not a
 * multiple of 16) or -3 (no memory). */
QD_API int sd_aes_decrypt(const char *key_text, const unsigned char *input,
                          unsigned int input_length, unsigned char *output, int *output_length);
/* Encrypts under the 16-byte key into output (capacity *output_length);
 * *output_length becomes the padded length. 0, -1 (null argument) or -2
 * (output too short). */
QD_API int em_aes_encrypt(const unsigned char *input, unsigned int input_length,
                          unsigned char *output, unsigned int *output_length,
                          const unsigned char *key);
/* Decrypts under the 16-byte key into output (capacity *output_length, at
 * least input_length); *output_length becomes the plain length. 0, -1
 * (null argument, length not a positive multiple of 16, padding above 16)
 * or -2 (output too short). */
QD_API int em_aes_decrypt(const unsigned char *input, unsigned int input_length,
                          unsigned char *output, unsigned int *output_length,
                          const unsigned char *key);

QD_EXTERN_C_END

#endif /* QD_CRYPTO_H */
