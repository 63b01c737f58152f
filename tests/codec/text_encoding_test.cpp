// Text encodings: both Base64 variants against OpenSSL's encoder with the
// alphabet translated, their capacity rules, hex, and the packed client
// version. Outputs are heap blocks of exactly the room allowed, so
// AddressSanitizer reports a write past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef QD_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

#include "qd_codec.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A character's index is its 6-bit value, here and in kBody. Translating between the alphabets
// means finding the index in one string and reading the same index in the other.
const std::string kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kBody = QDVIP_BODY_ALPHABET;

// The cast keeps the low eight bits of each draw. The callers use fixed seeds, and the standard
// defines the sequence of mt19937, so a failing length or round can be repeated.
Bytes RandomBytes(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (unsigned char &c : b) c = static_cast<unsigned char>(rng());
    return b;
}

std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Passes the capacity on unchanged even when it is zero or negative, and hands back the whole
// block with its '#' fill, so that a test can check the NUL as well as a refused call that must
// write nothing.
int EnBase64Into(const Bytes &in, int capacity, std::string *out) {
    Bytes block(capacity > 0 ? static_cast<size_t>(capacity) : 1, '#');
    int n = EnBase64(in.data(), static_cast<int>(in.size()), block.data(), capacity);
    *out = Text(block);
    return n;
}

// The text is copied without a terminating NUL, so the decoder has to go by the length it is
// given.
int DeBase64Into(const std::string &in, int capacity, Bytes *out) {
    Bytes text = ToBytes(in);
    out->assign(capacity > 0 ? static_cast<size_t>(capacity) : 1, '#');
    return DeBase64(text.data(), static_cast<int>(text.size()), out->data(), capacity);
}

#ifdef QD_HAVE_OPENSSL
// Standard Base64 text rewritten into the body alphabet ('=' stays).
std::string ToBody(const std::string &standard) {
    // The lookup cannot fail for encoder output, which holds nothing but alphabet characters and
    // '='. The padding sign belongs to neither alphabet and has to be skipped.
    std::string out = standard;
    for (char &c : out)
        if (c != '=') c = kBody[kStandard.find(c)];
    return out;
}

std::string OpenSslBase64(const Bytes &in) {
    // Four characters for each started group of three bytes, and one for the NUL that
    // EVP_EncodeBlock stores but does not count. Four input bytes make two groups, so 9 bytes.
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
}
#endif

}  // namespace

// The tests below translate in both directions, which works only if each character stands for one
// value. The standard alphabet has 64 different characters, so equal sorted strings rule out both
// a duplicate and a foreign character.
TEST(TextEncoding, BodyAlphabetIsAPermutationOfTheStandardOne) {
    ASSERT_EQ(kBody.size(), 64u);
    std::string a = kBody, b = kStandard;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

TEST(TextEncoding, Base64EncodeVectors) {
    struct Case {
        Bytes in;
        std::string out;
    };
    // The last two full groups pin the characters for 62 and 63: FB EF BE splits into four times
    // 111110, which is '*', and FF FF FF into four times 111111, which is '-'. Here they replace
    // '+' and '/'.
    const Case cases[] = {
        {ToBytes("abc"), "YWJj"},     {ToBytes("a"), "YQ=="},       {ToBytes("ab"), "YWI="},
        {{0xFB, 0xEF, 0xBE}, "****"}, {{0xFF, 0xFF, 0xFF}, "----"}, {{}, ""},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> out(c.out.size() + 1, '#');
        qd_base64_encode(out.data(), c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data())), c.out);
    }
    unsigned char out[2] = {'#', '#'};
    // A negative length acts like an empty input: a NUL is stored and the byte after it stays
    // untouched.
    qd_base64_encode(out, reinterpret_cast<const unsigned char *>("x"), -3);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#');
}

#ifdef QD_HAVE_OPENSSL
TEST(TextEncoding, Base64EncodeMatchesOpenSsl) {
    std::mt19937 rng(11);
    for (size_t n = 0; n < 300; ++n) {
        Bytes in = RandomBytes(rng, n);
        std::string expected = OpenSslBase64(in);
        for (char &c : expected) c = c == '+' ? '*' : c == '/' ? '-' : c;
        std::unique_ptr<unsigned char[]> out(new unsigned char[expected.size() + 1]);
        qd_base64_encode(out.get(), in.data(), static_cast<int>(n));
        ASSERT_EQ(std::string(reinterpret_cast<char *>(out.get())), expected) << n;
    }
}

TEST(TextEncoding, EnBase64MatchesOpenSslThroughTheAlphabet) {
    std::mt19937 rng(12);
    // Starts at 1 because EnBase64 refuses an empty input with -1, while qd_base64_encode above
    // turns it into an empty text.
    for (size_t n = 1; n < 300; ++n) {
        Bytes in = RandomBytes(rng, n);
        std::string expected = ToBody(OpenSslBase64(in));
        std::string out;
        int capacity = static_cast<int>(expected.size()) + 1;
        ASSERT_EQ(EnBase64Into(in, capacity, &out), static_cast<int>(expected.size())) << n;
        ASSERT_EQ(out, expected + '\0') << n;
    }
}

