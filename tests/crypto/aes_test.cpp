// AES: the FIPS-197 example vectors and key expansion, OpenSSL's libcrypto
// as the oracle for the block cipher at every key size and for the
// ECB/PKCS#7 wrappers at every length from 0 to 300, the wrappers' result
// codes, the one padding byte they read, hostile lengths, and allocation
// failure of every work area.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qd_crypto.h"
#include "support/test_support.h"

#ifdef QD_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits per step, so "0011" gives the bytes 00 and 11. The bound i + 1 < size() drops a
// trailing odd digit and lets an empty string give an empty vector.
Bytes FromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The reverse of FromHex: the high four bits come first and the digits are lower case, so 0x69
// becomes "69". The expected strings in the tables must be lower case for the same reason.
std::string Hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

const Bytes kKey16 = FromHex("000102030405060708090a0b0c0d0e0f");

// One plain block with a chosen last byte, encrypted under `key` by the
// block cipher itself (already pinned by the FIPS-197 vectors).
Bytes BlockEndingIn(unsigned char last, const unsigned char *key) {
    // Fifteen bytes of 0x41 precede the chosen one, so a test can recognise the decrypted block by
    // its first byte, and the bytes before the last do not form proper PKCS#7 padding for any
    // count above 1.
    Bytes plain(16, 0x41);
    plain[15] = last;
    qd_aes_context ctx;
    qd_aes_init(&ctx, 16, key);
    Bytes cipher(16);
    qd_aes_cipher(&ctx, plain.data(), cipher.data());
    return cipher;
}

// ---- Block cipher ----

struct Fips197Case {
    // Key and expected cipher text for the plain block shared by all rows. The key size is not
    // stored; the tests take it from the length of the hex text, 32 digits being 16 bytes.
    const char *key;
    const char *cipher;
    // Key length in 32-bit words and the number of rounds. In each row nr = nk + 6, for example 4
    // words and 10 rounds.
    uint32_t nk, nr;
    const char *last_word;  // w[4 * Nr + 3] of the Appendix A expansion
    // A second key of the same size, used only by the key expansion test; last_word belongs to
    // this key and not to the first one.
    const char *appendix_a_key;
};

const Fips197Case kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 4, 10, "b6630ca6",
     "2b7e151628aed2a6abf7158809cf4f3c"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 6, 12,
     "01002202", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089", 8, 14, "706c631e",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"},
};

TEST(AesBlock, Fips197AppendixCForwardInverseAndInPlace) {
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    for (const Fips197Case &c : kFips197) {
        SCOPED_TRACE(c.key);
        const Bytes key = FromHex(c.key);
        qd_aes_context ctx;
        // The length is given in bytes while ctx.Nk counts 32-bit words: 24 bytes must come out as
        // Nk 6 and Nr 12.
        qd_aes_init(&ctx, static_cast<int>(key.size()), key.data());
        EXPECT_EQ(ctx.Nb, 4u);
        EXPECT_EQ(static_cast<uint32_t>(ctx.Nk), c.nk);
        EXPECT_EQ(ctx.Nr, c.nr);

        unsigned char out[16], back[16];
        qd_aes_cipher(&ctx, plain.data(), out);
        EXPECT_EQ(Hex(out, 16), c.cipher);
        qd_aes_invcipher(&ctx, out, back);
        EXPECT_EQ(Hex(back, 16), Hex(plain.data(), 16));

        // Input and output are now the same 16 bytes. This fails if a block operation writes any
        // output before it has read all of its input, and the in-place wrappers are tested on the
        // same usage below.
        unsigned char block[16];
        std::memcpy(block, plain.data(), 16);
        qd_aes_cipher(&ctx, block, block);
        EXPECT_EQ(Hex(block, 16), c.cipher);
        qd_aes_invcipher(&ctx, block, block);
        EXPECT_EQ(Hex(block, 16), Hex(plain.data(), 16));
    }
}

