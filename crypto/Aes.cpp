// The AES block cipher of FIPS-197 for 128, 192 and 256-bit keys: key
// expansion and the forward and inverse cipher on one 16-byte block. Byte
// oriented over the S-boxes (made at load), with MixColumns done by doubling in
// GF(2^8); no further tables, no allocation. Modes and padding live in
// AesWrappers.cpp and in the Shub frame.
#include "qd_crypto.h"

#include <cstring>

namespace {

// The S-box and its inverse, made once at load (before any thread of the
// host can call in) from their definition: the multiplicative inverse in
// GF(2^8) under the affine map of FIPS-197. 512 bytes of .bss instead of
// .rodata; the lookups are the same.
unsigned char g_abSbox[256];
unsigned char g_abInvSbox[256];

__attribute__((constructor)) void MakeSboxes() {
    // p runs through every nonzero element as the powers of 3, q through
    // their inverses as the powers of 3's inverse; bits above the byte
    // never reach it and are cut once.
    unsigned p = 1, q = 1;
    do {
        p = (p ^ (p << 1) ^ (p & 0x80 ? 0x1b : 0)) & 0xff;
        q ^= q << 1;
        q ^= q << 2;
        q ^= q << 4;
        q &= 0xff;
        if (q & 0x80) q ^= 0x09;
        // q and its rotations by 1 to 4 places, the high byte folded back.
        const unsigned x = q ^ (q << 1) ^ (q << 2) ^ (q << 3) ^ (q << 4);
        const unsigned s = (x ^ (x >> 8) ^ 0x63) & 0xff;
        g_abSbox[p] = static_cast<unsigned char>(s);
        g_abInvSbox[s] = static_cast<unsigned char>(p);
    } while (p != 1);
    g_abSbox[0] = 0x63;  // and the inverse of 0x63 is 0, as .bss starts
}

// Round constants: x^(i-1) in GF(2^8) for i = 1..10 (index 0 unused).
constexpr unsigned char kRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10,
                                     0x20, 0x40, 0x80, 0x1b, 0x36};

// state[r * 4 + c] is row r, column c of the FIPS-197 state.
inline unsigned char &At(qd_aes_context *ctx, int r, int c) { return ctx->state[r * 4 + c]; }

// Multiplication by x in GF(2^8), reduced by x^8 + x^4 + x^3 + x + 1.
inline unsigned char Xtime(unsigned char v) {
    return static_cast<unsigned char>((v << 1) ^ ((v >> 7) * 0x1b));
}

// A context is usable only with one of the three FIPS-197 round counts; the
// check also keeps every round key index inside round_key.
inline bool Prepared(const qd_aes_context *ctx) {
    return ctx->Nr == 10 || ctx->Nr == 12 || ctx->Nr == 14;
}

void LoadState(qd_aes_context *ctx, const unsigned char *in) {
    for (int i = 0; i < 16; ++i) At(ctx, i % 4, i / 4) = in[i];
}

void StoreState(qd_aes_context *ctx, unsigned char *out) {
    for (int i = 0; i < 16; ++i) out[i] = At(ctx, i % 4, i / 4);
}

void AddRoundKey(qd_aes_context *ctx, uint32_t round) {
    const unsigned char *k = ctx->round_key + round * 16;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) At(ctx, r, c) ^= k[c * 4 + r];
}

void SubBytes(qd_aes_context *ctx) {
    for (unsigned char &b : ctx->state) b = g_abSbox[b];
}

void InvSubBytes(qd_aes_context *ctx) {
    for (unsigned char &b : ctx->state) b = g_abInvSbox[b];
}

// Row r turns left by r places.
void ShiftRows(qd_aes_context *ctx) {
    unsigned char *s = ctx->state;
    unsigned char t = s[4];
    s[4] = s[5], s[5] = s[6], s[6] = s[7], s[7] = t;
    t = s[8], s[8] = s[10], s[10] = t;
    t = s[9], s[9] = s[11], s[11] = t;
    t = s[15], s[15] = s[14], s[14] = s[13], s[13] = s[12], s[12] = t;
}

// Row r turns right by r places.
void InvShiftRows(qd_aes_context *ctx) {
    unsigned char *s = ctx->state;
    unsigned char t = s[7];
    s[7] = s[6], s[6] = s[5], s[5] = s[4], s[4] = t;
    t = s[8], s[8] = s[10], s[10] = t;
    t = s[9], s[9] = s[11], s[11] = t;
    t = s[12], s[12] = s[13], s[13] = s[14], s[14] = s[15], s[15] = t;
}