TEST(TextEncoding, DeBase64MatchesOpenSslThroughTheAlphabet) {
    // Any text of whole groups, padding only at the end, alphabet characters
    // only: OpenSSL decodes the standard form to the same bytes.
    std::mt19937 rng(13);
    for (int round = 0; round < 500; ++round) {
        std::string body(4 * (1 + rng() % 20), 'A');
        // Random characters go further than encoded bytes would: in a padded group the last
        // character may carry bits that belong to no output byte, and both decoders have to drop
        // them.
        for (char &c : body) c = kBody[rng() % 64];
        int pad = static_cast<int>(rng() % 3);
        for (int i = 0; i < pad; ++i) body[body.size() - 1 - i] = '=';
        std::string standard = body;
        for (char &c : standard)
            if (c != '=') c = kStandard[kBody.find(c)];
        Bytes ossl(standard.size());
        int olen =
            EVP_DecodeBlock(ossl.data(), reinterpret_cast<const unsigned char *>(standard.data()),
                            static_cast<int>(standard.size()));
        ASSERT_GT(olen, 0);
        // For YQ== OpenSSL returns 3, and taking off the two padding signs leaves the one real
        // byte.
        ossl.resize(static_cast<size_t>(olen - pad));  // OpenSSL counts the padding bytes too
        Bytes out;
        ASSERT_EQ(DeBase64Into(body, static_cast<int>(body.size()), &out),
                  static_cast<int>(ossl.size()));
        ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(ossl.size())), ossl);
        ASSERT_EQ(out[ossl.size()], '\0');
    }
}
#endif

TEST(TextEncoding, EnBase64Capacity) {
    struct Case {
        size_t length;
        int capacity;
        int result;
    };
    const Case cases[] = {
        {1, 5, 4},                 // two characters and two "="
        {2, 5, 4},                 // three characters and one "="
        {3, 100, 4},  {2, 3, -1},  // not even the characters fit
        {2, 4, -1},                // the characters fit, their NUL does not
        {0, 100, -1}, {4, 8, -1}, {4, 9, 8},
    };
    // The room needed is 4 for each started group of three bytes plus 1 for the NUL: 4 bytes make
    // 8 characters, so capacity 8 is refused and 9 is enough. The result does not count the NUL.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        SCOPED_TRACE(c.capacity);
        Bytes in(c.length, 0x5A);
        std::string out;
        EXPECT_EQ(EnBase64Into(in, c.capacity, &out), c.result);
        if (c.result < 0) {
            // Holds only while the encoder checks the capacity before it stores its first
            // character.
            EXPECT_EQ(out, std::string(out.size(), '#')) << "output touched on failure";
        } else {
            EXPECT_EQ(out[static_cast<size_t>(c.result)], '\0');
            // One leftover byte gives two padding signs, two give one, and the outer remainder
            // turns the 3 of a whole group into 0.
            size_t pad = (3 - c.length % 3) % 3;
            EXPECT_EQ(out.substr(static_cast<size_t>(c.result) - pad, pad), std::string(pad, '='));
            EXPECT_EQ(out.substr(0, static_cast<size_t>(c.result) - pad).find('='),
                      std::string::npos);
        }
    }
    unsigned char out[8];
    EXPECT_EQ(EnBase64(out, -1, out, 8), -1);
}

TEST(TextEncoding, DeBase64ReversesEnBase64) {
    std::mt19937 rng(14);
    for (size_t n = 1; n < 200; ++n) {
        Bytes in = RandomBytes(rng, n);
        std::string text;
        int length = EnBase64Into(in, static_cast<int>(4 * ((n + 2) / 3) + 1), &text);
        ASSERT_GT(length, 0);
        text.resize(static_cast<size_t>(length));
        // The least room accepted: three bytes per group, and the NUL.
        int capacity = std::max(3 * (length / 4), static_cast<int>(n) + 1);
        Bytes out;
        // For one byte the group decides, max(3, 2) = 3; for three bytes the NUL does, max(3, 4) =
        // 4. One byte less must fail in both cases, which the last assertion checks.
        ASSERT_EQ(DeBase64Into(text, capacity, &out), static_cast<int>(n)) << n;
        ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), in) << n;
        ASSERT_EQ(out[n], '\0');
        ASSERT_EQ(DeBase64Into(text, capacity - 1, &out), -1) << n;
    }
}