TEST(AesBlock, KeyExpansionMatchesAppendixAAndLeavesTheRestZero) {
    for (const Fips197Case &c : kFips197) {
        SCOPED_TRACE(c.appendix_a_key);
        const Bytes key = FromHex(c.appendix_a_key);
        qd_aes_context ctx;
        // The fill makes the zero checks below meaningful: a byte that qd_aes_init does not write
        // stays 0xEE instead of happening to be zero on the stack.
        std::memset(&ctx, 0xEE, sizeof ctx);
        qd_aes_init(&ctx, static_cast<int>(key.size()), key.data());
        // One 16-byte round key for the start plus one for each round: 176, 208 or 240 bytes for
        // 10, 12 or 14 rounds.
        const size_t used = 16 * (c.nr + 1);
        // The expansion starts with the key itself, so the first key.size() bytes of the schedule
        // must equal it. The last word depends on every step before it, which makes it a short
        // check of the whole chain; with 10 rounds it sits at bytes 172 to 175.
        EXPECT_EQ(Hex(ctx.round_key, key.size()), c.appendix_a_key);
        EXPECT_EQ(Hex(ctx.round_key + used - 4, 4), c.last_word);
        // ASSERT stops at the first wrong byte, so a missing clear gives one message with its
        // index and not one for each byte of the tail.
        for (size_t i = used; i < sizeof ctx.round_key; ++i) ASSERT_EQ(ctx.round_key[i], 0) << i;
        EXPECT_EQ(Hex(ctx.key, key.size()), c.appendix_a_key);
        for (size_t i = key.size(); i < sizeof ctx.key; ++i) ASSERT_EQ(ctx.key[i], 0) << i;
    }
}

// The state is stored row after row (input byte i is row i % 4, column
// i / 4), and a block operation changes nothing but the state.
TEST(AesBlock, StateIsRowMajorAndTheScheduleIsUntouched) {
    qd_aes_context ctx;
    qd_aes_init(&ctx, 16, kKey16.data());
    // Copied after the key setup and before any block operation, so it is the reference for what
    // the two calls below may not change.
    const qd_aes_context prepared = ctx;
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    unsigned char out[16];
    qd_aes_cipher(&ctx, plain.data(), out);
    // For i = 6 the row is 2 and the column 1, so output byte 6 must be found at state[9].
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ctx.state[(i % 4) * 4 + i / 4], out[i]) << i;
    qd_aes_invcipher(&ctx, out, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ctx.state[(i % 4) * 4 + i / 4], plain[i]) << i;

    // Putting the old state back into a copy leaves the key, the schedule and the size fields as
    // the only possible differences, and one compare of the whole object then covers them all.
    qd_aes_context without_state = ctx;
    std::memcpy(without_state.state, prepared.state, sizeof prepared.state);
    EXPECT_EQ(std::memcmp(&without_state, &prepared, sizeof ctx), 0);
}

TEST(AesBlock, UnsupportedKeyLengthGivesAContextThatRefusesToWork) {
    // As long as the largest length tried, 64, so no positive length in the list claims more key
    // bytes than exist.
    const unsigned char key[64] = {1, 2, 3};
    // Includes both neighbours of 16 and 32, lengths that are whole words but no AES key size (8,
    // 20, 64), zero, and the negative of a valid size.
    const int lengths[] = {0, 8, 15, 17, 20, 31, 33, 64, -16};
    for (int length : lengths) {
        SCOPED_TRACE(length);
        qd_aes_context ctx;
        qd_aes_init(&ctx, length, key);
        unsigned char block[16];
        // A nonzero pattern, so the expected 16 zero bytes can only come from the call. It is set
        // again before the inverse because the forward call has already cleared the block.
        std::memset(block, 0x5A, sizeof block);
        qd_aes_cipher(&ctx, block, block);
        EXPECT_EQ(Hex(block, 16), std::string(32, '0'));  // no plain text handed back
        std::memset(block, 0x5A, sizeof block);
        qd_aes_invcipher(&ctx, block, block);
        EXPECT_EQ(Hex(block, 16), std::string(32, '0'));
    }
    qd_aes_context ctx;
    // Here the length is valid and only the key is missing; the context must end up with no
    // rounds.
    qd_aes_init(&ctx, 16, nullptr);
    EXPECT_EQ(ctx.Nr, 0u);
}

#ifdef QD_HAVE_OPENSSL
// The caller owns the generator and seeds it with a constant, so each run draws the same bytes and
// a failure can be repeated. Each byte uses the low eight bits of one draw.
Bytes RandomBytes(std::mt19937 &rng, size_t n) {
    Bytes v(n);
    for (auto &b : v) b = static_cast<unsigned char>(rng());
    return v;
}

