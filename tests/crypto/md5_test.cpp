// MD5 digest: the RFC 1321 test suite, OpenSSL's MD5 as an oracle over
// every length around the padding boundaries fed in arbitrary pieces, the
// reset after finish, the bit count, and the exported building blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qd_crypto.h"

#ifdef QD_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Lower-case digits, high four bits first, to match the expected strings below: 0xd4 becomes "d4".
std::string Hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The reference path for the split tests: one initialize, one update with all the data, one
// finish. The length is narrowed to unsigned int, which is ample for the inputs here, the largest
// being 2^20 + 37 bytes.
std::string Md5Hex(const unsigned char *data, size_t n) {
    qd_md5_context ctx;
    qd_md5_initialize(&ctx);
    qd_md5_update(&ctx, data, static_cast<unsigned int>(n));
    unsigned char digest[16];
    qd_md5_finish(&ctx, digest);
    return Hex(digest, 16);
}

// Passes the string's size and does not look for a terminator, so an empty text is a valid message
// of length 0.
std::string Md5Hex(const std::string &text) {
    return Md5Hex(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

#ifdef QD_HAVE_OPENSSL
std::vector<unsigned char> RandomBytes(std::mt19937 &rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto &b : v) b = static_cast<unsigned char>(rng());
    return v;
}

// The buffer fits any digest OpenSSL can produce; len reports the 16 bytes that MD5 uses, and only
// those are turned into text.
std::string OpensslMd5Hex(const unsigned char *data, size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr), 1);
    return Hex(digest, len);
}
#endif

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char *text;
        const char *digest;
    };
    // The 62-character row needs a second block, since 62 bytes plus the 0x80 mark and the 8-byte
    // length exceed 64. The 80-character row fills one block and leaves 16 bytes for the next.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

#ifdef QD_HAVE_OPENSSL
// Every length from 0 to 300 (padding into one or two final blocks, up to
// four whole blocks before it), from an unaligned start, as one update and
// as random pieces, against OpenSSL.
TEST(Md5, MatchesOpensslForEveryLengthAndSplit) {
    std::mt19937 rng(1321);
    for (size_t n = 0; n <= 300; ++n) {
        std::vector<unsigned char> buf = RandomBytes(rng, n + 3);
        // The offset is at most 3 and the buffer has 3 extra bytes, so data + n stays inside it.
        const unsigned char *data = buf.data() + n % 4;  // every alignment
        const std::string expected = OpensslMd5Hex(data, n);
        EXPECT_EQ(Md5Hex(data, n), expected) << "length " << n;

        qd_md5_context ctx;
        qd_md5_initialize(&ctx);
        size_t done = 0;
        while (done < n) {
            // Pieces run from 0 to 79 bytes: empty updates occur in mid-message, and a piece can
            // fill the buffer and run on into the next block.
            size_t piece = std::min<size_t>(n - done, rng() % 80);
            qd_md5_update(&ctx, data + done, static_cast<unsigned int>(piece));
            done += piece;
        }
        unsigned char digest[16];
        qd_md5_finish(&ctx, digest);
        EXPECT_EQ(Hex(digest, 16), expected) << "pieces, length " << n;
    }
}

TEST(Md5, MatchesOpensslOnLargeInputsInOddPieces) {
    std::mt19937 rng(7);
    // The 37 extra bytes keep the total off a multiple of 64, so some data is still buffered at
    // the finish.
    std::vector<unsigned char> data = RandomBytes(rng, (1u << 20) + 37);
    EXPECT_EQ(Md5Hex(data.data(), data.size()), OpensslMd5Hex(data.data(), data.size()));

    qd_md5_context ctx;
    qd_md5_initialize(&ctx);
    // 1 and 63 fill a block exactly, 64 then starts on a boundary, and 65 leaves one byte over.
    // One cycle is 5419 bytes, 43 more than a multiple of 64, so the next cycle meets the same
    // sizes at other buffer positions.
    const unsigned int pieces[] = {1, 63, 64, 65, 127, 1000, 4096, 3};
    size_t done = 0;
    for (size_t i = 0; done < data.size(); ++i) {
        size_t piece = std::min<size_t>(data.size() - done, pieces[i % 8]);
        qd_md5_update(&ctx, data.data() + done, static_cast<unsigned int>(piece));
        done += piece;
    }
    unsigned char digest[16];
    qd_md5_finish(&ctx, digest);
    EXPECT_EQ(Hex(digest, 16), OpensslMd5Hex(data.data(), data.size()));
}
#endif

