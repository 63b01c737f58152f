// Small stateless conversions between bytes and text: Base64 with '*' and
// '-' for the last two values (file names in request bodies), Base64 with
// the body alphabet (the wrapped use-speedup-channel body and its reply),
// upper-case hex (cid, gcid, check digest) and the packed client version.
//
// EnBase64 and DeBase64 take an output capacity and never write past it;
// they succeed only when the NUL after the output fits as well, so every
// successful output is a terminated text.
#include "qd_codec.h"

#include "codec/qd_number.h"

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-";
constexpr char kBodyAlphabet[] = QDVIP_BODY_ALPHABET;
static_assert(sizeof kStandardAlphabet == 65, "64 characters and a NUL");
static_assert(sizeof kBodyAlphabet == 65, "64 characters and a NUL");

// Value of each body alphabet character; every other byte decodes as 0.
// Made once at load (before any thread of the host can call in): .bss
// rather than 256 bytes of the file.
unsigned char g_abBodyReverse[256];

__attribute__((constructor)) void MakeBodyReverse() {
    for (int i = 0; i < 64; ++i)
        g_abBodyReverse[static_cast<unsigned char>(kBodyAlphabet[i])] =
            static_cast<unsigned char>(i);
}

// Characters that Base64 produces for n bytes: 4 * ceil(n / 3).
// n is never negative here, and n + 2 fits 32 unsigned bits: the division
// by 3 is then a multiplication.
long long EncodedLength(int n) { return 4LL * ((static_cast<uint32_t>(n) + 2u) / 3u); }

// The shared bit split; writes EncodedLength(n) characters, no NUL.
void SplitBase64(const char *alphabet, const unsigned char *in, int n, unsigned char *out) {
    int i = 0;
    for (; n - i >= 3; i += 3) {
        unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        *out++ = static_cast<unsigned char>(alphabet[b0 >> 2]);
        *out++ = static_cast<unsigned char>(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        *out++ = static_cast<unsigned char>(alphabet[((b1 & 15) << 2) | (b2 >> 6)]);
        *out++ = static_cast<unsigned char>(alphabet[b2 & 63]);
    }
    if (n - i == 1) {
        unsigned b0 = in[i];
        *out++ = static_cast<unsigned char>(alphabet[b0 >> 2]);
        *out++ = static_cast<unsigned char>(alphabet[(b0 & 3) << 4]);
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        unsigned b0 = in[i], b1 = in[i + 1];
        *out++ = static_cast<unsigned char>(alphabet[b0 >> 2]);
        *out++ = static_cast<unsigned char>(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        *out++ = static_cast<unsigned char>(alphabet[(b1 & 15) << 2]);
        *out++ = '=';
    }
}

// Bytes DeBase64 yields for a text of whole groups: three per group, fewer
// for the first padded group, which ends the decoding.
int DecodedLength(const unsigned char *in, int length) {
    int total = 0;
    for (int i = 0; i < length; i += 4) {
        if (in[i + 2] == '=' && in[i + 3] == '=') return total + 1;
        if (in[i + 3] == '=') return total + 2;
        total += 3;
    }
    return total;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// atoi's result for every number it can represent, computed without
// overflow: leading white space, an optional sign, then digits. A number
// beyond the 32-bit range saturates, as the conversion on the 32-bit
// targets does.
int32_t ParseLeadingInt(const char *text) {
    while (IsSpace(*text)) ++text;
    bool negative = false;
    if (*text == '-' || *text == '+') negative = *text++ == '-';
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit) magnitude = limit;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// The text after the next '.', or null when there is none.
const char *AfterDot(const char *text) {
    for (; *text != '\0'; ++text)
        if (*text == '.') return text + 1;
    return nullptr;
}

}  // namespace

extern "C" {

void qd_base64_encode(unsigned char *pbOut, const unsigned char *pbIn, int lLength) {
    if (pbOut == nullptr) return;
    if (lLength <= 0 || pbIn == nullptr) {
        pbOut[0] = '\0';
        return;
    }
    SplitBase64(kStandardAlphabet, pbIn, lLength, pbOut);
    pbOut[EncodedLength(lLength)] = '\0';
}

int EnBase64(const unsigned char *pbIn, int lLength, unsigned char *pbOut, int lCapacity) {
    if (pbIn == nullptr || pbOut == nullptr || lLength < 1) return -1;
    long long need = EncodedLength(lLength);
    // The result is an int, and the NUL must fit behind the characters.
    if (need > INT32_MAX - 1 || need + 1 > lCapacity) return -1;
    SplitBase64(kBodyAlphabet, pbIn, lLength, pbOut);
    pbOut[need] = '\0';
    return static_cast<int>(need);
}

int DeBase64(const unsigned char *pbIn, int lLength, unsigned char *pbOut, int lCapacity) {
    if (pbIn == nullptr || pbOut == nullptr || lLength < 1 || lLength % 4 != 0) return -1;
    if (3LL * (lLength / 4) > lCapacity) return -1;
    int decoded = DecodedLength(pbIn, lLength);
    if (decoded >= lCapacity) return -1;  // the NUL must fit too

    const unsigned char *v = g_abBodyReverse;
    unsigned char *out = pbOut;
    for (int i = 0; i < lLength; i += 4) {
        unsigned c0 = v[pbIn[i]], c1 = v[pbIn[i + 1]], c2 = v[pbIn[i + 2]], c3 = v[pbIn[i + 3]];
        *out++ = static_cast<unsigned char>((c0 << 2) + ((c1 >> 4) & 3));
        if (pbIn[i + 2] == '=' && pbIn[i + 3] == '=') break;
        *out++ = static_cast<unsigned char>((c1 << 4) + ((c2 >> 2) & 15));
        if (pbIn[i + 3] == '=') break;
        *out++ = static_cast<unsigned char>((c2 << 6) + c3);
    }
    *out = '\0';
    return decoded;
}

void qd_bin_to_hex(char *pszOut, const unsigned char *pbIn, int lLength) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (pszOut == nullptr) return;
    if (lLength <= 0 || pbIn == nullptr) {
        pszOut[0] = '\0';
        return;
    }
    for (int i = 0; i < lLength; ++i) {
        *pszOut++ = kDigits[pbIn[i] >> 4];
        *pszOut++ = kDigits[pbIn[i] & 15];
    }
    *pszOut = '\0';
}

// (a << 24) + (b << 16) + d for "a.b.c.d"; the third part never counts.
// The parts are added in 32-bit unsigned arithmetic (wrapping, carries into
// the next part's byte), and the sum is the signed 32-bit result.
long qd_corvane_version_to_long(const char *pszVersion) {
    if (pszVersion == nullptr || pszVersion[0] == '\0') return 0;
    uint32_t value = static_cast<uint32_t>(ParseLeadingInt(pszVersion)) << 24;
    const char *second = AfterDot(pszVersion);
    if (second != nullptr) {
        value += static_cast<uint32_t>(ParseLeadingInt(second)) << 16;
        const char *third = AfterDot(second);
        const char *fourth = third != nullptr ? AfterDot(third) : nullptr;
        if (fourth != nullptr) value += static_cast<uint32_t>(ParseLeadingInt(fourth));
    }
    return qd_to_signed<int32_t>(value);
}

}  // extern "C"