// Any size other than 16 or 24 selects AES-256, so callers must pass 16, 24 or 32.
const EVP_CIPHER *EcbCipher(size_t key_bytes) {
    return key_bytes == 16   ? EVP_aes_128_ecb()
           : key_bytes == 24 ? EVP_aes_192_ecb()
                             : EVP_aes_256_ecb();
}

// Runs data through OpenSSL in one go, in either direction. With padding off the data must be a
// multiple of 16 bytes, or the final step fails and the expectation reports it.
Bytes OpensslEcb(bool encrypt, const Bytes &key, const Bytes &data, bool padding) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // EXPECT is used because a fatal ASSERT returns without a value, which a function returning
    // Bytes cannot do.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EcbCipher(key.size()), nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0),
              1);
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    // Padding adds at most 16 bytes, so 32 spare bytes are enough for the output of both steps;
    // the vector is cut to the real length at the end.
    Bytes out(data.size() + 32);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    // The final step appends after the n bytes already written. When encrypting with padding, this
    // is where the last padded block comes out.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// The digest is cut to its 16 bytes, because OpensslEcb chooses the cipher from the key's size and
// would otherwise pick another one.
Bytes OpensslMd5(const std::string &text) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_md5(), nullptr), 1);
    digest.resize(n);
    return digest;
}

TEST(AesBlock, MatchesOpensslAtEveryKeySize) {
    std::mt19937 rng(197);
    for (size_t key_bytes : {16u, 24u, 32u}) {
        for (int round = 0; round < 20; ++round) {
            const Bytes key = RandomBytes(rng, key_bytes);
            // Four whole blocks. ECB treats each block on its own, so four single-block calls must
            // equal one OpenSSL call over 64 bytes with padding off.
            const Bytes plain = RandomBytes(rng, 16 * 4);
            qd_aes_context ctx;
            qd_aes_init(&ctx, static_cast<int>(key_bytes), key.data());
            Bytes ours(plain.size()), back(plain.size());
            for (size_t i = 0; i < plain.size(); i += 16) {
                qd_aes_cipher(&ctx, plain.data() + i, ours.data() + i);
                // Decrypting straight after encrypting with the same context also shows that the
                // two directions can alternate on one key setup.
                qd_aes_invcipher(&ctx, ours.data() + i, back.data() + i);
            }
            ASSERT_EQ(ours, OpensslEcb(true, key, plain, false)) << key_bytes;
            ASSERT_EQ(back, plain) << key_bytes;
        }
    }
}

// ---- Wrappers against OpenSSL ----

