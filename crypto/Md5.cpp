// MD5 message digest (RFC 1321): the request "check" digest, the Shub frame
// key and the AES wrapper keys all come from here. The compression function
// is written out round by round over constants and reads its input byte by
// byte, so it is fast and safe on targets without unaligned word loads.
#include "qd_crypto.h"

#include "crypto/qd_wipe.h"

#include <cstring>
#include <type_traits>

// The exported building blocks take unsigned int words; the context holds
// uint32_t. They must be one type.
static_assert(std::is_same<uint32_t, unsigned int>::value, "MD5 words are unsigned int");

namespace {

constexpr unsigned char kPadding[64] = {0x80};

inline uint32_t Load32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void Store32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t Rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// Three of the auxiliary functions in forms that need fewer operations than
// the textbook ones; G is folded into its step below.
#define QD_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define QD_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define QD_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s). The sum a + x + t does
// not depend on the step before, so it is pinned in a register before f is
// added: without that some compilers reassociate it onto the critical path
// (b -> f -> a), which costs a sixth of the speed.
#define QD_MD5_PIN(v) __asm__("" : "+r"(v))

#define QD_MD5_STEP(f, a, b, c, d, x, t, s) \
    do {                                    \
        (a) += (x) + (t);                   \
        QD_MD5_PIN(a);                      \
        (a) += f((b), (c), (d));            \
        (a) = Rotl((a), (s)) + (b);         \
    } while (0)

// G(b, c, d) = (b & d) | (c & ~d); the two terms never share a bit, so they
// are added one after the other and the one without b leaves the critical path.
#define QD_MD5_GSTEP(a, b, c, d, x, t, s) \
    do {                                  \
        (a) += (x) + (t);                 \
        QD_MD5_PIN(a);                    \
        (a) += (c) & ~(d);                \
        (a) += (b) & (d);                 \
        (a) = Rotl((a), (s)) + (b);       \
    } while (0)

// Compresses `blocks` consecutive 64-byte blocks into the state. The decoded
// words of the block are cleared once at the end: each block overwrites the
// previous one, so only the last needs clearing.
void Compress(uint32_t *state, const unsigned char *data, size_t blocks) {
    uint32_t x[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i) x[i] = Load32(data + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        QD_MD5_STEP(QD_MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
        QD_MD5_STEP(QD_MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
        QD_MD5_STEP(QD_MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
        QD_MD5_STEP(QD_MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        QD_MD5_STEP(QD_MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
        QD_MD5_STEP(QD_MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
        QD_MD5_STEP(QD_MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
        QD_MD5_STEP(QD_MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
        QD_MD5_STEP(QD_MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
        QD_MD5_STEP(QD_MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
        QD_MD5_STEP(QD_MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
        QD_MD5_STEP(QD_MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
        QD_MD5_STEP(QD_MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
        QD_MD5_STEP(QD_MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
        QD_MD5_STEP(QD_MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
        QD_MD5_STEP(QD_MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

        QD_MD5_GSTEP(a, b, c, d, x[1], 0xf61e2562u, 5);
        QD_MD5_GSTEP(d, a, b, c, x[6], 0xc040b340u, 9);
        QD_MD5_GSTEP(c, d, a, b, x[11], 0x265e5a51u, 14);
        QD_MD5_GSTEP(b, c, d, a, x[0], 0xe9b6c7aau, 20);
        QD_MD5_GSTEP(a, b, c, d, x[5], 0xd62f105du, 5);
        QD_MD5_GSTEP(d, a, b, c, x[10], 0x02441453u, 9);
        QD_MD5_GSTEP(c, d, a, b, x[15], 0xd8a1e681u, 14);
        QD_MD5_GSTEP(b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        QD_MD5_GSTEP(a, b, c, d, x[9], 0x21e1cde6u, 5);
        QD_MD5_GSTEP(d, a, b, c, x[14], 0xc33707d6u, 9);
        QD_MD5_GSTEP(c, d, a, b, x[3], 0xf4d50d87u, 14);
        QD_MD5_GSTEP(b, c, d, a, x[8], 0x455a14edu, 20);
        QD_MD5_GSTEP(a, b, c, d, x[13], 0xa9e3e905u, 5);
        QD_MD5_GSTEP(d, a, b, c, x[2], 0xfcefa3f8u, 9);
        QD_MD5_GSTEP(c, d, a, b, x[7], 0x676f02d9u, 14);
        QD_MD5_GSTEP(b, c, d, a, x[12], 0x8d2a4c8au, 20);

        QD_MD5_STEP(QD_MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
        QD_MD5_STEP(QD_MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
        QD_MD5_STEP(QD_MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
        QD_MD5_STEP(QD_MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
        QD_MD5_STEP(QD_MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
        QD_MD5_STEP(QD_MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        QD_MD5_STEP(QD_MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        QD_MD5_STEP(QD_MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
        QD_MD5_STEP(QD_MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
        QD_MD5_STEP(QD_MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
        QD_MD5_STEP(QD_MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
        QD_MD5_STEP(QD_MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
        QD_MD5_STEP(QD_MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
        QD_MD5_STEP(QD_MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
        QD_MD5_STEP(QD_MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        QD_MD5_STEP(QD_MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

        QD_MD5_STEP(QD_MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
        QD_MD5_STEP(QD_MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
        QD_MD5_STEP(QD_MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
        QD_MD5_STEP(QD_MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
        QD_MD5_STEP(QD_MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
        QD_MD5_STEP(QD_MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        QD_MD5_STEP(QD_MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
        QD_MD5_STEP(QD_MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
        QD_MD5_STEP(QD_MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        QD_MD5_STEP(QD_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        QD_MD5_STEP(QD_MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
        QD_MD5_STEP(QD_MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
        QD_MD5_STEP(QD_MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
        QD_MD5_STEP(QD_MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
        QD_MD5_STEP(QD_MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        QD_MD5_STEP(QD_MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    qd_wipe(x, sizeof x);
}

#undef QD_MD5_F
#undef QD_MD5_H
#undef QD_MD5_I
#undef QD_MD5_STEP
#undef QD_MD5_GSTEP
#undef QD_MD5_PIN

}  // namespace

extern "C" {

void qd_md5_initialize(qd_md5_context *ctx) {
    if (ctx == nullptr) return;
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void qd_md5_update(qd_md5_context *ctx, const unsigned char *input, unsigned int length) {
    if (ctx == nullptr || input == nullptr || length == 0) return;

    const uint32_t index = (ctx->count[0] >> 3) & 63u;
    const uint32_t bits = static_cast<uint32_t>(length) << 3;
    ctx->count[0] += bits;
    if (ctx->count[0] < bits) ++ctx->count[1];
    ctx->count[1] += static_cast<uint32_t>(length) >> 29;

    const uint32_t room = 64u - index;
    if (length < room) {
        std::memcpy(ctx->buffer + index, input, length);
        return;
    }
    std::memcpy(ctx->buffer + index, input, room);
    Compress(ctx->state, ctx->buffer, 1);
    input += room;
    length -= room;
    const size_t blocks = length / 64u;
    if (blocks > 0) Compress(ctx->state, input, blocks);
    input += blocks * 64u;
    length -= static_cast<unsigned int>(blocks * 64u);
    std::memcpy(ctx->buffer, input, length);
}

void qd_md5_finish(qd_md5_context *ctx, unsigned char digest[16]) {
    if (ctx == nullptr) return;
    unsigned char bits[8];
    Store32(bits, ctx->count[0]);
    Store32(bits + 4, ctx->count[1]);
    const uint32_t index = (ctx->count[0] >> 3) & 63u;
    const uint32_t pad = index < 56 ? 56 - index : 120 - index;
    qd_md5_update(ctx, kPadding, pad);
    qd_md5_update(ctx, bits, 8);
    if (digest != nullptr) {
        for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, ctx->state[i]);
    }
    qd_md5_initialize(ctx);
}

void qd_md5_handle(unsigned int *state, const unsigned char *block) {
    if (state == nullptr || block == nullptr) return;
    Compress(state, block, 1);
}

void qd_md5_encode(unsigned char *output, const unsigned int *input, unsigned int length) {
    if (output == nullptr || input == nullptr) return;
    for (unsigned int i = 0; i < length / 4; ++i) Store32(output + 4 * i, input[i]);
}

void qd_md5_decode(unsigned int *output, const unsigned char *input, unsigned int length) {
    if (output == nullptr || input == nullptr) return;
    for (unsigned int i = 0; i < length / 4; ++i) output[i] = Load32(input + 4 * i);
}

}  // extern "C"