// Each column times {03}x^3 + {01}x^2 + {01}x + {02}.
void MixColumns(qd_aes_context *ctx) {
    for (int c = 0; c < 4; ++c) {
        const unsigned char a0 = At(ctx, 0, c), a1 = At(ctx, 1, c);
        const unsigned char a2 = At(ctx, 2, c), a3 = At(ctx, 3, c);
        const unsigned char all = a0 ^ a1 ^ a2 ^ a3;
        At(ctx, 0, c) = a0 ^ all ^ Xtime(a0 ^ a1);
        At(ctx, 1, c) = a1 ^ all ^ Xtime(a1 ^ a2);
        At(ctx, 2, c) = a2 ^ all ^ Xtime(a2 ^ a3);
        At(ctx, 3, c) = a3 ^ all ^ Xtime(a3 ^ a0);
    }
}

// Each column times {0b}x^3 + {0d}x^2 + {09}x + {0e}, which is the product
// of MixColumns' polynomial and {04}x^2 + {05}: the column is first
// multiplied by the latter (each byte plus four times the sum of itself and
// the byte opposite) and then mixed. Far less work than the four products
// taken directly.
void InvMixColumns(qd_aes_context *ctx) {
    for (int c = 0; c < 4; ++c) {
        const unsigned char u = Xtime(Xtime(At(ctx, 0, c) ^ At(ctx, 2, c)));
        const unsigned char v = Xtime(Xtime(At(ctx, 1, c) ^ At(ctx, 3, c)));
        At(ctx, 0, c) ^= u;
        At(ctx, 1, c) ^= v;
        At(ctx, 2, c) ^= u;
        At(ctx, 3, c) ^= v;
    }
    MixColumns(ctx);
}

void ExpandKey(qd_aes_context *ctx) {
    const int nk = ctx->Nk;
    const int words = 4 * (static_cast<int>(ctx->Nr) + 1);
    unsigned char *w = ctx->round_key;
    std::memcpy(w, ctx->key, static_cast<size_t>(nk) * 4);
    // column is i % nk and rounds i / nk, counted rather than divided.
    int column = 0;
    int rounds = 0;
    for (int i = nk; i < words; ++i) {
        unsigned char t[4] = {w[4 * i - 4], w[4 * i - 3], w[4 * i - 2], w[4 * i - 1]};
        if (column == 0) {
            const unsigned char first = t[0];
            t[0] = static_cast<unsigned char>(g_abSbox[t[1]] ^ kRcon[++rounds]);
            t[1] = g_abSbox[t[2]];
            t[2] = g_abSbox[t[3]];
            t[3] = g_abSbox[first];
        } else if (nk > 6 && column == 4) {
            for (unsigned char &b : t) b = g_abSbox[b];
        }
        for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
        if (++column == nk) column = 0;
    }
}

}  // namespace

extern "C" {

void qd_aes_init(qd_aes_context *ctx, int key_length, const unsigned char *key) {
    if (ctx == nullptr) return;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->Nb = 4;
    if (key == nullptr || (key_length != 16 && key_length != 24 && key_length != 32)) {
        // Not a FIPS-197 key: the context stays unusable (Nk and Nr 0) and
        // the block operations refuse it.
        return;
    }
    ctx->Nk = key_length / 4;                      // 4, 6 or 8 words
    ctx->Nr = static_cast<uint32_t>(ctx->Nk) + 6;  // 10, 12 or 14 rounds
    std::memcpy(ctx->key, key, static_cast<size_t>(key_length));
    ExpandKey(ctx);
}

void qd_aes_cipher(qd_aes_context *ctx, const unsigned char *input, unsigned char *output) {
    if (ctx == nullptr || input == nullptr || output == nullptr) return;
    if (!Prepared(ctx)) {
        // Never hand back the plaintext as if it were ciphertext.
        std::memset(output, 0, 16);
        return;
    }
    LoadState(ctx, input);
    AddRoundKey(ctx, 0);
    for (uint32_t round = 1; round < ctx->Nr; ++round) {
        SubBytes(ctx);
        ShiftRows(ctx);
        MixColumns(ctx);
        AddRoundKey(ctx, round);
    }
    SubBytes(ctx);
    ShiftRows(ctx);
    AddRoundKey(ctx, ctx->Nr);
    StoreState(ctx, output);
}

void qd_aes_invcipher(qd_aes_context *ctx, const unsigned char *input, unsigned char *output) {
    if (ctx == nullptr || input == nullptr || output == nullptr) return;
    if (!Prepared(ctx)) {
        std::memset(output, 0, 16);
        return;
    }
    LoadState(ctx, input);
    AddRoundKey(ctx, ctx->Nr);
    for (uint32_t round = ctx->Nr - 1; round > 0; --round) {
        InvShiftRows(ctx);
        InvSubBytes(ctx);
        AddRoundKey(ctx, round);
        InvMixColumns(ctx);
    }
    InvShiftRows(ctx);
    InvSubBytes(ctx);
    AddRoundKey(ctx, 0);
    StoreState(ctx, output);
}

}  // extern "C"