// Each encrypting wrapper gives exactly OpenSSL's aes-128-ecb with PKCS#7
// padding (the sd_ pair under key = MD5(key text)), and its decrypting twin
// gives back the input and its length.
TEST(AesWrappers, EncryptersMatchOpensslAndTwinsRoundTripAtEveryLength) {
    std::mt19937 rng(300);
    for (size_t n = 0; n <= 300; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Bytes key = RandomBytes(rng, 16);
        const Bytes plain = RandomBytes(rng, n);
        const Bytes expected = OpensslEcb(true, key, plain, true);
        // A full block is added when the input already ends on a block boundary: 0 and 15 bytes
        // give 16, while 16 bytes give 32.
        ASSERT_EQ(expected.size(), 16 * (n / 16 + 1));

        // In place, buffer holding the padded length.
        Bytes data(plain);
        // The in-place call takes no capacity, so the caller must provide the room. n + 16 covers
        // the padded length for every n: 5 bytes need 16 and have 21.
        data.resize(n + 16);
        unsigned int length = static_cast<unsigned int>(n);
        ASSERT_EQ(qd_aes_encrypt_with_known_key(data.data(), &length, key.data()), 0);
        ASSERT_EQ(length, expected.size());
        ASSERT_EQ(Bytes(data.begin(), data.begin() + length), expected);
        // The decrypter takes a signed length where the encrypter takes an unsigned one, hence the
        // separate variable. It goes in as the cipher length and comes out as the plain length.
        int back_length = static_cast<int>(length);
        ASSERT_EQ(qd_aes_decrypt_with_known_key(data.data(), &back_length, key.data()), 0);
        ASSERT_EQ(Bytes(data.begin(), data.begin() + back_length), plain);

        // Separate output, capacity exactly the padded length.
        Bytes out(expected.size());
        // Holds the capacity going in and the number of bytes written coming out, as do the length
        // pointers of the sd_ pair.
        unsigned int out_length = static_cast<unsigned int>(out.size());
        const unsigned char empty = 0;  // a null input is refused even when empty
        ASSERT_EQ(em_aes_encrypt(n == 0 ? &empty : plain.data(), static_cast<unsigned int>(n),
                                 out.data(), &out_length, key.data()),
                  0);
        ASSERT_EQ(out, expected);
        // Sized for the cipher text, not the plain text: em_aes_decrypt refuses a capacity below
        // its input length even if the plain text would fit.
        Bytes round(out.size());
        unsigned int round_length = static_cast<unsigned int>(round.size());
        ASSERT_EQ(em_aes_decrypt(out.data(), out_length, round.data(), &round_length, key.data()),
                  0);
        ASSERT_EQ(Bytes(round.begin(), round.begin() + round_length), plain);

        if (n == 0) continue;  // the text-keyed pair refuses empty input
        std::string key_text;
        // Between 1 and 40 characters from '!' to '~'. None of them is zero, so c_str() passes the
        // whole text and both sides hash the same bytes.
        for (size_t i = 0; i < 1 + n % 40; ++i) key_text += static_cast<char>('!' + rng() % 94);
        const Bytes sd_expected = OpensslEcb(true, OpensslMd5(key_text), plain, true);
        Bytes sd_out(n + 16);
        int sd_length = static_cast<int>(sd_out.size());
        ASSERT_EQ(sd_aes_encrypt(key_text.c_str(), plain.data(), static_cast<unsigned int>(n),
                                 sd_out.data(), &sd_length),
                  0);
        ASSERT_EQ(Bytes(sd_out.begin(), sd_out.begin() + sd_length), sd_expected);
        Bytes sd_back(static_cast<size_t>(sd_length));
        int sd_back_length = sd_length;
        ASSERT_EQ(
            sd_aes_decrypt(key_text.c_str(), sd_out.data(), static_cast<unsigned int>(sd_length),
                           sd_back.data(), &sd_back_length),
            0);
        ASSERT_EQ(Bytes(sd_back.begin(), sd_back.begin() + sd_back_length), plain);
    }
}

// The separate-output pair works in place too: one buffer as input and output.
TEST(AesWrappers, EmPairWorksInPlace) {
    std::mt19937 rng(5);
    const Bytes plain = RandomBytes(rng, 37);
    Bytes buf(plain);
    buf.resize(48);
    // 37 bytes pad to 48. The variable is the capacity of the first call, still holds 48 as the
    // capacity of the second, and ends up as 37.
    unsigned int length = 48;
    ASSERT_EQ(em_aes_encrypt(buf.data(), 37, buf.data(), &length, kKey16.data()), 0);
    EXPECT_EQ(buf, OpensslEcb(true, kKey16, plain, true));
    ASSERT_EQ(em_aes_decrypt(buf.data(), 48, buf.data(), &length, kKey16.data()), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + length), plain);
}
#endif  // QD_HAVE_OPENSSL

// ---- Wrapper result codes ----

TEST(AesWrappers, EmEncryptNeedsTheWholePaddedLength) {
    const unsigned char plain[17] = {0};
    for (unsigned int n : {0u, 15u, 16u, 17u}) {
        // Gives 16, 16, 32 and 32 for the four lengths.
        const unsigned int need = 16 * (n / 16 + 1);
        unsigned char out[48];
        std::memset(out, 0xCC, sizeof out);
        // One byte short must fail before anything is written: the length keeps its value and the
        // first output byte keeps its fill.
        unsigned int length = need - 1;
        EXPECT_EQ(em_aes_encrypt(plain, n, out, &length, kKey16.data()), -2) << n;
        EXPECT_EQ(length, need - 1);
        EXPECT_EQ(out[0], 0xCC);
        length = need;
        EXPECT_EQ(em_aes_encrypt(plain, n, out, &length, kKey16.data()), 0) << n;
        EXPECT_EQ(length, need);
        // need is at most 32 and the buffer has 48 bytes, so this guard byte exists in every
        // round.
        EXPECT_EQ(out[need], 0xCC) << "wrote past the padded length";
    }
}