TEST(TextEncoding, DeBase64LengthsPaddingAndStrayCharacters) {
    const std::string a = std::string(1, kBody[0]);   // value 0
    const std::string z = std::string(1, kBody[63]);  // value 63
    struct Case {
        const char *what;
        std::string text;
        int capacity;
        int result;
        Bytes bytes;
    };
    // Room is checked for the whole text before decoding: two groups need 6, so capacity 5 fails
    // although the padded first group would yield one byte. A '=' counts as padding only at the
    // end of a group. In third place it is the value 0, so 63, 63, 0, 63 become FF F0 3F. The
    // first padded group ends the decoding, and what follows it is ignored.
    const Case cases[] = {
        {"length not a multiple of 4", a + a + a + a + a + a, 64, -1, {}},
        {"empty", "", 64, -1, {}},
        {"capacity below 3 per group", a + a + "==", 2, -1, {}},
        {"three bytes and no room for the NUL", z + z + z + z, 3, -1, {}},
        {"three bytes", z + z + z + z, 4, 3, {0xFF, 0xFF, 0xFF}},
        {"one byte, room for it and the NUL", z + z + "==", 3, 1, {0xFF}},
        {"two bytes", z + z + z + "=", 3, 2, {0xFF, 0xFF}},
        {"padded group ends the text", z + z + "==" + z + z + z + z, 64, 1, {0xFF}},
        {"capacity checked for every group", z + z + "==" + z + z + z + z, 5, -1, {}},
        {"= in third place is not padding", z + z + "=" + z, 64, 3, {0xFF, 0xF0, 0x3F}},
        {"= leading a group decodes as 0", "=" + z + z + z, 64, 3, {0x03, 0xFF, 0xFF}},
        {"stray characters decode as 0", "!!!!", 64, 3, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_EQ(DeBase64Into(c.text, c.capacity, &out), c.result);
        if (c.result < 0) {
            EXPECT_EQ(out, Bytes(out.size(), '#')) << "output touched on failure";
        } else {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + c.result), c.bytes);
            EXPECT_EQ(out[static_cast<size_t>(c.result)], '\0');
        }
    }
}

TEST(TextEncoding, BinToHex) {
    const unsigned char bytes[] = {0x00, 0x9F, 0xA0};
    // Two digits for each byte and the NUL. The digits are upper case, and a zero byte still gives
    // two of them.
    char out[7];
    qd_bin_to_hex(out, bytes, 3);
    EXPECT_STREQ(out, "009FA0");

    std::mt19937 rng(15);
    Bytes digest = RandomBytes(rng, 16);
    char hex[33];
    qd_bin_to_hex(hex, digest.data(), 16);
    std::string expected;
    for (unsigned char b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        expected += two;
    }
    EXPECT_EQ(std::string(hex), expected);

    char empty[2] = {'#', '#'};
    qd_bin_to_hex(empty, bytes, 0);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(empty[1], '#');
}

TEST(TextEncoding, VersionPacking) {
    struct Case {
        const char *text;
        long value;
    };
    const Case cases[] = {
        {"7.12.3.456", 118227400},
        {"7.12.3", 118226944},  // the third part never counts
        {"7", 117440512},
        {"7.300", 137101312},  // a second part of 256 or more carries
        {"1.2.3.65536", (1L << 24) + (3L << 16)},
        {"", 0},
        {nullptr, 0},
        {"x.y", 0},
        {" 7.\t12", 118226944},           // white space skipped as by atoi
        {"7..3.4", 117440516},            // empty second part is 0
        {"7.12.3.4.5", 118226948},        // after the fourth part nothing counts
        {"128.0.0.0", -2147483647L - 1},  // wraps into the sign
        {"255.255.0.65535", -1},
        {"256.1", 65536},  // the first part's overflow drops out
        {"-1.0.0.0", -16777216},
        {"1.-1", 16777216 - 65536},
        {"+2.+3", (2L << 24) + (3L << 16)},
        // Beyond 32 bits a part saturates, as atoi does on the 32-bit target.
        {"99999999999.0.0.1", static_cast<long>(static_cast<int32_t>(0xFF000001u))},
        {"0.0.0.99999999999999999999", INT32_MAX},
        {"0.0.0.-99999999999999999999", INT32_MIN},
    };
    for (const Case &c : cases) {
        // The text is replaced in the message for the null case, since a null pointer cannot be
        // streamed as a string.
        EXPECT_EQ(qd_corvane_version_to_long(c.text), c.value) << (c.text ? c.text : "null");
    }
}

TEST(TextEncoding, VersionPackingAgreesWithAtoiInRange) {
    // For parts that atoi can represent the packing follows its reading.
    std::mt19937 rng(16);
    for (int round = 0; round < 2000; ++round) {
        int parts[4];
        std::string text;
        for (int i = 0; i < 4; ++i) {
            // Parts run from -50000 to 99999, so many exceed the 8 or 16 bits of their place and
            // some are negative. All stay far from the limit where saturation starts.
            parts[i] = static_cast<int>(rng() % 100000) - (rng() % 8 == 0 ? 50000 : 0);
            text += (i ? "." : "") + std::to_string(parts[i]);
        }
        // atoi stops at the first dot and so reads the first part from the whole text. The
        // arithmetic is unsigned because it then wraps at 32 bits by definition, where shifting a
        // signed 99999 by 24 would overflow. The third part is left out, as it does not affect the
        // result.
        uint32_t expected = (static_cast<uint32_t>(std::atoi(text.c_str())) << 24) +
                            (static_cast<uint32_t>(parts[1]) << 16) +
                            static_cast<uint32_t>(parts[3]);
        ASSERT_EQ(qd_corvane_version_to_long(text.c_str()),
                  static_cast<long>(static_cast<int32_t>(expected)))
            << text;
    }
}