// A million 'a's: the multi-block path, also where OpenSSL is absent.
TEST(Md5, OneMillionA) {
    // Exactly 15625 blocks of 64 bytes, so the final block holds padding and length only.
    const std::vector<unsigned char> data(1000000, 'a');
    EXPECT_EQ(Md5Hex(data.data(), data.size()), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, ByteByByteEqualsOneUpdate) {
    const std::string text(200, 'q');
    qd_md5_context ctx;
    qd_md5_initialize(&ctx);
    // 200 single bytes fill the buffer three times and leave 8 in it for the finish.
    for (char ch : text) qd_md5_update(&ctx, reinterpret_cast<const unsigned char *>(&ch), 1);
    unsigned char digest[16];
    qd_md5_finish(&ctx, digest);
    EXPECT_EQ(Hex(digest, 16), Md5Hex(text));
}

TEST(Md5, FinishRestoresTheInitialStateForTheNextDigest) {
    qd_md5_context fresh;
    qd_md5_initialize(&fresh);

    qd_md5_context ctx;
    qd_md5_initialize(&ctx);
    qd_md5_update(&ctx, reinterpret_cast<const unsigned char *>("some text"), 9);
    unsigned char digest[16];
    qd_md5_finish(&ctx, digest);
    // Compares the whole context, so the state words, the bit count and the buffered message bytes
    // must all be back at their initial values.
    EXPECT_EQ(std::memcmp(&ctx, &fresh, sizeof ctx), 0) << "not the initial state (buffer kept?)";

    // There is no initialize before this update; the known digest of "abc" proves that finish
    // alone made the context ready.
    qd_md5_update(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3);
    qd_md5_finish(&ctx, digest);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, EmptyUpdateChangesNothing) {
    qd_md5_context ctx;
    qd_md5_initialize(&ctx);
    qd_md5_update(&ctx, reinterpret_cast<const unsigned char *>("ab"), 2);
    // Taken with two bytes buffered, so an empty update that moved the count or touched the buffer
    // would show. The null pointer is acceptable because the length is 0.
    qd_md5_context before = ctx;
    qd_md5_update(&ctx, reinterpret_cast<const unsigned char *>("xyz"), 0);
    qd_md5_update(&ctx, nullptr, 0);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
}

// The count is in bits, low word first, and carries into the high word.
TEST(Md5, BitCountCarriesIntoTheHighWord) {
    qd_md5_context ctx;
    qd_md5_initialize(&ctx);
    unsigned char block[64] = {0};
    // 5 bytes are 40 bits, still far from the high word.
    qd_md5_update(&ctx, block, 5);
    EXPECT_EQ(ctx.count[0], 40u);
    EXPECT_EQ(ctx.count[1], 0u);

    // Two more bytes add 16 bits: 2^32 - 8 + 16 leaves 8 in the low word and carries 1. They also
    // cross a block boundary, the first filling position 63 and the second starting the next
    // block.
    ctx.count[0] = 0xFFFFFFF8u;  // 2^32 - 8 bits hashed: the buffer index is 63
    qd_md5_update(&ctx, block, 2);
    EXPECT_EQ(ctx.count[0], 8u);
    EXPECT_EQ(ctx.count[1], 1u);
}

// One padded block compressed by hand equals the digest of its message.
TEST(Md5, HandleIsTheCompressionFunction) {
    // The message, the 0x80 mark and zeros up to byte 56 are the padding that finish would add for
    // "abc"; 3 bytes make the bit length 24.
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    block[56] = 24;  // bit length, little-endian
    // The standard MD5 starting values. The function updates them in place, and encoding the
    // result gives the digest.
    unsigned int state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    qd_md5_handle(state, block);
    unsigned char digest[16];
    qd_md5_encode(digest, state, 16);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, EncodeAndDecodeAreLittleEndianOverWholeWords) {
    const unsigned char bytes[9] = {0x01, 0x02, 0x03, 0x04, 0xfd, 0xfe, 0xff, 0x80, 0x55};
    unsigned int words[3] = {0, 0, 0xdeadbeefu};
    // Nine bytes hold two whole words, so the third word must keep its marker value.
    qd_md5_decode(words, bytes + 0, 9);  // the ninth byte is not a whole word
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0x80fffefdu);
    EXPECT_EQ(words[2], 0xdeadbeefu);

    unsigned char out[9];
    std::memset(out, 0xAA, sizeof out);
    // The length counts bytes here as well: 9 writes two words, or 8 bytes, and the last output
    // byte keeps its fill.
    qd_md5_encode(out, words, 9);
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
    EXPECT_EQ(out[8], 0xAA);
}

}  // namespace