// Result codes of the in-place pair; on failure the length is left alone.
TEST(AesWrappers, InPlacePairResultCodes) {
    unsigned char buf[64] = {0};
    const unsigned char *key = kKey16.data();
    unsigned int plain_length = 5;
    EXPECT_EQ(qd_aes_encrypt_with_known_key(nullptr, &plain_length, key), -1);
    EXPECT_EQ(qd_aes_encrypt_with_known_key(buf, nullptr, key), -1);
    EXPECT_EQ(qd_aes_encrypt_with_known_key(buf, &plain_length, nullptr), -1);
    EXPECT_EQ(plain_length, 5u);

    struct Case {
        const char *what;
        bool null_data;
        int length;
        int code;
    };
    // Each row breaks one condition. -16 is divisible by 16 and still gets -2, so the sign counts
    // as well as the remainder; 0 passes both checks but has no last byte to read a padding count
    // from, which gives -3.
    const Case cases[] = {
        {"null data", true, 16, -1},
        {"not a multiple of 16", false, 20, -2},
        {"negative", false, -16, -2},
        {"length 0", false, 0, -3},
    };
    for (const Case &c : cases) {
        int length = c.length;
        EXPECT_EQ(qd_aes_decrypt_with_known_key(c.null_data ? nullptr : buf, &length, key), c.code)
            << c.what;
        EXPECT_EQ(length, c.length) << c.what;
    }
    int length = 16;
    EXPECT_EQ(qd_aes_decrypt_with_known_key(buf, nullptr, key), -1);
    EXPECT_EQ(qd_aes_decrypt_with_known_key(buf, &length, nullptr), -1);
}

// Result codes of the text-keyed pair; the length out is 0 on every failure.
TEST(AesWrappers, TextKeyedPairResultCodes) {
    struct Case {
        const char *what;
        const char *key_text;
        bool null_input, null_output;
        unsigned int length;
        int capacity;
        int encrypt_code, decrypt_code;
    };
    // Both functions run on each row with the same length and capacity. For 32 bytes the encrypter
    // needs 48, so 47 fails, while the decrypter is content with 32. A length of 20 is fine to
    // encrypt but is no whole number of cipher blocks.
    const Case cases[] = {
        {"null key text", nullptr, false, false, 16, 64, -1, -1},
        {"empty key text", "", false, false, 16, 64, -1, -1},
        {"null input", "k", true, false, 16, 64, -1, -1},
        {"null output", "k", false, true, 16, 64, -1, -1},
        {"no input", "k", false, false, 0, 64, -1, -1},
        {"capacity = length + 15", "k", false, false, 32, 47, -1, 0},
        {"capacity = length - 1", "k", false, false, 32, 31, -1, -1},
        {"negative capacity", "k", false, false, 32, -1, -1, -1},
        {"not a multiple of 16", "k", false, false, 20, 64, 0, -2},
        {"capacity = length + 16", "k", false, false, 32, 48, 0, 0},
    };
    unsigned char input[64], output[64];
    // Input that decrypts to a valid padding byte under MD5("k").
    {
        unsigned char plain[64];
        // All 48 plain bytes are 3, and ECB blocks are independent, so the first 16 or 32 bytes of
        // the cipher text also decrypt to a last byte of 3. That lets the rows use a shorter
        // length and still find valid padding.
        std::memset(plain, 3, sizeof plain);
        int length = 64;
        ASSERT_EQ(sd_aes_encrypt("k", plain, 48, input, &length), 0);
    }
    for (const Case &c : cases) {
        const unsigned char *in = c.null_input ? nullptr : input;
        unsigned char *out = c.null_output ? nullptr : output;
        int length = c.capacity;
        EXPECT_EQ(sd_aes_encrypt(c.key_text, in, c.length, out, &length), c.encrypt_code) << c.what;
        if (c.encrypt_code != 0) {
            EXPECT_EQ(length, 0) << c.what;
        }
        // The encrypt call has overwritten the length, so the capacity must be set again before
        // the decrypter sees it.
        length = c.capacity;
        EXPECT_EQ(sd_aes_decrypt(c.key_text, in, c.length, out, &length), c.decrypt_code) << c.what;
        if (c.decrypt_code != 0) {
            EXPECT_EQ(length, 0) << c.what;
        }
    }
    EXPECT_EQ(sd_aes_encrypt("k", input, 16, output, nullptr), -1);
    EXPECT_EQ(sd_aes_decrypt("k", input, 16, output, nullptr), -1);
}

// Result codes of the separate-output pair; on failure the length out is
// left alone.
TEST(AesWrappers, SeparateOutputPairResultCodes) {
    struct Case {
        const char *what;
        bool null_input, null_output, null_length, null_key;
        unsigned int length, capacity;
        int encrypt_code, decrypt_code;
    };
    // Unlike the sd_ pair, this encrypter accepts a length of 0 and writes one block of padding. A
    // short capacity has its own code here, -2, apart from the -1 for bad arguments.
    const Case cases[] = {
        {"null input", true, false, false, false, 16, 64, -1, -1},
        {"null output", false, true, false, false, 16, 64, -1, -1},
        {"null length", false, false, true, false, 16, 64, -1, -1},
        {"null key", false, false, false, true, 16, 64, -1, -1},
        {"length 0", false, false, false, false, 0, 64, 0, -1},
        {"not a multiple of 16", false, false, false, false, 20, 64, 0, -1},
        {"capacity = length", false, false, false, false, 32, 32, -2, 0},
        {"capacity = length - 1", false, false, false, false, 32, 31, -2, -2},
    };
    unsigned char input[64], output[64];
    {
        unsigned char plain[64];
        // Padding bytes of 1 play the same part as the 3s in the previous test: a cipher text cut
        // after any whole block still ends in a valid count.
        std::memset(plain, 1, sizeof plain);
        unsigned int length = 64;
        ASSERT_EQ(em_aes_encrypt(plain, 48, input, &length, kKey16.data()), 0);
    }
    for (const Case &c : cases) {
        const unsigned char *in = c.null_input ? nullptr : input;
        unsigned char *out = c.null_output ? nullptr : output;
        const unsigned char *key = c.null_key ? nullptr : kKey16.data();
        unsigned int length = c.capacity;
        // In the null length row the function never sees the variable, so the checks for an
        // unchanged capacity hold there by themselves.
        unsigned int *length_ptr = c.null_length ? nullptr : &length;
        EXPECT_EQ(em_aes_encrypt(in, c.length, out, length_ptr, key), c.encrypt_code) << c.what;
        if (c.encrypt_code != 0) {
            EXPECT_EQ(length, c.capacity) << c.what;
        }
        length = c.capacity;
        EXPECT_EQ(em_aes_decrypt(in, c.length, out, length_ptr, key), c.decrypt_code) << c.what;
        if (c.decrypt_code != 0) {
            EXPECT_EQ(length, c.capacity) << c.what;
        }
    }
}

// Decryption reads only the last plain byte p and removes p bytes; 0 and
// values above 16 are refused, except that em_aes_decrypt takes 0 as "remove
// nothing".
TEST(AesWrappers, LastPlainByteDecidesThePadding) {
    struct Case {
        unsigned char last;
        int qd_code, qd_length;  // qd_length: length out (16 = unchanged)
        int sd_code, sd_length;
        int em_code, em_length;  // em_length 16 on failure = unchanged capacity
    };
    // A last byte of 7 leaves 16 - 7 = 9 bytes, and 16 removes the whole block and leaves 0. The 7
    // is accepted although the six bytes before it are 0x41, which shows that they are not
    // compared. On refusal the qd_ and em_ lengths stay 16, while the sd_ length becomes 0.
    const Case cases[] = {
        {0, -3, 16, -1, 0, 0, 16}, {1, 0, 15, 0, 15, 0, 15},    {7, 0, 9, 0, 9, 0, 9},
        {16, 0, 0, 0, 0, 0, 0},    {17, -3, 16, -1, 0, -1, 16}, {255, -3, 16, -1, 0, -1, 16},
    };
    const char *key_text = "padding";
    unsigned char sd_key[16];
    {
        // Builds the key that sd_aes_decrypt derives from the text, using 7 characters without the
        // terminator, so BlockEndingIn can prepare a block for it.
        qd_md5_context md5;
        qd_md5_initialize(&md5);
        qd_md5_update(&md5, reinterpret_cast<const unsigned char *>(key_text), 7);
        qd_md5_finish(&md5, sd_key);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.last));
        // This block is overwritten by the in-place decrypter, so the other two wrappers each get
        // a freshly encrypted one.
        Bytes block = BlockEndingIn(c.last, kKey16.data());
        int qd_length = 16;
        EXPECT_EQ(qd_aes_decrypt_with_known_key(block.data(), &qd_length, kKey16.data()),
                  c.qd_code);
        EXPECT_EQ(qd_length, c.qd_length);
        EXPECT_EQ(block[15], c.last) << "data holds the decrypted bytes either way";
        EXPECT_EQ(block[0], 0x41);

        const Bytes em_block = BlockEndingIn(c.last, kKey16.data());
        unsigned char out[16];
        unsigned int em_length = 16;
        EXPECT_EQ(em_aes_decrypt(em_block.data(), 16, out, &em_length, kKey16.data()), c.em_code);
        EXPECT_EQ(static_cast<int>(em_length), c.em_length);
        // The decrypted block is in the output even when the code is -1, so a caller must go by
        // the code. The sd_ decrypter differs: it leaves the output untouched on failure.
        EXPECT_EQ(out[15], c.last);

        const Bytes sd_block = BlockEndingIn(c.last, sd_key);
        unsigned char sd_out[16];
        std::memset(sd_out, 0xCC, sizeof sd_out);
        int sd_length = 16;
        EXPECT_EQ(sd_aes_decrypt(key_text, sd_block.data(), 16, sd_out, &sd_length), c.sd_code);
        EXPECT_EQ(sd_length, c.sd_length);
        if (c.sd_code != 0) {
            EXPECT_EQ(sd_out[0], 0xCC) << "nothing written on failure";
        }
    }
}

// Lengths near 2^32 must be refused before any allocation, instead of
// wrapping length + 16 (or the padded length) into a short buffer.
TEST(AesWrappers, HostileLengthsAreRefusedWithoutAllocating) {
    static unsigned char buf[16];  // far shorter than any length below claims
    const unsigned char *key = kKey16.data();
    // Runs one call, expects its code and no allocation attempt.
    const auto refused = [](const char *what, int expected, const std::function<int()> &call) {
        // Clearing the counters first makes attempts cover this one call, which is why the call
        // arrives as a function and is not run by the caller.
        qd_alloc_reset_stats();
        EXPECT_EQ(call(), expected) << what;
        EXPECT_EQ(qd_alloc_get_stats().attempts, 0u) << what;
    };
    // UINT_MAX leaves 15 when divided by 16 and UINT_MAX - 15 leaves 0, so both sides of the block
    // size check are reached. In 32 bits, adding 16 gives 15 and 0, and the padded length wraps to
    // 0 for both.
    for (unsigned int n : {UINT_MAX, UINT_MAX - 15}) {
        SCOPED_TRACE(n);
        unsigned int u = n;
        refused("qd enc", -2, [&] { return qd_aes_encrypt_with_known_key(buf, &u, key); });
        EXPECT_EQ(u, n);
        // Even the largest capacity cannot hold a padded length of 2^32, so this must fail
        // although capacity and length look compatible.
        u = UINT_MAX;
        refused("em enc", -2, [&] { return em_aes_encrypt(buf, n, buf, &u, key); });
        u = 16;
        refused("em dec", n % 16 ? -1 : -2, [&] { return em_aes_decrypt(buf, n, buf, &u, key); });
        int s = INT_MAX;
        refused("sd enc", -1, [&] { return sd_aes_encrypt("k", buf, n, buf, &s); });
        // Converted to unsigned, -1 would be the largest capacity of all. The variable is also set
        // before every call because a failing sd_ function stores 0 in it.
        s = -1;
        refused("sd enc, negative capacity", -1,
                [&] { return sd_aes_encrypt("k", buf, n, buf, &s); });
        s = INT_MAX;
        refused("sd dec", -1, [&] { return sd_aes_decrypt("k", buf, n, buf, &s); });
        s = -1;
        // With this capacity the odd length is answered with the block size code -2, whereas a
        // capacity of INT_MAX gave -1 for both lengths.
        refused("sd dec, negative capacity", n % 16 ? -2 : -1,
                [&] { return sd_aes_decrypt("k", buf, n, buf, &s); });
    }
    int s = INT_MAX;
    // Adding 16 gives 2^31, one more than the largest capacity an int can state.
    refused("sd enc INT_MAX - 15", -1,
            [&] { return sd_aes_encrypt("k", buf, INT_MAX - 15, buf, &s); });
}

// Each work area failing gives the documented code, leaves the caller's
// buffers as they were, and leaks nothing; the em_ pair allocates nothing.
TEST(AesWrappers, WorkAreaAllocationFailure) {
    const unsigned char *key = kKey16.data();
    // 18 bytes pad to 32, so the plain and cipher lengths differ and a length changed on failure
    // would show.
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff0011");
    Bytes cipher(32);
    {
        unsigned int l = 32;
        ASSERT_EQ(em_aes_encrypt(plain.data(), 18, cipher.data(), &l, key), 0);
    }
    unsigned char sd_cipher[48];
    int sd_cipher_length = 48;
    ASSERT_EQ(sd_aes_encrypt("key", plain.data(), 18, sd_cipher, &sd_cipher_length), 0);

    // The callback runs with and without a failing allocation, so it builds its buffers anew each
    // time and accepts either result. A covered count of 1 pins the number of allocations in the
    // wrapper; a second work area would need this number changed.
    int covered = qdtest::ForEachAllocationFailure([&] {
        Bytes data(plain);
        data.resize(32);
        unsigned int length = 18;
        int rc = qd_aes_encrypt_with_known_key(data.data(), &length, key);
        if (rc == 0) {
            // The expected bytes come from the em_ encrypter, as both produce the same padded ECB
            // output under the same key.
            EXPECT_EQ(data, cipher);
        } else {
            EXPECT_EQ(rc, -2);
            EXPECT_EQ(length, 18u);
            EXPECT_EQ(Bytes(data.begin(), data.begin() + 18), plain);
        }
    });
    EXPECT_EQ(covered, 1);

    covered = qdtest::ForEachAllocationFailure([&] {
        Bytes data(cipher);
        int length = 32;
        int rc = qd_aes_decrypt_with_known_key(data.data(), &length, key);
        if (rc == 0) {
            EXPECT_EQ(length, 18);
        } else {
            // The same code as for bad padding, so a caller cannot tell the two apart by the
            // result alone.
            EXPECT_EQ(rc, -3);
            EXPECT_EQ(length, 32);
            EXPECT_EQ(data, cipher);
        }
    });
    EXPECT_EQ(covered, 1);

    covered = qdtest::ForEachAllocationFailure([&] {
        unsigned char out[48];
        std::memset(out, 0xCC, sizeof out);
        int length = 48;
        int rc = sd_aes_encrypt("key", plain.data(), 18, out, &length);
        if (rc == 0) {
            EXPECT_EQ(length, 32);
        } else {
            EXPECT_EQ(rc, -2);
            EXPECT_EQ(length, 0);
            EXPECT_EQ(out[0], 0xCC);
        }
    });
    EXPECT_EQ(covered, 1);

    covered = qdtest::ForEachAllocationFailure([&] {
        unsigned char out[48];
        std::memset(out, 0xCC, sizeof out);
        int length = 48;
        int rc = sd_aes_decrypt("key", sd_cipher, 32, out, &length);
        if (rc == 0) {
            EXPECT_EQ(length, 18);
            EXPECT_EQ(std::memcmp(out, plain.data(), 18), 0);
        } else {
            // Here -3 is distinct from the -1 that bad padding gives in this function.
            EXPECT_EQ(rc, -3);
            EXPECT_EQ(length, 0);
            EXPECT_EQ(out[0], 0xCC);
        }
    });
    EXPECT_EQ(covered, 1);

    qd_alloc_reset_stats();
    unsigned char out[32];
    unsigned int length = 32;
    EXPECT_EQ(em_aes_encrypt(plain.data(), 18, out, &length, key), 0);
    // Works in place on the 32 bytes just written; length still holds 32 from the encrypter and
    // serves as the capacity.
    EXPECT_EQ(em_aes_decrypt(out, 32, out, &length, key), 0);
    EXPECT_EQ(qd_alloc_get_stats().attempts, 0u);
}

// ---- Key derivation ----

TEST(AesKeyDerivation, Md5OfTheValueLeastSignificantByteFirst) {
    unsigned char key[16];
    EXPECT_EQ(qd_gen_aes_key_by_ptr(0, key), 0);
    EXPECT_EQ(Hex(key, 16), "f1d3ff8443297732862df21dc4e57262");  // MD5 of 00 00 00 00
    // The value is hashed as the bytes 01 02 03 04, lowest byte first, so the key must be the same
    // on a big-endian machine.
    EXPECT_EQ(qd_gen_aes_key_by_ptr(0x04030201u, key), 0);
    EXPECT_EQ(Hex(key, 16), "08d6c05a21512a79a1dfeb9d2a8f262f");  // MD5 of 01 02 03 04
    EXPECT_EQ(qd_gen_aes_key_by_ptr(1, nullptr), -1);
}

}  // namespace
